/*
 * Filters log records by level and hands those that pass to one replaceable sink, on the caller's
 * thread. The public functions all funnel into one routine, which first tests two atomics, so an
 * unwanted message costs neither the mutex nor the path search. Installing a sink updates the
 * pointer and its flag together under the mutex.
 */
#include "platform/base/log.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace vorel::log {
namespace {

std::mutex sink_mutex;
std::shared_ptr<const RecordSink> current_sink;  // guarded by sink_mutex
std::atomic<bool> sink_installed{false};
std::atomic<int> threshold{int(Level::kDebug)};

// Levels compare as integers: with the threshold at kOff (2), neither kDebug (0) nor kWarn (1)
// passes.
bool wanted(Level level) {
  return sink_installed.load(std::memory_order_acquire) &&
         int(level) >= threshold.load(std::memory_order_relaxed);
}

void emit(Level level, std::string_view message, const Context& context, const char* file) {
  if (!wanted(level)) return;
  // This copy keeps the sink alive through the call even if another thread replaces it meanwhile.
  // It can be null despite the check above, when the sink was removed in between.
  std::shared_ptr<const RecordSink> sink;
  {
    std::lock_guard lock(sink_mutex);
    sink = current_sink;
  }
  // The sink runs outside the lock so that it may log or replace itself.
  if (sink) (*sink)(Record{level, area_of(file), message, context});
}

}  // namespace

void set_record_sink(RecordSink sink) {
  std::lock_guard lock(sink_mutex);
  current_sink = sink ? std::make_shared<const RecordSink>(std::move(sink)) : nullptr;
  sink_installed.store(current_sink != nullptr, std::memory_order_release);
}

void set_sink(Sink sink) {
  // Tested before wrapping, because a lambda around an empty function would itself count as an
  // installed sink.
  if (!sink) return set_record_sink(nullptr);
  set_record_sink([sink = std::move(sink)](const Record& record) {
    sink(record.level, record.message);
  });
}

void set_threshold(Level lowest) { threshold.store(int(lowest), std::memory_order_relaxed); }

bool enabled() { return wanted(Level::kDebug); }

void debug(std::string_view message, const char* file) { emit(Level::kDebug, message, {}, file); }
void warn(std::string_view message, const char* file) { emit(Level::kWarn, message, {}, file); }
void debug(std::string_view message, const Context& context, const char* file) {
  emit(Level::kDebug, message, context, file);
}
void warn(std::string_view message, const Context& context, const char* file) {
  emit(Level::kWarn, message, context, file);
}

std::string_view area_of(std::string_view file) {
  // First match wins: the relay links of the transport are "relay", the rest of it "net".
  static constexpr std::pair<std::string_view, std::string_view> kAreas[] = {
      {"/net/relay/", "relay"},      {"/relay/", "relay"},
      {"/net/", "net"},              {"/lib/endpoint/", "net"},
      {"/lib/connection/", "net"},   {"/lib/exchange/", "net"},
      {"/lib/router/", "net"},       {"/lib/monitor/", "net"},
      {"/lib/admission/", "hooks"},  {"/lib/node/", "node"},
      {"/blob", "blobs"},            {"/docs", "docs"},
      {"/gossip", "gossip"},         {"/reactor/", "reactor"},
      {"/tunnel", "tunnel"},         {"/runtime/", "runtime"},
  };
  for (const auto& [part, area] : kAreas) {
    // Table order decides, not position in the path: "/lib/node/docs.cpp" gives "node", though
    // "/docs" matches too.
    if (file.find(part) != std::string_view::npos) return area;
  }
  return "core";
}

}  // namespace vorel::log
