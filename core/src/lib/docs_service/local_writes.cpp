#include "core/src/lib/docs_service/local_writes.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "core/src/lib/docs_service/engine_state.h"
#include "platform/runtime/blocking.h"

namespace vorel::docs_service {
namespace {

// Below this many signatures a helper thread costs more than it takes over.
constexpr size_t kSignaturesPerHelper = 8;

std::unexpected<Error> newer_held() {
  return fail(Error::invalid_argument(
      "write not stored: an entry held here is newer (is this node's clock behind?)"));
}

}  // namespace

LocalWrites::LocalWrites() : room_(runtime::Semaphore::create(kMostQueued)) {}

runtime::Task<Result<StoredWrite>> LocalWrites::write(std::shared_ptr<DocsEngine::State> state,
                                                      LocalWrite write) {
  auto room = co_await room_->acquire();
  if (!room) co_return fail(Error::closed("docs closed"));
  auto [sender, receiver] = runtime::oneshot<Result<StoredWrite>>();
  bool post = false;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({std::move(write), std::move(sender), std::move(*room)});
    post = !std::exchange(turn_posted_, true);
  }
  // A turn runs on the blocking pool: it holds the store's lock through SQLite's commit.
  if (post) runtime::detail::post_blocking([state] { state->local_writes.run_turn(state); });
  auto stored = co_await receiver.recv();
  if (!stored) co_return fail(Error::closed("docs closed"));
  co_return std::move(*stored);
}

void LocalWrites::run_turn(const std::shared_ptr<DocsEngine::State>& state) {
  std::vector<Queued> turn;
  {
    std::lock_guard lock(mutex_);
    const size_t count = std::min(queue_.size(), kMostPerTurn);
    std::move(queue_.begin(), queue_.begin() + ptrdiff_t(count), std::back_inserter(turn));
    queue_.erase(queue_.begin(), queue_.begin() + ptrdiff_t(count));
  }
  // Each write's outcome; a store closed meanwhile leaves them all at "docs closed".
  std::vector<Result<StoredWrite>> results(turn.size(), fail(Error::closed("docs closed")));
  state->write_and_publish([&](docs::DocStore& store, EventBatch& events) {
    // Timed in the order the writes came, each above every earlier one of its key.
    std::vector<std::optional<uint64_t>> timestamps(turn.size());
    for (size_t i = 0; i < turn.size(); ++i) {
      const LocalWrite& w = turn[i].write;
      auto timestamp = state->write_timestamp(store, w.ns, w.author, w.key);
      if (timestamp) {
        timestamps[i] = *timestamp;
      } else {
        results[i] = fail(timestamp.error());
      }
    }
    std::vector<std::optional<Result<docs::SignedEntry>>> signed_entries(turn.size());
    static const size_t kCores = std::max(1u, std::thread::hardware_concurrency());
    const size_t helpers = std::min(turn.size() / kSignaturesPerHelper, kCores - 1);
    runtime::spread(turn.size(), helpers, [&](size_t i) {
      if (timestamps[i]) signed_entries[i] = turn[i].write.sign(*timestamps[i]);
    });
    // Stored in one transaction, in the same order.
    std::vector<docs::SignedEntry> entries;
    std::vector<size_t> of_write;
    for (size_t i = 0; i < turn.size(); ++i) {
      if (!signed_entries[i]) continue;
      if (!*signed_entries[i]) {
        results[i] = fail(signed_entries[i]->error());
        continue;
      }
      entries.push_back(std::move(**signed_entries[i]));
      of_write.push_back(i);
    }
    auto outcomes = store.insert_all(entries, docs::Origin::kLocal);
    for (size_t k = 0; k < entries.size(); ++k) {
      const size_t i = of_write[k];
      if (!outcomes) {
        results[i] = fail(outcomes.error());
        continue;
      }
      const docs::InsertOutcome& outcome = (*outcomes)[k];
      if (outcome.status == docs::InsertStatus::kObsolete) {
        results[i] = newer_held();
        continue;
      }
      if (outcome.status == docs::InsertStatus::kInserted) {
        events.add(entries[k].entry.namespace_id,
                   doc_event::InsertLocal{to_core_entry(entries[k].entry)});
      }
      results[i] = StoredWrite{outcome, std::move(entries[k])};
    }
    return 0;
  });
  for (size_t i = 0; i < turn.size(); ++i) turn[i].done.send(std::move(results[i]));
  turn.clear();  // the room goes back before the next turn is posted
  std::lock_guard lock(mutex_);
  if (queue_.empty()) {
    turn_posted_ = false;
  } else {
    // Posted, not looped: other blocking work gets its turn in between.
    runtime::detail::post_blocking([state] { state->local_writes.run_turn(state); });
  }
}

}  // namespace vorel::docs_service
