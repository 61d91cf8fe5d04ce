#include "core/src/lib/exchange/frame_io.h"

#include <array>
#include <string>

#include "core/src/framing/frame.h"
#include "platform/runtime/spawn.h"

namespace vorel::exchange {
namespace {

using framing::MAX_FRAME_SIZE;

// Limit on both frames together: 65536 bytes may be tried at once, while 65537 makes
// `try_start_unary_call` return nullopt before it opens a stream.
constexpr size_t kFreshStreamBuffer = 64 * 1024;

using framing::FrameReader;

// Sets `malformed`, which separates a peer's bad framing from a failure of the stream itself.
std::unexpected<FrameReadError> malformed(std::string message) {
  return std::unexpected(FrameReadError{Error::protocol(std::move(message)), true});
}

}  // namespace

runtime::Task<Result<UnaryReply>> unary_call(connection::RpcConnection connection,
                                             std::vector<uint8_t> header_frame,
                                             SharedBytes request_frame) {
  auto opened = co_await connection.open_bi();
  if (!opened) co_return fail(opened.error());
  stream::CoreSendStream& send = opened->send;
  if (auto s = co_await send.write_owned(std::move(header_frame)); !s) co_return fail(s.error());
  if (auto s = co_await send.write_owned(std::move(request_frame)); !s) co_return fail(s.error());
  if (auto s = co_await send.finish(); !s) co_return fail(s.error());
  co_return co_await finish_unary_call(std::move(opened->recv));
}

std::optional<Result<stream::CoreRecvStream>> try_start_unary_call(
    const connection::RpcConnection& connection, std::span<const uint8_t> header_frame,
    SharedBytes& request_frame) {
  // A fresh stream's send half is free, empty and buffers at least 64 KiB: a request that size
  // always goes in whole, and a held one of any size with a header that size. So a stream once
  // opened here is never left unused.
  const size_t copied = header_frame.size() + (request_frame.held() ? 0 : request_frame.size());
  if (copied > kFreshStreamBuffer) return std::nullopt;
  auto opened = connection.try_open_bi();
  if (!opened) return std::nullopt;
  if (!*opened) return fail(opened->error());
  auto written = (*opened)->send.try_write_all(header_frame, request_frame, {}, true);
  if (!written) return fail(Error::internal("a fresh stream refused a small request"));
  if (!*written) return fail(written->error());
  return std::move((*opened)->recv);
}

namespace {

// The reply so far of a unary call: at most one data frame, then the trailer.
struct UnaryReplyState {
  std::optional<framing::GatheredFrame> data;
  std::optional<UnaryReply> reply;  // set once the trailer came
  std::optional<Error> failure;     // set when the frames break the rules

  // Takes one frame; true once the call is over (reply or failure).
  bool take(GatheredBytes payload, uint8_t flags) {
    if (flags & framing::FLAG_TRAILER) {
      UnaryReply done;
      if (data) {
        done.data_payload = std::move(data->payload);
        done.data_flags = data->flags;
      }
      done.trailer_payload = std::move(payload).join();
      done.trailer_flags = flags;
      reply = std::move(done);
      return true;
    }
    if (data) {
      failure = Error::protocol("received multiple data frames in unary call");
      return true;
    }
    data = framing::GatheredFrame{std::move(payload), flags, 0};
    return false;
  }

