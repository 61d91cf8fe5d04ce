// Why a stream could not be acquired from a connection's stream pool.
//
// Each kind has a reason word (what Python sees as `StreamAcquireError.reason`) and a display
// text. Values; thread safety: any thread.
#pragma once

#include <cstdint>
#include <string>

namespace vorel::pool {

class AcquireError {
 public:
  enum class Kind {
    kPoolFull,               // the acquire time-out ran out while waiting at the key's limit
    kQuicLimitReached,       // reserved
    kTimeout,                // reserved
    kPeerStreamLimitTooLow,  // reserved
    kStreamOpenFailed,       // the stream factory failed
    kPoolClosed,             // a waiter's wake-up channel closed without a signal
  };

  static AcquireError pool_full() { return AcquireError(Kind::kPoolFull, {}); }
  static AcquireError pool_closed() { return AcquireError(Kind::kPoolClosed, {}); }
  static AcquireError stream_open_failed(std::string factory_error) {
    return AcquireError(Kind::kStreamOpenFailed, std::move(factory_error));
  }
  static AcquireError peer_stream_limit_too_low(uint64_t advertised) {
    return AcquireError(Kind::kPeerStreamLimitTooLow, std::to_string(advertised));
  }

  Kind kind() const { return kind_; }
  // "POOL_FULL", "STREAM_OPEN_FAILED", ...
  const char* reason() const;
  // The human-readable text, e.g. "stream factory failed: connection lost".
  std::string display() const;

 private:
  AcquireError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;  // the factory's error, or the advertised stream limit
};

}  // namespace vorel::pool
