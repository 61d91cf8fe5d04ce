// Frame exchanges over the core's stream halves that each cost Python one crossing: the
// client's unary call on a fresh stream or on a session's streams, and the server's reading of
// a call's header and request and writing of its response.
//
// Frames are read through the receive half's frame decoder: a frame's buffer grows with the
// bytes that came, and every length is checked against MAX_FRAME_SIZE first.
// Thread safety: any thread; each read or write takes its half's lock for that step only.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/src/framing/frame.h"
#include "core/src/framing/frame_decoder.h"
#include "core/src/lib/connection/connection.h"
#include "core/src/lib/exchange/parked_frames.h"
#include "core/src/lib/stream/stream.h"
#include "platform/base/error.h"
#include "platform/base/shared_bytes.h"
#include "platform/runtime/task.h"

namespace vorel::exchange {

// The response of a unary call: one data frame (empty and 0 when none came; a large one in the
// pieces it came in) and the trailer.
struct UnaryReply {
  GatheredBytes data_payload;
  uint8_t data_flags = 0;
  std::vector<uint8_t> trailer_payload;
  uint8_t trailer_flags = 0;
};

// Opens a stream, writes both frames as given, finishes, and reads data frames up to the
// trailer (a clean end after one data frame stands for an empty trailer with flags 0x02).
// Errors: "stream ended before response: {}", "received zero-length frame", "frame size {}
// exceeds maximum {}", "received multiple data frames in unary call", stream errors.
// Cancellation: partial (the stream is abandoned).
runtime::Task<Result<UnaryReply>> unary_call(connection::RpcConnection connection,
                                             std::vector<uint8_t> header_frame,
                                             SharedBytes request_frame);

// The first half of `unary_call` when it needs no wait: the stream opened, both frames written
// and the send side finished. nullopt when it would wait (no stream was opened then), or an
// error. The request is taken over (moved from) once a stream opened; it is left as it was with
// nullopt. Continue with `finish_unary_call` on the receive half.
std::optional<Result<stream::CoreRecvStream>> try_start_unary_call(
    const connection::RpcConnection& connection, std::span<const uint8_t> header_frame,
    SharedBytes& request_frame);

// The second half of `unary_call`: reads data frames up to the trailer.
runtime::Task<Result<UnaryReply>> finish_unary_call(stream::CoreRecvStream recv);

// `finish_unary_call` without a task while the reply's frames arrive whole (see ParkedFrames);
// the three-read path takes over where they cannot be. `done` gets the outcome on a runtime
// thread, or on the calling one when the reply is already there. Stopping the returned reader
// abandons the call.
std::shared_ptr<ParkedFrames> park_unary_reply(stream::CoreRecvStream recv,
                                               std::function<void(Result<UnaryReply>)> done);

// Writes both frames in one write on a session's open streams and reads exactly one frame: a
// trailer fills the trailer part, anything else the data part. Errors: "invalid frame length:
// {}", "stream ended with {} bytes remaining", stream errors. Cancellation: partial.
runtime::Task<Result<UnaryReply>> session_unary_call(stream::CoreSendStream send,
                                                     stream::CoreRecvStream recv,
                                                     std::vector<uint8_t> call_header_frame,
                                                     std::vector<uint8_t> request_frame);

// A frame read's failure: `malformed` (the caller's ValueError) or the stream's own.
using stream::FrameReadError;
template <typename T>
using FrameReadResult = std::expected<T, FrameReadError>;
using FrameBody = framing::Frame;

// One frame; nullopt when the length prefix cannot be read (end of stream, reset, connection
// lost). Malformed: "invalid frame length: {}" for 0 or above MAX_FRAME_SIZE. Cancellation:
// total (the bytes of a frame read in part stay buffered for the next reader).
runtime::Task<FrameReadResult<std::optional<FrameBody>>> read_one_frame(
    stream::CoreRecvStream recv);

struct ServerRequest {
  FrameBody header;
  framing::GatheredFrame request;  // a large payload in the pieces it came in
};

// The call header frame (which must carry FLAG_HEADER) and the request frame. Malformed:
// "zero-length frame", "first frame missing HEADER flag", "invalid frame length: {}" above
// MAX_FRAME_SIZE. Cancellation: partial.
runtime::Task<FrameReadResult<ServerRequest>> read_request(stream::CoreRecvStream recv);
// As read_request when both frames are already received; nullopt when it would wait.
std::optional<FrameReadResult<ServerRequest>> try_read_request(stream::CoreRecvStream& recv);
// read_request without a task while the frames arrive whole (see ParkedFrames); the three-read
// path takes over where they cannot be. `done` gets the outcome on a runtime thread, or on the
// calling one when the request is already there. Stopping the returned reader abandons the read
// (frames it took are lost to later readers, as when read_request is cancelled).
std::shared_ptr<ParkedFrames> park_read_request(
    stream::CoreRecvStream recv, std::function<void(FrameReadResult<ServerRequest>)> done);

// Writes both frames, taking them over, then finishes the stream. Cancellation: partial.
runtime::Task<Status> write_response(stream::CoreSendStream send, SharedBytes response_frame,
                                     std::vector<uint8_t> trailer_frame);
// As write_response when that needs no wait; nullopt (nothing written, the response left as it
// was) when it would wait.
std::optional<Status> try_write_response(stream::CoreSendStream& send, SharedBytes& response_frame,
                                         std::span<const uint8_t> trailer_frame);

}  // namespace vorel::exchange
