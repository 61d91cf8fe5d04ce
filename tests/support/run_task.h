// Runs a coroutine on the shared runtime and blocks the test thread until it ends (bounded).
#pragma once

#include <chrono>
#include <functional>

#include "platform/runtime/task.h"

namespace vorel::testing {

// Spawns `task` and waits at most `limit` for it; fails the current test on time-out.
void run_task(vorel::runtime::Task<void> task,
              std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// Polls `condition` until it holds or `limit` passes; returns its last value.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// As `eventually`, for a coroutine running on the runtime: it waits between polls without
// holding a worker thread, which the awaited state may need in order to change.
vorel::runtime::Task<bool> co_eventually(
    std::function<bool()> condition,
    std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

}  // namespace vorel::testing
