// What a download did, provider by provider, and the verdict a caller draws from it.
//
// The downloader records an event for every provider it tries, every failure (with the error's
// message), every request a provider answered in full and the bytes it stored; a caller feeds
// them to a FetchAccumulator, whose outcome is the download's error text when anything is
// missing or went wrong.
// Plain values; FetchAccumulator is a single-threaded object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/net/identity.h"

namespace vorel::blob_service {

struct DownloadEvent {
  enum class Kind { kTried, kFailed, kPartCompleted, kBytes };
  Kind kind = Kind::kTried;
  net::EndpointId provider{};
  std::string message;  // kFailed
  uint64_t bytes = 0;   // kBytes
};

struct DownloadReport {
  std::vector<DownloadEvent> events;
  // Something asked for is still missing after every provider was tried.
  bool incomplete = false;
};

class FetchAccumulator {
 public:
  void add(const DownloadEvent& event);
  void add(const DownloadReport& report);

  // Errors (kIo): "download of {hash} failed: {details} (tried: [...], failed: [...])" when an
  // error was reported or the result is incomplete; `hash` is the hash text.
  Status outcome(const std::string& hash) const;

  uint64_t bytes() const { return bytes_; }

 private:
  struct Provider {
    net::EndpointId id{};
    uint64_t tried = 0;
    uint64_t failed = 0;
    uint64_t completed = 0;
  };

  Provider& provider(const net::EndpointId& id);

  std::vector<Provider> providers_;  // in the order first seen
  std::vector<std::string> errors_;
  uint64_t bytes_ = 0;
  bool incomplete_ = false;
};

}  // namespace vorel::blob_service
