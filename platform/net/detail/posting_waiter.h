// A waiter that is not a coroutine: when woken it posts a callback to the runtime. Wait lists
// are woken with the endpoint mutex held, so the callback must not run inline.
#pragma once

#include <asio/post.hpp>
#include <functional>

#include "platform/runtime/detail/waiter.h"
#include "platform/runtime/runtime.h"

namespace vorel::net::detail {

class PostingWaiter final : public runtime::detail::Waiter<bool> {
 public:
  explicit PostingWaiter(std::function<void()> on_change) : on_change_(std::move(on_change)) {}

 private:
  void deliver(std::error_code, bool) override {
    asio::post(runtime::executor(), std::move(on_change_));
  }
  std::function<void()> on_change_;
};

}  // namespace vorel::net::detail
