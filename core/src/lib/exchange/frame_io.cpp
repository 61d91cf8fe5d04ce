#include "core/src/lib/exchange/frame_io.h"

#include <array>
#include <string>

#include "core/src/framing/frame.h"
#include "platform/runtime/spawn.h"

namespace vorel::exchange {
namespace {

using framing::MAX_FRAME_SIZE;

constexpr size_t kFreshStreamBuffer = 64 * 1024;

runtime::Task<Result<uint32_t>> read_length(stream::CoreRecvStream& recv) {
  std::array<uint8_t, framing::kLengthPrefixSize> prefix;
  if (auto status = co_await recv.read_exact_into(prefix); !status) co_return fail(status.error());
  co_return framing::read_body_length(prefix);
}

// Reads a body whose length was checked by the caller: flags byte, then payload.
runtime::Task<Result<FrameBody>> read_body(stream::CoreRecvStream& recv, uint32_t length) {
  auto body = co_await recv.read_exact(length);
  if (!body) co_return fail(body.error());
  FrameBody frame;
  frame.flags = (*body)[0];
  frame.payload.assign(body->begin() + 1, body->end());
  co_return frame;
}

std::unexpected<FrameReadError> malformed(std::string message) {
  return std::unexpected(FrameReadError{true, Error::protocol(std::move(message))});
}
std::unexpected<FrameReadError> stream_failure(Error error) {
  return std::unexpected(FrameReadError{false, std::move(error)});
}

std::string invalid_length(uint32_t length) {
  return "invalid frame length: " + std::to_string(length);
}

// A request-side frame: zero is refused by its own message, oversize like any frame reader.
runtime::Task<FrameReadResult<FrameBody>> read_request_frame(stream::CoreRecvStream& recv) {
  auto length = co_await read_length(recv);
  if (!length) co_return stream_failure(length.error());
  if (*length == 0) co_return malformed("zero-length frame");
  if (*length > MAX_FRAME_SIZE) co_return malformed(invalid_length(*length));
  auto body = co_await read_body(recv, *length);
  if (!body) co_return stream_failure(body.error());
  co_return std::move(*body);
}

std::vector<uint8_t> concatenate(std::vector<uint8_t> first, const std::vector<uint8_t>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

}  // namespace

runtime::Task<Result<UnaryReply>> unary_call(connection::CoreConnection connection,
                                             std::vector<uint8_t> header_frame,
                                             std::vector<uint8_t> request_frame) {
  auto opened = co_await connection.open_bi();
  if (!opened) co_return fail(opened.error());
  stream::CoreSendStream& send = opened->send;
  if (auto s = co_await send.write_all(header_frame); !s) co_return fail(s.error());
  if (auto s = co_await send.write_all(request_frame); !s) co_return fail(s.error());
  if (auto s = co_await send.finish(); !s) co_return fail(s.error());
  co_return co_await finish_unary_call(std::move(opened->recv));
}

std::optional<Result<stream::CoreRecvStream>> try_start_unary_call(
    const connection::CoreConnection& connection, const std::vector<uint8_t>& header_frame,
    const std::vector<uint8_t>& request_frame) {
  // A fresh stream's send half is free and buffers at least 64 KiB: a request that size always
  // goes in whole, so a stream once opened here is never left unused.
  if (header_frame.size() + request_frame.size() > kFreshStreamBuffer) return std::nullopt;
  auto opened = connection.try_open_bi();
  if (!opened) return std::nullopt;
  if (!*opened) return fail(opened->error());
  std::vector<uint8_t> both = concatenate(header_frame, request_frame);
  auto written = (*opened)->send.try_write_all(both, true);
  if (!written) return fail(Error::internal("a fresh stream refused a small request"));
  if (!*written) return fail(written->error());
  return std::move((*opened)->recv);
}

namespace {

// The reply so far of a unary call: at most one data frame, then the trailer.
struct UnaryReplyState {
  std::optional<FrameBody> data;
  std::optional<UnaryReply> reply;  // set once the trailer came
  std::optional<Error> failure;     // set when the frames break the rules

  // Takes one frame; true once the call is over (reply or failure).
  bool take(std::vector<uint8_t> payload, uint8_t flags) {
    if (flags & framing::FLAG_TRAILER) {
      UnaryReply done;
      if (data) {
        done.data_payload = std::move(data->payload);
        done.data_flags = data->flags;
      }
      done.trailer_payload = std::move(payload);
      done.trailer_flags = flags;
      reply = std::move(done);
      return true;
    }
    if (data) {
      failure = Error::protocol("received multiple data frames in unary call");
      return true;
    }
    data = FrameBody{std::move(payload), flags};
    return false;
  }

