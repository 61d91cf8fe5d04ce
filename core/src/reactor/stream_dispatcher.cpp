#include "core/src/reactor/stream_dispatcher.h"

#include <cstdio>

#include "core/src/framing/frame.h"
#include "core/src/reactor/frame_reader.h"
#include "core/src/reactor/response_writer.h"
#include "platform/base/log.h"
#include "platform/runtime/doorbell.h"
#include "platform/runtime/spawn.h"

namespace vorel::reactor {
namespace {

using framing::FLAG_CANCEL;
using framing::FLAG_END_STREAM;
using framing::FLAG_HEADER;
using runtime::Task;
using WireReceiver = runtime::Receiver<WireFrame>;

// How a call ended when its stream may go on.
struct CallEnd {
  bool stream_over = false;           // the stream carries no further calls
  std::optional<WireFrame> parked;    // the next call's header, already received
};

std::string hex_flags(uint8_t flags) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%x", unsigned(flags));
  return text;
}

// What woke the dispatcher: a frame (nullopt inside: the request side ended) and/or the
// writer's end (nullopt inside: the writer task failed).
struct CallInput {
  std::optional<std::optional<WireFrame>> frame;
  std::optional<std::optional<WriterResult>> writer;
};

// One call in progress on a stream, from its first request frame to the end of its response.
class CallSession {
 public:
  CallSession(WireReceiver& wire, std::shared_ptr<CallStreamWriter> writer,
              std::shared_ptr<runtime::Doorbell> bell)
      : wire_(wire), writer_(std::move(writer)), bell_(std::move(bell)) {}
  CallSession(const CallSession&) = delete;
  ~CallSession() {
    if (response_writer_) response_writer_->stop();
  }

  Task<Result<CallEnd>> run(const StreamContext& context, uint64_t stream_id, WireFrame header);

 private:
  Task<Status> announce(const StreamContext& context, uint64_t stream_id, WireFrame header,
                        WireFrame first);
  // Waits for the next frame or the writer's end, whichever comes first; both when both are
  // there. The reader and the writer ring the stream's bell after each change.
  Task<CallInput> next_input();
  Task<std::optional<Result<CallEnd>>> on_frame(WireFrame frame);
  Result<CallEnd> on_writer_end(const std::optional<WriterResult>& result);
  // Aborts the writer and waits until it has ended, so a reset never interleaves with a write.
  Task<void> stop_writer();
  Task<Result<CallEnd>> reset_after_violation(const char* what);
  // Ends the request side: Python's request receiver sees its end.
  void close_requests() {
    requests_.reset();
    request_open_->store(false, std::memory_order_release);
  }

