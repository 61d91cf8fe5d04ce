// The process-wide asynchronous runtime: one I/O context run by one worker thread per core.
//
// It is started lazily by the first call that needs an executor and lives until `shutdown()`,
// which the embedding program calls once at exit. Importing or linking the library starts no
// thread. Thread safety: any thread.
#pragma once

#include <functional>

#include "platform/runtime/task.h"

namespace vorel::runtime {

struct RuntimeConfig {
  unsigned worker_threads = 0;           // 0: one per processor core
  std::function<void()> on_worker_start;  // runs first on each worker thread
  std::function<void()> on_worker_stop;   // runs last on each worker thread
};

// Installs the configuration used when the runtime starts. Returns false (and changes nothing)
// when a configuration was installed before or the runtime already runs.
bool configure(RuntimeConfig config);

// The runtime's executor; starts the runtime on first use.
Executor executor();

// A fresh strand on the runtime: work posted to it never runs concurrently.
Executor make_strand();

// Runs `work` soon on a runtime thread, never on the calling one: for continuations that must
// not run under the caller's locks.
void post(std::move_only_function<void()> work);

// True once the runtime's worker threads were started.
bool started();

// Stops the runtime and joins its workers. Pending work is abandoned; later calls of
// `executor()` return an executor whose work never runs. Must not be called from a worker.
void shutdown();

}  // namespace vorel::runtime
