#include "core/src/lib/docs_service/local_writes.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <thread>

#include "core/src/lib/docs_service/engine_state.h"
#include "platform/runtime/blocking.h"

namespace vorel::docs_service {
namespace {

// Below this many signatures a helper thread costs more than it takes over.
constexpr size_t kSignaturesPerHelper = 8;

std::unexpected<Error> docs_closed() { return fail(Error::closed("docs closed")); }

std::unexpected<Error> newer_held() {
  return fail(Error::invalid_argument(
      "write not stored: an entry held here is newer (is this node's clock behind?)"));
}

}  // namespace

LocalWrites::LocalWrites() : room_(runtime::Semaphore::create(kMostQueued)) {}

runtime::Task<Result<StoredWrite>> LocalWrites::write(std::shared_ptr<DocsEngine::State> state,
                                                      LocalWrite write) {
  auto room = co_await room_->acquire();
  if (!room) co_return docs_closed();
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
  if (!stored) co_return docs_closed();
  co_return std::move(*stored);
}

void LocalWrites::run_turn(const std::shared_ptr<DocsEngine::State>& state) {
  std::vector<Queued> arrived;
  {
    std::lock_guard lock(mutex_);
    const size_t count = std::min(queue_.size(), kMostPerTurn);
    std::move(queue_.begin(), queue_.begin() + ptrdiff_t(count), std::back_inserter(arrived));
    queue_.erase(queue_.begin(), queue_.begin() + ptrdiff_t(count));
  }
  std::vector<Timed> storing = std::move(timed_);
  timed_.clear();
  // A store closed meanwhile leaves every outcome at "docs closed".
  std::vector<Result<StoredWrite>> results(storing.size(), docs_closed());
  std::vector<std::optional<uint64_t>> timestamps(arrived.size());
  std::vector<Result<docs::SignedEntry>> signed_entries(arrived.size(), docs_closed());

  state->write_and_publish([&](docs::DocStore& store, EventBatch& events) {
    // The arrivals are timed in the order they came, each above every earlier write of its key
    // (the writes being stored have smaller timestamps still: they were timed a turn before).
    for (size_t i = 0; i < arrived.size(); ++i) {
      const LocalWrite& w = arrived[i].write;
      auto timestamp = state->write_timestamp(store, w.ns, w.author, w.key);
      if (timestamp) {
        timestamps[i] = *timestamp;
      } else {
        signed_entries[i] = fail(timestamp.error());
      }
    }
    // Helpers sign them while this thread stores the last turn's writes, in one transaction.
    auto store_timed = [&] {
      std::vector<docs::SignedEntry> entries;
      std::vector<size_t> of_write;
      for (size_t i = 0; i < storing.size(); ++i) {
        if (!storing[i].entry) {
          results[i] = fail(storing[i].entry.error());
          continue;
        }
        entries.push_back(std::move(*storing[i].entry));
        of_write.push_back(i);
      }
      if (entries.empty()) return;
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
    };
    static const size_t kCores = std::max(1u, std::thread::hardware_concurrency());
    const size_t helpers = std::min(std::max<size_t>(arrived.size() / kSignaturesPerHelper, 1),
                                    kCores - 1);
    runtime::spread(
        arrived.size(), helpers,
        [&](size_t i) {
          const LocalWrite& w = arrived[i].write;
          if (timestamps[i]) signed_entries[i] = w.sign(w.key, *timestamps[i]);
        },
        store_timed);
    return 0;
  });

  for (size_t i = 0; i < storing.size(); ++i) storing[i].queued.done.send(std::move(results[i]));
  storing.clear();  // their room goes back before the next turn is posted
  for (size_t i = 0; i < arrived.size(); ++i) {
    timed_.push_back({std::move(arrived[i]), std::move(signed_entries[i])});
  }
  std::lock_guard lock(mutex_);
  if (timed_.empty() && queue_.empty()) {
    turn_posted_ = false;
  } else {
    // Posted, not looped: other blocking work gets its turn in between.
    runtime::detail::post_blocking([state] { state->local_writes.run_turn(state); });
  }
}

}  // namespace vorel::docs_service
