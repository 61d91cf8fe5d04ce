// The document store, one caller at a time. A plain lock: nothing done under it takes it again,
// and nothing under it waits or publishes an event (see DocsEngine::State::write_and_publish).
// Closing it lets the store go at once, whoever still holds this object: a persistent store
// holds its database exclusively, and the node's directory may be opened again right after.
// Thread safety: any thread.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "platform/docs/doc_store.h"

namespace vorel::docs_service {

class LockedStore {
 public:
  explicit LockedStore(std::unique_ptr<docs::DocStore> store) : store_(std::move(store)) {}

  // `f(store)`; once closed, f is not called and the result is the error "docs closed" (or,
  // for a result that cannot hold an error, an empty one).
  template <typename F>
  auto with(F&& f) -> decltype(f(std::declval<docs::DocStore&>())) {
    std::lock_guard lock(mutex_);
    if (!store_) return closed_result<decltype(f(*store_))>();
    return f(*store_);
  }

  // Lets the store go, once the caller before is done with it.
  void close() {
    std::unique_ptr<docs::DocStore> closing;
    std::lock_guard lock(mutex_);
    closing = std::move(store_);
  }

  // `f`'s result with the lock still held, for a caller that takes its next lock before it lets
  // this one go.
  template <typename T>
  struct Held {
    T result;
    std::unique_lock<std::mutex> lock;
  };
  template <typename F>
  auto with_held(F&& f) -> Held<decltype(f(std::declval<docs::DocStore&>()))> {
    std::unique_lock lock(mutex_);
    if (!store_) return {closed_result<decltype(f(*store_))>(), std::move(lock)};
    auto result = f(*store_);
    return {std::move(result), std::move(lock)};
  }

 private:
  template <typename T>
  static T closed_result() {
    if constexpr (std::is_constructible_v<T, std::unexpected<Error>>) {
      return fail(Error::closed("docs closed"));
    } else {
      return T{};  // e.g. no content to fetch
    }
  }

  std::mutex mutex_;
  std::unique_ptr<docs::DocStore> store_;
};

}  // namespace vorel::docs_service