  Result<UnaryReply> outcome() {
    if (failure) return fail(*failure);
    return std::move(*reply);
  }
};

runtime::Task<Result<UnaryReply>> finish_unary_call_from(stream::CoreRecvStream recv,
                                                         UnaryReplyState state) {
  for (;;) {
    auto length = co_await read_length(recv);
    if (!length) {
      if (state.data) {
        UnaryReply reply{
            std::move(state.data->payload), state.data->flags, {}, framing::FLAG_TRAILER};
        co_return reply;
      }
      co_return fail(Error::protocol("stream ended before response: " + length.error().display()));
    }
    if (*length == 0) co_return fail(Error::protocol("received zero-length frame"));
    if (*length > MAX_FRAME_SIZE) {
      co_return fail(Error::protocol("frame size " + std::to_string(*length) + " exceeds maximum " +
                                     std::to_string(MAX_FRAME_SIZE)));
    }
    auto frame = co_await read_body(recv, *length);
    if (!frame) co_return fail(frame.error());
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
  handlers.on_frame = [call](std::vector<uint8_t> payload, uint8_t flags) {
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
  std::vector<uint8_t> both = concatenate(std::move(call_header_frame), request_frame);
  if (auto s = co_await send.write_all(both); !s) co_return fail(s.error());
  auto length = co_await read_length(recv);
  if (!length) co_return fail(length.error());
  if (*length == 0 || *length > MAX_FRAME_SIZE)
    co_return fail(Error::protocol(invalid_length(*length)));
  auto frame = co_await read_body(recv, *length);
  if (!frame) co_return fail(frame.error());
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
  auto length = co_await read_length(recv);
  if (!length) co_return std::optional<FrameBody>();
  if (*length == 0 || *length > MAX_FRAME_SIZE) co_return malformed(invalid_length(*length));
  auto body = co_await read_body(recv, *length);
  if (!body) co_return stream_failure(body.error());
  co_return std::optional<FrameBody>(std::move(*body));
}

namespace {

std::unexpected<FrameReadError> missing_header_flag() {
  return malformed("first frame missing HEADER flag");
}

// Reads the rest of a request whose header frame may have been taken already.
runtime::Task<FrameReadResult<ServerRequest>> read_request_from(stream::CoreRecvStream recv,
                                                                std::optional<FrameBody> header) {
  if (!header) {
    auto first = co_await read_request_frame(recv);
    if (!first) co_return std::unexpected(first.error());
    if (!(first->flags & framing::FLAG_HEADER)) co_return missing_header_flag();
    header = std::move(*first);
  }
  auto request = co_await read_request_frame(recv);
  if (!request) co_return std::unexpected(request.error());
  ServerRequest out;
  out.header = std::move(*header);
  out.request = std::move(*request);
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
  handlers.on_frame = [read](std::vector<uint8_t> payload, uint8_t flags) {
    if (read->header) {
      read->outcome = ServerRequest{std::move(*read->header), FrameBody{std::move(payload), flags}};
    } else if (!(flags & framing::FLAG_HEADER)) {
      read->outcome = missing_header_flag();
    } else {
      read->header = FrameBody{std::move(payload), flags};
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
  auto& header = (*frames)[0];
  auto& request = (*frames)[1];
  if (!(header.second & framing::FLAG_HEADER)) return missing_header_flag();
  ServerRequest out;
  out.header = FrameBody{std::move(header.first), header.second};
  out.request = FrameBody{std::move(request.first), request.second};
  return out;
}

std::optional<Status> try_write_response(stream::CoreSendStream& send,
                                         const std::vector<uint8_t>& response_frame,
                                         const std::vector<uint8_t>& trailer_frame) {
  return send.try_write_all(concatenate(response_frame, trailer_frame), true);
}

runtime::Task<Status> write_response(stream::CoreSendStream send,
                                     std::vector<uint8_t> response_frame,
                                     std::vector<uint8_t> trailer_frame) {
  std::vector<uint8_t> both = concatenate(std::move(response_frame), trailer_frame);
  if (auto s = co_await send.write_all(both); !s) co_return s;
  co_return co_await send.finish();
}

}  // namespace vorel::exchange
