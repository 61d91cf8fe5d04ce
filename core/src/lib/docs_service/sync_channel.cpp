/*
 * Carries one sync run over a stream pair. Outgoing frames pass through `write`, incoming ones
 * through `receive`, and longer messages are split into frames on one side and put together again
 * on the other. A run ends in one of two ways: `abort` gives the peer a reason, while `finish`
 * closes quietly and waits for the peer to close too.
 */
#include "core/src/lib/docs_service/sync_channel.h"

#include "platform/runtime/time.h"

namespace vorel::docs_service {

using runtime::Task;

Task<Status> SyncChannel::write(docs::Bytes frame) {
  // The frame is moved into the write, so its bytes do not depend on the caller's buffer while
  // this task is suspended.
  co_return co_await runtime::within(idle_timeout_, pair_.send.write_owned(std::move(frame)),
                                     "docs sync: the peer stopped reading");
}

Task<Status> SyncChannel::send(const docs::SyncFrame& frame) {
  return write(docs::encode_sync_frame(frame));
}

Task<Status> SyncChannel::send_message(const docs::Bytes& message) {
  for (auto& frame : docs::message_frames(message)) {
    // A failure part-way leaves the peer with an incomplete message, so the remaining frames are
    // not tried.
    if (auto sent = co_await write(std::move(frame)); !sent) co_return sent;
  }
  co_return Status{};
}

Task<Result<docs::SyncFrame>> SyncChannel::receive() {
  constexpr std::string_view kSilent = "docs sync: the peer went silent";
  // Four bytes of length come first, then the body; each read has its own idle time-out.
  auto prefix =
      co_await runtime::within(idle_timeout_, pair_.recv.read_exact(4), std::string(kSilent));
  if (!prefix) co_return fail(prefix.error());
  auto length = docs::decode_sync_frame_length(std::span<const uint8_t, 4>(prefix->data(), 4));
  if (!length) co_return fail(length.error());
  auto body =
      co_await runtime::within(idle_timeout_, pair_.recv.read_exact(*length), std::string(kSilent));
  if (!body) co_return fail(body.error());
  co_return docs::decode_sync_frame(*body);
}

Task<Result<docs::Bytes>> SyncChannel::receive_message() {
  docs::MessageAssembler assembler(docs::kMaxMessageSize);
  for (;;) {
    auto frame = co_await receive();
    if (!frame) co_return fail(frame.error());
    // An Abort is caught here so that it never reaches the assembler as a piece of a message.
    if (frame->type == docs::SyncFrameType::kAbort) {
      co_return fail(Error::protocol("docs sync: the peer aborted: " + frame->reason));
    }
    auto message = assembler.add(std::move(*frame));
    if (!message) co_return fail(message.error());
    // An empty optional means the message still lacks frames, so the loop reads on.
    if (*message) co_return std::move(**message);
  }
}

Task<void> SyncChannel::abort(uint8_t code, const std::string& reason) {
  docs::SyncFrame frame;
  frame.type = docs::SyncFrameType::kAbort;
  frame.code = code;
  frame.reason = reason.substr(0, 1024);
  (void)co_await send(frame);
  (void)co_await pair_.send.finish();
  (void)pair_.recv.stop(code);
}

Task<void> SyncChannel::finish() {
  (void)co_await pair_.send.finish();
  // Until the peer has finished too: dropping the connection earlier could cut its last read.
  for (;;) {
    // Bytes that still arrive are thrown away; a time-out, a failed read or the end of the stream
    // ends the wait.
    auto more = co_await runtime::with_timeout(idle_timeout_, pair_.recv.read(4096));
    if (!more || !*more || !**more) break;
  }
}

}  // namespace vorel::docs_service