  WireReceiver& wire_;
  std::shared_ptr<CallStreamWriter> writer_;
  std::shared_ptr<runtime::Doorbell> bell_;
  CancelFlag cancelled_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<runtime::Sender<RequestFrame>> requests_;  // held until the request side ends
  // Whether the request side is open, for the writer's report (see LazyWriter).
  std::shared_ptr<std::atomic<bool>> request_open_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<runtime::OneShotReceiver<WriterResult>> writer_done_;
  std::shared_ptr<LazyWriter> response_writer_;
  bool writer_ended_ = false;
  // Set by the writer once the trailer is on the stream, possibly before it reports its end.
  std::shared_ptr<std::atomic<bool>> trailer_written_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::optional<WriterResult>> writer_result_;  // seen but not yet acted on
  std::optional<WireFrame> parked_;
};

Task<Status> CallSession::announce(const StreamContext& context, uint64_t stream_id,
                                   WireFrame header, WireFrame first) {
  auto channel = response_channel_with_limits(kResponseItemLimit, kResponseByteLimit);
  if (!channel) co_return fail(channel.error());
  auto [responses, response_receiver] = std::move(*channel);
  responses.enable_write_through(writer_, trailer_written_);
  auto [done_sender, done_receiver] = runtime::oneshot<WriterResult>();
  writer_done_.emplace(std::move(done_receiver));
  response_writer_ = std::make_shared<LazyWriter>(std::move(response_receiver), writer_,
                                                  trailer_written_, std::move(done_sender), bell_,
                                                  request_open_);
  responses.attach_writer(response_writer_);
  auto [request_sender, request_receiver] = runtime::channel<RequestFrame>(kRequestChannelCapacity);
  // A first frame with END_STREAM is the whole request: the receiver ends at once.
  if ((first.flags & FLAG_END_STREAM) == 0) {
    requests_.emplace(std::move(request_sender));
    request_open_->store(true, std::memory_order_release);
  }
  { auto drop = std::move(request_sender); }

  CallEvent event;
  event.peer_id = context.peer_id;
  event.connection_id = context.connection_id;
  event.call_id = next_call_id();
  event.stream_id = stream_id;
  event.header_payload = std::move(header.payload);
  event.header_flags = header.flags;
  event.request_payload = std::move(first.payload);
  event.request_flags = first.flags;
  event.connection = context.connection;
  event.responses.emplace(std::move(responses));
  event.requests.emplace(std::move(request_receiver));
  event.cancelled = cancelled_;
  if (!co_await context.events.send(std::move(event))) {
    co_return fail(Error::closed("reactor channel closed"));
  }

  co_return Status{};
}

Task<Result<CallEnd>> CallSession::run(const StreamContext& context, uint64_t stream_id,
                                       WireFrame header) {
  auto first = co_await wire_.recv();
  if (!first) co_return fail(Error::protocol("eof after stream header"));
  auto announced = co_await announce(context, stream_id, std::move(header), std::move(*first));
  if (!announced) co_return fail(announced.error());

  for (;;) {
    if (writer_result_) {
      // The writer has ended; a frame that is already waiting still goes first.
      if (!parked_) {
        if (auto frame = wire_.try_recv()) {
          if (auto end = co_await on_frame(std::move(*frame))) co_return std::move(*end);
          continue;
        }
      }
      co_return on_writer_end(*writer_result_);
    }
    if (parked_) {
      writer_result_.emplace(co_await writer_done_->recv());
      writer_ended_ = true;
      continue;
    }
    auto ready = co_await next_input();
    if (ready.writer) {
      writer_result_.emplace(std::move(*ready.writer));
      writer_ended_ = true;
    }
    if (!ready.frame) continue;
    if (!*ready.frame) {
      // The client finished or reset its side: let the response complete, then end quietly.
      close_requests();
      if (!writer_ended_) co_await writer_done_->recv();
      co_return CallEnd{.stream_over = true};
    }
    if (auto end = co_await on_frame(std::move(**ready.frame))) co_return std::move(*end);
  }
}

Task<CallInput> CallSession::next_input() {
  for (;;) {
    CallInput input;
    input.writer = writer_done_->try_recv();
    if (auto frame = wire_.try_recv()) {
      input.frame.emplace(std::move(frame));
    } else if (wire_.ended()) {
      input.frame.emplace(std::nullopt);
    }
    if (input.frame || input.writer) co_return input;
    co_await bell_->wait();
  }
}

Task<std::optional<Result<CallEnd>>> CallSession::on_frame(WireFrame frame) {
  if (frame.flags & FLAG_CANCEL) {
    cancelled_->store(true, std::memory_order_seq_cst);
    close_requests();
    co_await stop_writer();
    auto reset = writer_->reset(kResetCancelled);
    if (!reset) co_return fail(Error::protocol("poisoning a cancelled stream").caused_by(reset.error()));
    co_return CallEnd{.stream_over = true};
  }
  if (frame.flags & FLAG_HEADER) {
    if (requests_) co_return co_await reset_after_violation("got StreamHeader before previous call's END_STREAM");
    // A client that got the trailer may send its next header before the writer has reported
    // its end: the response is complete then, so the header waits for the next call.
    if (writer_ended_ || trailer_written_->load(std::memory_order_acquire)) {
      parked_.emplace(std::move(frame));
      co_return std::nullopt;
    }
    co_return co_await reset_after_violation(
        "got StreamHeader before previous call's response completed");
  }
  const bool end_stream = frame.flags & FLAG_END_STREAM;
  if (requests_ && !(end_stream && frame.payload.empty())) {
    co_await requests_->send(std::move(frame));  // a gone receiver simply drops the frame
  }
  if (end_stream) close_requests();
  co_return std::nullopt;
}

Result<CallEnd> CallSession::on_writer_end(const std::optional<WriterResult>& result) {
  if (!result) return fail(Error::internal("response writer task failed: task ended"));
  if (!result->outcome) return fail(Error::internal("response writer task failed: " + result->failure));
  if (*result->outcome == WriterOutcome::kNoTrailer) {
    return fail(Error::protocol("binding dropped response channel without trailer"));
  }
  close_requests();
  return CallEnd{.stream_over = false, .parked = std::move(parked_)};
}

Task<void> CallSession::stop_writer() {
  if (writer_ended_) co_return;
  response_writer_->stop();
  co_await writer_done_->recv();
  writer_ended_ = true;
}

Task<Result<CallEnd>> CallSession::reset_after_violation(const char* what) {
  co_await stop_writer();
  auto reset = writer_->reset(kResetFramingViolation);
  if (!reset) {
    co_return fail(Error::protocol("resetting a stream after a framing violation").caused_by(reset.error()));
  }
  co_return fail(Error::protocol(what));
}

Task<Status> handle_stream_inner(const StreamContext& context, uint64_t stream_id,
                                 WireReceiver& wire, std::shared_ptr<CallStreamWriter> writer,
                                 std::shared_ptr<runtime::Doorbell> bell) {
  std::optional<WireFrame> parked;
  for (;;) {
    std::optional<WireFrame> header;
    if (parked) {
      header.emplace(std::move(*parked));
      parked.reset();
    } else {
      header = co_await wire.recv();
    }
    if (!header) co_return Status{};
    if ((header->flags & FLAG_HEADER) == 0) {
      co_return fail(Error::protocol("expected StreamHeader (FLAG_HEADER), got flags=" +
                                     hex_flags(header->flags)));
    }
    CallSession call(wire, writer, bell);
    auto end = co_await call.run(context, stream_id, std::move(*header));
    if (!end) co_return fail(end.error());
    if (end->stream_over) co_return Status{};
    parked = std::move(end->parked);
  }
}

}  // namespace

Task<void> dispatch_stream(StreamContext context, std::shared_ptr<CallStreamReader> reader,
                           std::shared_ptr<CallStreamWriter> writer) {
  const uint64_t stream_id = next_stream_id();
  auto [wire_sender, wire] = runtime::channel<WireFrame>(kWireChannelCapacity);
  auto bell = std::make_shared<runtime::Doorbell>();
  runtime::AbortOnDrop reader_task(runtime::spawn(
      read_all_frames(std::move(reader), std::move(wire_sender), context.policy, bell)));
  auto outcome = co_await handle_stream_inner(context, stream_id, wire, std::move(writer), bell);
  if (!outcome) {
    log::debug("reactor stream error: " + outcome.error().display(),
               {.peer = context.peer_id, .connection = context.connection_id, .stream = stream_id});
  }
}

}  // namespace vorel::reactor
