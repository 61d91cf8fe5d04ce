// The live events of a document, one small record per kind, as subscribers receive them.
//
// Value types.
#pragma once

#include <variant>

#include "core/src/lib/docs_service/doc_entry.h"
#include "platform/docs/entry.h"
#include "platform/net/identity.h"

namespace vorel::docs_service {

namespace doc_event {

// This node wrote the entry.
struct InsertLocal {
  CoreDocEntry entry;
  bool operator==(const InsertLocal&) const = default;
};
// The entry came from `from` (a sync run or the swarm) and was stored.
struct InsertRemote {
  CoreDocEntry entry;
  net::EndpointId from{};
  bool operator==(const InsertRemote&) const = default;
};
// The content with this hash is now in the local blob store.
struct ContentReady {
  docs::Hash hash{};
  bool operator==(const ContentReady&) const = default;
};
// Every content download a finished sync run started has ended.
struct PendingContentReady {
  bool operator==(const PendingContentReady&) const = default;
};
struct NeighborUp {
  net::EndpointId peer{};
  bool operator==(const NeighborUp&) const = default;
};
struct NeighborDown {
  net::EndpointId peer{};
  bool operator==(const NeighborDown&) const = default;
};
// A reconciliation run with `peer` ended successfully.
struct SyncFinished {
  net::EndpointId peer{};
  bool operator==(const SyncFinished&) const = default;
};

}  // namespace doc_event

using CoreDocEvent =
    std::variant<doc_event::InsertLocal, doc_event::InsertRemote, doc_event::ContentReady,
                 doc_event::PendingContentReady, doc_event::NeighborUp, doc_event::NeighborDown,
                 doc_event::SyncFinished>;

}  // namespace vorel::docs_service
