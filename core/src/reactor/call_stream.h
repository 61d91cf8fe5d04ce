// What the reactor needs of a server stream: reading capped frames from its receive half, and
// writing and resetting its send half. The connection loop adapts the core's stream halves to
// these; tests use in-memory streams.
#pragma once

#include <optional>

#include <cstdint>
#include <span>
#include <vector>

#include "platform/base/error.h"
#include "platform/runtime/task.h"

namespace vorel::reactor {

// One frame as read from the wire: flags and payload.
struct WireFrame {
  std::vector<uint8_t> payload;
  uint8_t flags = 0;
};

// A request frame forwarded to Python after the call's first one.
using RequestFrame = WireFrame;

class CallStreamReader {
 public:
  virtual ~CallStreamReader() = default;
  // Reads exactly one frame, refusing bodies above `cap` before allocating them. Errors: the
  // stream's read error, an end of stream, a zero or over-cap length. Cancellation: partial.
  virtual runtime::Task<Result<WireFrame>> read_frame(uint32_t cap) = 0;
};

class CallStreamWriter {
 public:
  virtual ~CallStreamWriter() = default;
  // Writes every byte. Cancellation: partial.
  virtual runtime::Task<Status> write_all(std::span<const uint8_t> bytes) = 0;
  // As write_all when that needs no wait; nullopt (nothing written) when it would wait.
  virtual std::optional<Status> try_write_all(std::span<const uint8_t>) { return std::nullopt; }
  // Abandons the send side with an application code.
  virtual Status reset(uint64_t code) = 0;
};

}  // namespace vorel::reactor
