// A node's own writes to its documents (values and deletions), stored in turns. Each turn,
// under one hold of the store's lock, times the writes that queued since the last one, in the
// order they came, and stores the writes the last turn timed, in one transaction; meanwhile
// helper threads sign the writes just timed. A write is so timed in one turn and stored in the
// next: a turn's writes cost one commit, their signatures cost no time under the lock, and a
// later write still has a larger timestamp, in the store and in its events.
//
// Between a write's timing and its storing the lock is let go once. An entry of the same author
// under the same key that a peer sends meanwhile, newer than the write, makes the write fail
// as outdated, as it would have had it come first.
//
// At most kMostQueued writes wait at once; a writer beyond that waits for room. A write that
// has joined the queue is stored even when its caller stops waiting.
// Thread safety: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/src/lib/docs_service/docs_engine.h"
#include "platform/docs/doc_store.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/task.h"

namespace vorel::docs_service {

struct StoredWrite {
  docs::InsertOutcome outcome;
  docs::SignedEntry entry;
};

struct LocalWrite {
  docs::NamespaceId ns{};
  docs::AuthorId author{};
  docs::Bytes key;
  // The entry under `key`, signed, for its timestamp. Runs on any thread, without the store's
  // lock. It owns what else it needs: a write is stored even after its caller is gone.
  std::function<Result<docs::SignedEntry>(std::span<const uint8_t> key, uint64_t timestamp)> sign;
};

class LocalWrites {
 public:
  static constexpr size_t kMostPerTurn = 256;
  static constexpr size_t kMostQueued = 4096;

  LocalWrites();

  // Stores `write` in a coming turn. Errors: the store's and sign's; "write not stored: an
  // entry held here is newer" when one of this author under this key is.
  runtime::Task<Result<StoredWrite>> write(std::shared_ptr<DocsEngine::State> state,
                                           LocalWrite write);

 private:
  struct Queued {
    LocalWrite write;
    runtime::OneShotSender<Result<StoredWrite>> done;
    runtime::SemaphorePermit room;
  };
  struct Timed {
    Queued queued;
    Result<docs::SignedEntry> entry;  // signed, or why it cannot be stored
  };

  // One turn; posts the next while writes are queued or timed.
  void run_turn(const std::shared_ptr<DocsEngine::State>& state);

  std::shared_ptr<runtime::Semaphore> room_;
  std::mutex mutex_;
  std::deque<Queued> queue_;  // guarded by mutex_
  bool turn_posted_ = false;  // guarded by mutex_: a turn is posted or running
  std::vector<Timed> timed_;  // the turns' own (one runs at a time): timed, to store next
};

}  // namespace vorel::docs_service
