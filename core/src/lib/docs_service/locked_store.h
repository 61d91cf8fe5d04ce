// The document store, one caller at a time. A plain lock: nothing done under it takes it again,
// and nothing under it waits or publishes an event (see DocsEngine::State::write_and_publish).
// Thread safety: any thread.
#pragma once

#include <memory>
#include <mutex>

#include "platform/docs/doc_store.h"

namespace vorel::docs_service {

class LockedStore {
 public:
  explicit LockedStore(std::unique_ptr<docs::DocStore> store) : store_(std::move(store)) {}

  template <typename F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(*store_);
  }

  // `f`'s result with the lock still held, for a caller that takes its next lock before it lets
  // this one go.
  template <typename T>
  struct Held {
    T result;
    std::unique_lock<std::mutex> lock;
  };
  template <typename F>
  auto with_held(F&& f) {
    std::unique_lock lock(mutex_);
    auto result = f(*store_);
    return Held<decltype(result)>{std::move(result), std::move(lock)};
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<docs::DocStore> store_;
};

}  // namespace vorel::docs_service
