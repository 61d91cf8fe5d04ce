// A tiny logging facade. The library emits levelled events with fixed texts; no sink is installed
// by default, so nothing is printed unless the embedding program (or a test) installs one.
//
// Thread safety: any thread. A sink may be called from several threads at once.
#pragma once

#include <functional>
#include <string_view>

namespace vorel::log {

enum class Level { kDebug, kWarn };

using Sink = std::function<void(Level, std::string_view)>;

// Installs `sink`, replacing the previous one; an empty function removes it.
void set_sink(Sink sink);

// True when a sink is installed: callers building a costly message can skip it otherwise.
bool enabled();

void debug(std::string_view message);
void warn(std::string_view message);

}  // namespace vorel::log
