/*
 * Grants or refuses claims on sync runs from two flags per document and peer, and counts the
 * granted ones, so that comparing with an earlier mark shows whether a run was claimed since.
 */
#include "core/src/lib/docs_service/run_table.h"

namespace vorel::docs_service {

bool RunTable::claim(const docs::NamespaceId& ns, const net::EndpointId& peer, RunSide side) {
  PeerRuns& runs = runs_[{ns, peer}];
  if (runs.serving) return false;
  // With self 7 initiating, peer 3 is still served and both flags are set; with self 3 initiating,
  // peer 7 is refused.
  if (runs.initiating) {
    // Ours is refused by the peer in turn when its id is the smaller.
    if (side == RunSide::kInitiator || !(peer < self_)) return false;
  }
  (side == RunSide::kInitiator ? runs.initiating : runs.serving) = true;
  ++runs.claims;
  return true;
}

void RunTable::release(const docs::NamespaceId& ns, const net::EndpointId& peer, RunSide side) {
  auto it = runs_.find({ns, peer});
  if (it == runs_.end()) return;
  (side == RunSide::kInitiator ? it->second.initiating : it->second.serving) = false;
}

uint64_t RunTable::claims_so_far(const docs::NamespaceId& ns, const net::EndpointId& peer) const {
  auto it = runs_.find({ns, peer});
  return it == runs_.end() ? 0 : it->second.claims;
}

bool RunTable::fallback_due(const docs::NamespaceId& ns, const net::EndpointId& peer,
                            uint64_t mark) const {
  return claims_so_far(ns, peer) == mark;
}

}  // namespace vorel::docs_service
