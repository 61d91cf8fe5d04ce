// What a connection keeps for HTTP relay requests: the local services that may be relayed to
// (`LocalTargetRegistry`) and, per service, whether this connection was admitted and how many
// relayed streams it has open (`AdmissionState`).
//
// This node registers no local services, so the registry stays empty and the admission state
// is never consulted; both exist so that relay requests are handled the same way on every
// connection and so that registration has a place to go.
// Thread safety: any thread; each holds one plain lock for map work only.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vorel::tunnel_state {

// A service a relay request may name. Serving one is not part of this node.
class LocalService {
 public:
  virtual ~LocalService() = default;
};

class LocalTargetRegistry {
 public:
  // The service registered under exactly `service_id`, or null.
  std::shared_ptr<LocalService> get(std::string_view service_id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<LocalService>, std::less<>> services_;  // guarded by mu_
};

class AdmissionState {
 public:
  // Relayed streams one service may have open at once on one connection.
  static constexpr size_t kPerServiceStreamLimit = 256;

 private:
  struct Slot {
    bool admitted = false;  // the service's own check passed once for this connection
    size_t active = 0;      // relayed streams open now
  };
  std::mutex mu_;
  std::map<std::string, Slot, std::less<>> slots_;  // guarded by mu_
};

}  // namespace vorel::tunnel_state
