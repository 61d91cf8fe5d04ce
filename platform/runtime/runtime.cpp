#include "platform/runtime/runtime.h"

#include <asio/post.hpp>

#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/base/log.h"
#include "platform/runtime/allocator.h"

namespace vorel::runtime {
namespace {

struct Runtime {
  explicit Runtime(unsigned threads) : io(int(threads)) {}
  asio::io_context io;  // told how many threads run it: one thread keeps its posts queued locally
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> workers;
};

std::mutex runtime_mutex;
std::optional<RuntimeConfig> installed_config;  // guarded by runtime_mutex
// Deliberately leaked: a static holding joinable threads would terminate the process at exit.
Runtime* the_runtime = nullptr;                 // guarded by runtime_mutex; set once
std::atomic<Runtime*> started_runtime{nullptr};  // the_runtime, readable without the mutex
bool stopped = false;                           // guarded by runtime_mutex

void run_worker(Runtime* runtime, const RuntimeConfig* config) {
  if (config->on_worker_start) config->on_worker_start();
  for (;;) {
    try {
      runtime->io.run();
      break;
    } catch (const std::exception& fault) {
      // A handler let an exception escape; keep the worker alive for the others' work.
      log::warn(std::string("runtime worker: unhandled exception: ") + fault.what());
    } catch (...) {
      log::warn("runtime worker: unhandled exception");
    }
  }
  if (config->on_worker_stop) config->on_worker_stop();
}

void stop_at_exit() { shutdown(); }

Runtime& start_locked() {
  if (the_runtime != nullptr) return *the_runtime;
  // Workers left running while the process exits would finish tasks with error codes whose
  // categories static destruction already took down. Stop them first: the categories are made
  // before the handler is registered, so they are destroyed after it has run.
  (void)asio::error::get_system_category();
  (void)asio::error::get_misc_category();
  (void)asio::error::get_netdb_category();
  (void)asio::error::get_addrinfo_category();
  std::atexit(stop_at_exit);
  keep_freed_memory();  // the runtime's threads are where messages are allocated and freed
  if (!installed_config) installed_config.emplace();
  unsigned count = installed_config->worker_threads;
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  the_runtime = new Runtime(count);
  for (unsigned i = 0; i < count; ++i) {
    the_runtime->workers.emplace_back(run_worker, the_runtime, &*installed_config);
  }
  started_runtime.store(the_runtime, std::memory_order_release);
  return *the_runtime;
}

}  // namespace

bool configure(RuntimeConfig config) {
  std::lock_guard lock(runtime_mutex);
  if (installed_config || the_runtime != nullptr) return false;
  installed_config = std::move(config);
  return true;
}

Executor executor() {
  if (Runtime* runtime = started_runtime.load(std::memory_order_acquire)) {
    return runtime->io.get_executor();
  }
  std::lock_guard lock(runtime_mutex);
  return start_locked().io.get_executor();
}

Executor make_strand() { return asio::make_strand(executor()); }

void post(std::move_only_function<void()> work) {
  asio::post(executor(), [work = std::move(work)]() mutable { work(); });
}

bool started() {
  std::lock_guard lock(runtime_mutex);
  return the_runtime != nullptr;
}

void shutdown() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(runtime_mutex);
    if (the_runtime == nullptr || stopped) return;
    stopped = true;
    the_runtime->work.reset();
    the_runtime->io.stop();
    workers.swap(the_runtime->workers);
  }
  for (auto& worker : workers) worker.join();
}

}  // namespace vorel::runtime
