// The dispatcher of one server stream: turns the frames of its wire channel into calls, one
// after another, and watches each call until its response is complete.
//
// A call is a StreamHeader, a first request frame, further request frames up to END_STREAM,
// and the response written by the call's writer task. The client may send the next header on
// the same stream once the previous trailer arrived. A cancel frame resets the stream with
// kResetCancelled; a header that arrives too early resets it with kResetFramingViolation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/src/reactor/call_stream.h"
#include "core/src/reactor/frame_cap_policy.h"
#include "core/src/reactor/reactor_event.h"

namespace vorel::reactor {

inline constexpr uint64_t kResetCancelled = 0x564F0001;
inline constexpr uint64_t kResetFramingViolation = 0x564F0002;
inline constexpr size_t kWireChannelCapacity = 8;
inline constexpr size_t kRequestChannelCapacity = 8;

// What every stream of one connection shares.
struct StreamContext {
  std::string peer_id;
  uint64_t connection_id = 0;
  std::shared_ptr<connection::RpcConnection> connection;
  EventSender events;
  std::shared_ptr<const FrameCapPolicy> policy;
};

// Serves `stream` until it ends: spawns its reader, announces each call on the event channel
// and spawns each call's writer. A failure ends only this stream and is logged at debug level
// as "reactor stream error: {error}". Cancellation: terminal.
runtime::Task<void> dispatch_stream(StreamContext context, std::shared_ptr<CallStreamReader> reader,
                                    std::shared_ptr<CallStreamWriter> writer);

}  // namespace vorel::reactor
