#include "platform/base/log.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace vorel::log {
namespace {

std::mutex sink_mutex;
std::shared_ptr<const Sink> current_sink;  // guarded by sink_mutex
std::atomic<bool> sink_installed{false};

void emit(Level level, std::string_view message) {
  if (!sink_installed.load(std::memory_order_acquire)) return;
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(sink_mutex);
    sink = current_sink;
  }
  // The sink runs outside the lock so that it may log or replace itself.
  if (sink) (*sink)(level, message);
}

}  // namespace

void set_sink(Sink sink) {
  std::lock_guard lock(sink_mutex);
  current_sink = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  sink_installed.store(current_sink != nullptr, std::memory_order_release);
}

bool enabled() { return sink_installed.load(std::memory_order_acquire); }

void debug(std::string_view message) { emit(Level::kDebug, message); }
void warn(std::string_view message) { emit(Level::kWarn, message); }

}  // namespace vorel::log
