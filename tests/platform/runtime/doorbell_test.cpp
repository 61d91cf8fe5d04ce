#include "platform/runtime/doorbell.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/runtime/time.h"
#include "tests/support/run_task.h"

namespace vorel::runtime {
namespace {

using testing::run_task;

Task<bool> rung(std::shared_ptr<Doorbell> bell) {
  co_await bell->wait();
  co_return true;
}

TEST(Doorbell, ARingBeforeTheWaitIsKeptAndSeveralCountAsOne) {
  auto bell = std::make_shared<Doorbell>();
  bell->ring();
  bell->ring();
  run_task([](std::shared_ptr<Doorbell> bell) -> Task<void> {
    co_await bell->wait();  // the kept ring
    auto second = co_await with_timeout(std::chrono::milliseconds(30), rung(bell));
    EXPECT_FALSE(second.has_value()) << "two rings before a wait woke two waits";
  }(bell));
}

TEST(Doorbell, ARingFromAnotherThreadWakesTheWaiter) {
  auto bell = std::make_shared<Doorbell>();
  std::thread ringer([bell] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bell->ring();
  });
  run_task([](std::shared_ptr<Doorbell> bell) -> Task<void> { co_await bell->wait(); }(bell));
  ringer.join();
}

}  // namespace
}  // namespace vorel::runtime
