// A tiny logging facade. The library emits levelled events with fixed texts; no sink is installed
// by default, so nothing is printed unless the embedding program (or a test) installs one.
//
// Each record carries the area of the code that made it ("net", "relay", "blobs", ...), taken
// from the source file's path. Records below the threshold are not made at all: callers that
// build a costly debug message check `enabled()` first.
//
// Thread safety: any thread. A sink may be called from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace vorel::log {

enum class Level { kDebug, kWarn, kOff };

// What a record is about, where it is about a peer, a connection or a stream, by the ids a
// program sees for them.
struct Context {
  std::string_view peer;               // the peer's id, hex; empty: none
  std::optional<uint64_t> connection;  // a reactor's connection id
  std::optional<uint64_t> stream;      // a reactor's stream id
};

struct Record {
  Level level;
  std::string_view area;  // a static text
  std::string_view message;
  Context context;
};

using Sink = std::function<void(Level, std::string_view)>;
using RecordSink = std::function<void(const Record&)>;

// Installs `sink`, replacing the previous one; an empty function removes it.
void set_sink(Sink sink);
void set_record_sink(RecordSink sink);
// The lowest level that makes a record (kDebug at first; kOff makes none).
void set_threshold(Level lowest);

// True when debug records are wanted: a sink is installed and the threshold lets them through.
bool enabled();

void debug(std::string_view message, const char* file = __builtin_FILE());
void warn(std::string_view message, const char* file = __builtin_FILE());
void debug(std::string_view message, const Context& context, const char* file = __builtin_FILE());
void warn(std::string_view message, const Context& context, const char* file = __builtin_FILE());

// The area of a source file's path: "net", "relay", "blobs", "docs", "gossip", "node", ...
std::string_view area_of(std::string_view file);

}  // namespace vorel::log
