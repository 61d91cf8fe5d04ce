/*
 * Looks a service up by exact id under the registry's lock; the returned shared pointer keeps it
 * alive afterwards.
 */
#include "core/src/tunnel_state/local_services.h"

namespace vorel::tunnel_state {

std::shared_ptr<LocalService> LocalTargetRegistry::get(std::string_view service_id) const {
  std::lock_guard lock(mu_);
  auto found = services_.find(service_id);
  return found == services_.end() ? nullptr : found->second;
}

}  // namespace vorel::tunnel_state