  // Call once, and only after `take` has returned true: until then `reply` may be unset, and the
  // value is moved out.
  Result<UnaryReply> outcome() {
    if (failure) return fail(*failure);
    return std::move(*reply);
  }
};

// Continues from `state`, which is blank for a new read or holds the data frame a parked reader
// already took. Starting blank after a give-up would lose that frame and let a second data frame
// pass as the first.
runtime::Task<Result<UnaryReply>> finish_unary_call_from(stream::CoreRecvStream recv,
                                                         UnaryReplyState state) {
  for (;;) {
    auto frame = co_await recv.read_frame(MAX_FRAME_SIZE, FrameReader::kUnaryCall);
    if (!frame) {
      FrameReadError& failure = frame.error();
      // Malformed frames and failures inside a frame's body are reported as they are. What remains
      // is a stream that failed while a length prefix was being read, where the outcome depends on
      // whether data has come.
      if (failure.malformed || !failure.in_prefix) co_return fail(std::move(failure.error));
      if (state.data) {
        // The data frame is enough for a reply here: an empty trailer carrying only FLAG_TRAILER
        // is made up for the caller.
        UnaryReply reply{
            std::move(state.data->payload), state.data->flags, {}, framing::FLAG_TRAILER};
        co_return reply;
      }
      co_return fail(Error::protocol("stream ended before response: " + failure.error.display()));
    }
    if (state.take(std::move(frame->payload), frame->flags)) co_return state.outcome();
  }
}

}  // namespace

runtime::Task<Result<UnaryReply>> finish_unary_call(stream::CoreRecvStream recv) {
  return finish_unary_call_from(std::move(recv), UnaryReplyState{});
}

std::shared_ptr<ParkedFrames> park_unary_reply(stream::CoreRecvStream recv,
                                               std::function<void(Result<UnaryReply>)> done) {
  struct Call {
    UnaryReplyState state;
    std::function<void(Result<UnaryReply>)> done;
  };
  auto call = std::make_shared<Call>();
  call->done = std::move(done);
  ParkedFrames::Handlers handlers;
  handlers.on_frame = [call](GatheredBytes payload, uint8_t flags) {
    return call->state.take(std::move(payload), flags);
  };
  handlers.on_complete = [call] { call->done(call->state.outcome()); };
  handlers.on_give_up = [call, recv] {
    runtime::spawn([](runtime::Task<Result<UnaryReply>> rest,
                      std::function<void(Result<UnaryReply>)> done) -> runtime::Task<void> {
      done(co_await std::move(rest));
    }(finish_unary_call_from(recv, std::move(call->state)), std::move(call->done)));
  };
  handlers.on_stop = [] {};
  return ParkedFrames::start(std::move(recv), MAX_FRAME_SIZE, std::move(handlers));
}

runtime::Task<Result<UnaryReply>> session_unary_call(stream::CoreSendStream send,
                                                     stream::CoreRecvStream recv,
                                                     std::vector<uint8_t> call_header_frame,
                                                     std::vector<uint8_t> request_frame) {
  // One write: other calls share the session's stream, and frames must not interleave.
  std::vector<uint8_t> both = std::move(call_header_frame);
  both.insert(both.end(), request_frame.begin(), request_frame.end());
  if (auto s = co_await send.write_owned(std::move(both)); !s) co_return fail(s.error());
  auto frame = co_await recv.read_frame(MAX_FRAME_SIZE, FrameReader::kPythonFacing);
  if (!frame) co_return fail(std::move(frame.error().error));
  UnaryReply reply;
  if (frame->flags & framing::FLAG_TRAILER) {
    reply.trailer_payload = std::move(frame->payload);
    reply.trailer_flags = frame->flags;
  } else {
    reply.data_payload = std::move(frame->payload);
    reply.data_flags = frame->flags;
  }
  co_return reply;
}

runtime::Task<FrameReadResult<std::optional<FrameBody>>> read_one_frame(
    stream::CoreRecvStream recv) {
  auto frame = co_await recv.read_frame(MAX_FRAME_SIZE, FrameReader::kPythonFacing);
  if (frame) co_return std::optional<FrameBody>(std::move(*frame));
  // A stream that cannot bring a whole length prefix has no more frames, whatever the reason.
  if (!frame.error().malformed && frame.error().in_prefix) co_return std::optional<FrameBody>();
  // Left here are malformed lengths and streams that broke off inside a frame's body, which must
  // not pass for a normal end.
  co_return std::unexpected(std::move(frame.error()));
}

namespace {

// One source for this error, so the waiting, parked and immediate readers report the same text.
std::unexpected<FrameReadError> missing_header_flag() {
  return malformed("first frame missing HEADER flag");
}

// Reads the rest of a request whose header frame may have been taken already.
runtime::Task<FrameReadResult<ServerRequest>> read_request_from(stream::CoreRecvStream recv,
                                                                std::optional<FrameBody> header) {
  if (!header) {
    auto first = co_await recv.read_frame(MAX_FRAME_SIZE, FrameReader::kServerRequest);
    if (!first) co_return std::unexpected(std::move(first.error()));
    if (!(first->flags & framing::FLAG_HEADER)) co_return missing_header_flag();
    header = std::move(*first);
  }
  auto request = co_await recv.read_frame(MAX_FRAME_SIZE, FrameReader::kServerRequest);
  if (!request) co_return std::unexpected(std::move(request.error()));
  ServerRequest out;
  out.header = std::move(*header);
  out.request = framing::gathered(std::move(*request));
  co_return out;
}

}  // namespace

runtime::Task<FrameReadResult<ServerRequest>> read_request(stream::CoreRecvStream recv) {
  return read_request_from(std::move(recv), std::nullopt);
}

std::shared_ptr<ParkedFrames> park_read_request(
    stream::CoreRecvStream recv, std::function<void(FrameReadResult<ServerRequest>)> done) {
  struct Read {
    std::optional<FrameBody> header;
    std::optional<FrameReadResult<ServerRequest>> outcome;
    std::function<void(FrameReadResult<ServerRequest>)> done;
  };
  auto read = std::make_shared<Read>();
  read->done = std::move(done);
  ParkedFrames::Handlers handlers;
  handlers.on_frame = [read](GatheredBytes payload, uint8_t flags) {
    if (read->header) {
      read->outcome = ServerRequest{std::move(*read->header),
                                    framing::GatheredFrame{std::move(payload), flags, 0}};
    } else if (!(flags & framing::FLAG_HEADER)) {
      read->outcome = missing_header_flag();
    } else {
      read->header = FrameBody{std::move(payload).join(), flags, 0};
      return false;
    }
    return true;
  };
  handlers.on_complete = [read] { read->done(std::move(*read->outcome)); };
  handlers.on_give_up = [read, recv] {
    runtime::spawn(
        [](runtime::Task<FrameReadResult<ServerRequest>> rest,
           std::function<void(FrameReadResult<ServerRequest>)> done) -> runtime::Task<void> {
          done(co_await std::move(rest));
        }(read_request_from(recv, std::move(read->header)), std::move(read->done)));
  };
  handlers.on_stop = [] {};
  return ParkedFrames::start(std::move(recv), MAX_FRAME_SIZE, std::move(handlers));
}

std::optional<FrameReadResult<ServerRequest>> try_read_request(stream::CoreRecvStream& recv) {
  auto frames = recv.try_read_frames(2, MAX_FRAME_SIZE);
  if (!frames) return std::nullopt;
  if (!((*frames)[0].flags & framing::FLAG_HEADER)) return missing_header_flag();
  return ServerRequest{std::move((*frames)[0]), framing::gathered(std::move((*frames)[1]))};
}

std::optional<Status> try_write_response(stream::CoreSendStream& send, SharedBytes& response_frame,
                                         std::span<const uint8_t> trailer_frame) {
  return send.try_write_all({}, response_frame, trailer_frame, true);
}

runtime::Task<Status> write_response(stream::CoreSendStream send, SharedBytes response_frame,
                                     std::vector<uint8_t> trailer_frame) {
  if (auto s = co_await send.write_owned(std::move(response_frame)); !s) co_return s;
  if (auto s = co_await send.write_owned(std::move(trailer_frame)); !s) co_return s;
  co_return co_await send.finish();
}

}  // namespace vorel::exchange
