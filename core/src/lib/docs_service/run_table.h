// Which sync runs are in progress, per document and peer, and who starts one when a peer comes
// up as a neighbour. One run at a time per (document, peer), whichever side started it: when
// both nodes start one at once, the run started by the node with the smaller id goes on (each
// node serves the smaller id's run and refuses the other). The node with the smaller id also
// starts the run with a new neighbour; the other one waits and starts it itself only when no
// run came in the meantime (the fall-back).
//
// Sans-IO: no I/O, no clock, no lock of its own. Not thread-safe: the engine holds it under its
// lock.
#pragma once

#include <cstdint>
#include <map>
#include <utility>

#include "platform/docs/entry.h"
#include "platform/net/identity.h"

namespace vorel::docs_service {

enum class RunSide { kInitiator, kResponder };

class RunTable {
 public:
  explicit RunTable(const net::EndpointId& self) : self_(self) {}

  // Marks a run with `peer` as in progress; false when one already is on either side, except
  // that a peer with the smaller id may have its run served while ours waits for its refusal.
  bool claim(const docs::NamespaceId& ns, const net::EndpointId& peer, RunSide side);
  // Ends the run claimed on `side`; the other side's claim stays.
  void release(const docs::NamespaceId& ns, const net::EndpointId& peer, RunSide side);

  // Whether this node starts the run when `peer` comes up as a neighbour.
  bool starts_first(const net::EndpointId& peer) const { return self_ < peer; }
  // A mark of the runs claimed with `peer` so far, taken when the peer comes up.
  uint64_t claims_so_far(const docs::NamespaceId& ns, const net::EndpointId& peer) const;
  // True when no run with `peer` was claimed since `mark`: the waiting node starts it now.
  bool fallback_due(const docs::NamespaceId& ns, const net::EndpointId& peer,
                    uint64_t mark) const;

 private:
  struct PeerRuns {
    bool initiating = false;
    bool serving = false;
    uint64_t claims = 0;  // kept after release, for the fall-back marks
  };

  const net::EndpointId self_;
  std::map<std::pair<docs::NamespaceId, net::EndpointId>, PeerRuns> runs_;
};

}  // namespace vorel::docs_service
