/*
 * Runs the dispatcher for one call stream against an in-memory reader and writer. Frames pushed
 * into the reader become a `CallEvent` on the events channel; the test picks it up with
 * `next_call` and answers through the call's response sender, whose bytes end up in the writer.
 * Protocol errors show as a log line and, for some of them, a reset code, and the end of the
 * stream shows through the task's completion callback. The dispatcher runs on its own task, so the
 * tests wait for each effect before pushing the frame that depends on it.
 */
#include "core/src/reactor/stream_dispatcher.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/src/framing/frame.h"
#include "platform/base/log.h"
#include "platform/runtime/semaphore.h"
#include "platform/runtime/spawn.h"
#include "tests/support/run_task.h"

namespace vorel::reactor {
namespace {

using framing::FLAG_CANCEL;
using framing::FLAG_END_STREAM;
using framing::FLAG_HEADER;
using framing::FLAG_TRAILER;
using runtime::Task;
using testing::eventually;
using testing::run_task;
using Bytes = std::vector<uint8_t>;

// The client's side of an in-memory stream: frames pushed here are what the server reads.
class FakeReader final : public CallStreamReader {
 public:
  FakeReader() {
    auto [sender, receiver] = runtime::channel<WireFrame>(64);
    sender_.emplace(std::move(sender));
    receiver_.emplace(std::move(receiver));
  }
  // Never waits: it fails the test if the 64-frame channel is full or `finish` was already called.
  void push(uint8_t flags, const std::string& payload = "x") {
    ASSERT_TRUE(sender_->try_send(WireFrame{Bytes(payload.begin(), payload.end()), flags}));
  }
  // Dropping the only sender ends the channel, which `read_frame` reports as a closed stream once
  // the queued frames are read.
  void finish() { sender_.reset(); }

  Task<Result<WireFrame>> read_frame(uint32_t cap) override {
    auto frame = co_await receiver_->recv();
    if (!frame) co_return fail(Error::closed("stream ended"));
    // The cap covers the flags byte as well as the payload: with a cap of 4, three payload bytes
    // pass and four are refused.
    if (frame->payload.size() + 1 > cap) co_return fail(Error::protocol("frame too large"));
    co_return std::move(*frame);
  }

 private:
  std::optional<runtime::Sender<WireFrame>> sender_;
  std::optional<runtime::Receiver<WireFrame>> receiver_;
};

// The server's send half: records what was written; writes can be held back.
class FakeWriter final : public CallStreamWriter {
 public:
  Task<Status> write_all(std::span<const uint8_t> bytes) override {
    // The permit is forgotten, not given back, so each write uses one up. The default gate holds
    // far more than a test needs, while a gate of zero blocks every write.
    auto permit = co_await gate_->acquire(1);
    permit->forget();
    // Locked only after the wait, so the mutex is never held while the coroutine is suspended.
    std::lock_guard lock(mutex_);
    written_.insert(written_.end(), bytes.begin(), bytes.end());
    co_return Status{};
  }
  // Takes bytes at once, as a free stream does, once `accept_direct_writes` was called.
  std::optional<Status> try_write_all(std::span<const uint8_t> bytes) override {
    std::lock_guard lock(mutex_);
    // An empty result means the bytes were not taken, which is different from a failed write. This
    // path does not pass the gate.
    if (!direct_) return std::nullopt;
    written_.insert(written_.end(), bytes.begin(), bytes.end());
    ++direct_writes_;
    return Status{};
  }
  Status reset(uint64_t code) override {
    std::lock_guard lock(mutex_);
    reset_code_ = code;
    return {};
  }
  // Replaces the gate without the lock, so it has to be called before the first write.
  void hold_writes() { gate_ = runtime::Semaphore::create(0); }
  void accept_direct_writes() {
    std::lock_guard lock(mutex_);
    direct_ = true;
  }
  size_t direct_writes() {
    std::lock_guard lock(mutex_);
    return direct_writes_;
  }
  std::optional<uint64_t> reset_code() {
    std::lock_guard lock(mutex_);
    return reset_code_;
  }
  // Counts bytes, not responses. Payloads are written with nothing added, so the 3-byte responses
  // used here add 3 each.
  size_t written() {
    std::lock_guard lock(mutex_);
    return written_.size();
  }

 private:
  std::shared_ptr<runtime::Semaphore> gate_ = runtime::Semaphore::create(1u << 30);
  std::mutex mutex_;
  Bytes written_;
  std::optional<uint64_t> reset_code_;
  bool direct_ = false;
  size_t direct_writes_ = 0;
};

// Built outside coroutines: g++ 12 mishandles braced temporaries inside them.
Response make_response(ResponseKind kind, size_t size) { return Response{kind, Bytes(size, 7)}; }

class DispatcherTest : public ::testing::Test {
 protected:
  // The sink is installed before the task starts, so no log line is missed. It runs on whichever
  // thread logs, hence the lock around `logs_`.
  void SetUp() override {
    log::set_sink([this](log::Level, std::string_view text) {
      std::lock_guard lock(log_mutex_);
      logs_.emplace_back(text);
    });
    auto [sender, receiver] = runtime::channel<ReactorEvent>(4);
    events_.emplace(std::move(receiver));
    StreamContext context{.peer_id = "peer", .connection_id = 9, .events = std::move(sender)};
    // The reader and writer are shared with the task, so the test can go on pushing frames and
    // inspecting output while it runs.
    task_ = runtime::AbortOnDrop(runtime::spawn(dispatch_stream(std::move(context), reader_, writer_),
                           [this](bool) { ended_ = true; }));
  }
  void TearDown() override {
    // The task's completion callback points at this fixture: wait for it before it goes.
    task_.handle().abort();
    EXPECT_TRUE(ended());
    // Removed only after the task has ended, because the sink writes into this fixture.
    log::set_sink(nullptr);
  }

  // Blocks until the dispatcher publishes a call, which takes both a header and a first request
  // frame.
  CallEvent next_call() {
    std::optional<ReactorEvent> event;
    run_task([](runtime::Receiver<ReactorEvent>& events, auto& out) -> Task<void> {
      out = co_await events.recv();
    }(*events_, event));
    EXPECT_TRUE(event && std::holds_alternative<CallEvent>(*event));
    return std::get<CallEvent>(std::move(*event));
  }
  // Sends a 3-byte response through the call's channel and expects it to be accepted, so the call
  // must still be live.
  void respond(CallEvent& call, ResponseKind kind) {
    run_task([](CallEvent& call, ResponseKind kind) -> Task<void> {
      auto sent = co_await call.responses->send(make_response(kind, 3));
      EXPECT_TRUE(sent.has_value());
    }(call, kind));
  }
  // Waits for a line that matches the whole text; a partial match does not count.
  bool logged(const std::string& text) {
    return eventually([&] {
      std::lock_guard lock(log_mutex_);
      for (auto& line : logs_) if (line == text) return true;
      return false;
    });
  }
  bool ended() { return eventually([&] { return ended_.load(); }); }

  std::shared_ptr<FakeReader> reader_ = std::make_shared<FakeReader>();
  std::shared_ptr<FakeWriter> writer_ = std::make_shared<FakeWriter>();
  std::optional<runtime::Receiver<ReactorEvent>> events_;
  // Aborts the task when destroyed, but the members declared below it are destroyed before it.
  // That is why TearDown has to see the task finish first.
  runtime::AbortOnDrop task_;
  std::atomic<bool> ended_{false};
  std::mutex log_mutex_;
  std::vector<std::string> logs_;
};

TEST_F(DispatcherTest, ConsecutiveCallsOnOneStreamGetConsecutiveIds) {
  reader_->push(FLAG_HEADER, "h1");
  reader_->push(FLAG_END_STREAM, "r1");
  auto first = next_call();
  EXPECT_EQ(first.header_payload, Bytes({'h', '1'}));
  EXPECT_EQ(first.request_flags, FLAG_END_STREAM);
  EXPECT_EQ(first.connection_id, 9u);
  respond(first, ResponseKind::kTrailer);
  // The next header may come only after this trailer is out; sent earlier, it would count as a
  // framing violation.
  ASSERT_TRUE(eventually([&] { return writer_->written() == 3; }));

  reader_->push(FLAG_HEADER, "h2");
  reader_->push(FLAG_END_STREAM, "r2");
  auto second = next_call();
  EXPECT_EQ(second.call_id, first.call_id + 1);
  EXPECT_EQ(second.stream_id, first.stream_id);
  respond(second, ResponseKind::kTrailer);
  reader_->finish();
  // A client that finishes between two calls ends the stream normally, without a reset.
  EXPECT_TRUE(ended());
  EXPECT_FALSE(writer_->reset_code());
}

TEST_F(DispatcherTest, ResponsesWrittenThroughEndTheCallAsTheWriterWould) {
  writer_->accept_direct_writes();
  // A unary call: its trailer goes straight to the stream, and the next call follows.
  reader_->push(FLAG_HEADER, "h1");
  reader_->push(FLAG_END_STREAM, "r1");
  auto first = next_call();
  Response trailer = make_response(ResponseKind::kTrailer, 3);
  auto sent = first.responses->try_send(trailer);
  // Two conditions: the response was taken at once, and the write itself succeeded.
  ASSERT_TRUE(sent && *sent);
  EXPECT_EQ(writer_->direct_writes(), 1u);
  reader_->push(FLAG_HEADER, "h2");
  reader_->push(0, "r2");  // this call's request side stays open
  auto second = next_call();
  EXPECT_EQ(second.call_id, first.call_id + 1);
  // With its request side open, the trailer written through ends the request receiver now.
  Response frame = make_response(ResponseKind::kFrame, 3);
  ASSERT_TRUE(second.responses->try_send(frame));
  Response last = make_response(ResponseKind::kTrailer, 3);
  ASSERT_TRUE(second.responses->try_send(last));
  EXPECT_EQ(writer_->direct_writes(), 3u);
  // The client never sent END_STREAM for this call, so the receiver can only end because the
  // trailer closed the call.
  run_task([](CallEvent& call) -> Task<void> {
    EXPECT_EQ(co_await call.requests->recv(), std::nullopt);
  }(second));
  // Three responses of 3 bytes each, none of them written twice by also going through the queue.
  EXPECT_EQ(writer_->written(), 9u);
  EXPECT_FALSE(writer_->reset_code());
}

TEST_F(DispatcherTest, RequestFramesAfterTheFirstReachTheReceiver) {
  reader_->push(FLAG_HEADER);
  reader_->push(0, "a");
  reader_->push(0, "b");
  reader_->push(FLAG_END_STREAM, "");  // an empty END_STREAM frame is not forwarded
  auto call = next_call();
  std::vector<std::string> got;
  // The loop ends because END_STREAM closes the request channel, even though its empty frame is
  // not passed on.
  run_task([](CallEvent& call, std::vector<std::string>& got) -> Task<void> {
    while (auto frame = co_await call.requests->recv()) got.emplace_back(frame->payload.begin(), frame->payload.end());
  }(call, got));
  EXPECT_EQ(got, (std::vector<std::string>{"b"}));  // "a" was the first frame, on the event
  EXPECT_EQ(call.request_payload, Bytes{'a'});
}

TEST_F(DispatcherTest, HeaderBeforeEndStreamResetsWithFramingViolation) {
  reader_->push(FLAG_HEADER);
  reader_->push(0);
  auto call = next_call();
  reader_->push(FLAG_HEADER);
  // The reset code is read right after the log line appears, without polling, so the dispatcher
  // has to reset the stream before it logs. The other reset tests that wait for a log line rely on
  // this order too.
  EXPECT_TRUE(logged("reactor stream error: got StreamHeader before previous call's END_STREAM"));
  EXPECT_EQ(writer_->reset_code(), kResetFramingViolation);
}

TEST_F(DispatcherTest, HeaderWhileTheResponseIsWrittenResetsWithFramingViolation) {
  // The request side is complete here, but the response is neither written nor a trailer, so the
  // call is still open when the next header comes. That gives a different error text from the case
  // above.
  writer_->hold_writes();
  reader_->push(FLAG_HEADER);
  reader_->push(FLAG_END_STREAM);
  auto call = next_call();
  respond(call, ResponseKind::kFrame);
  reader_->push(FLAG_HEADER);
  EXPECT_TRUE(logged("reactor stream error: got StreamHeader before previous call's response completed"));
  EXPECT_EQ(writer_->reset_code(), kResetFramingViolation);
}

TEST_F(DispatcherTest, HeaderAfterTheTrailerIsParkedForTheNextCall) {
  reader_->push(FLAG_HEADER, "h1");
  reader_->push(FLAG_END_STREAM);
  auto first = next_call();
  respond(first, ResponseKind::kTrailer);
  // A client sends the next header only once the trailer has arrived.
  ASSERT_TRUE(eventually([&] { return writer_->written() == 3; }));
  // The dispatcher may still be winding up the first call when this header arrives. It must keep
  // the header for the second call instead of treating it as a violation.
  reader_->push(FLAG_HEADER, "h2");
  reader_->push(FLAG_END_STREAM);
  auto second = next_call();
  EXPECT_EQ(second.header_payload, Bytes({'h', '2'}));
  EXPECT_FALSE(writer_->reset_code());
}

TEST_F(DispatcherTest, CancelSetsTheFlagStopsTheWriterAndResets) {
  reader_->push(FLAG_HEADER);
  reader_->push(0);
  auto call = next_call();
  reader_->push(FLAG_CANCEL, "");
  // Once the stream has ended, the flag and the reset code are final and can be read without
  // polling.
  EXPECT_TRUE(ended());
  EXPECT_TRUE(call.cancelled->load());
  EXPECT_EQ(writer_->reset_code(), kResetCancelled);
  run_task([](CallEvent& call) -> Task<void> {
    // The test still holds the response sender after the cancel; sending must now fail rather than
    // wait for a writer that is gone.
    auto sent = co_await call.responses->send(make_response(ResponseKind::kFrame, 1));
    EXPECT_FALSE(sent.has_value());
  }(call));
}

TEST_F(DispatcherTest, DroppedResponseSenderWithoutTrailerEndsTheStream) {
  reader_->push(FLAG_HEADER);
  reader_->push(FLAG_END_STREAM);
  {
    // The scope ends the call's life at once. Its response sender goes with it before a trailer
    // was sent, so the dispatcher can never complete this call.
    auto call = next_call();
  }  // the event and its sender are dropped
  EXPECT_TRUE(logged("reactor stream error: binding dropped response channel without trailer"));
  EXPECT_FALSE(writer_->reset_code());
}

TEST_F(DispatcherTest, StreamEndingAfterItsHeaderIsReported) {
  reader_->push(FLAG_HEADER);
  // No request frame followed the header, so no call is published and the error is seen only in
  // the log.
  reader_->finish();
  EXPECT_TRUE(logged("reactor stream error: eof after stream header"));
}

TEST_F(DispatcherTest, NonHeaderFirstFrameEndsTheStreamWithoutReset) {
  reader_->push(FLAG_CANCEL, "");
  // A cancel with no call in progress is handled like every other frame that is not a header, and
  // its flags appear in the message.
  EXPECT_TRUE(logged("reactor stream error: expected StreamHeader (FLAG_HEADER), got flags=0x20"));
  EXPECT_FALSE(writer_->reset_code());
}

TEST_F(DispatcherTest, ClientFinishingMidCallLetsTheResponseComplete) {
  reader_->push(FLAG_HEADER);
  reader_->push(0);
  auto call = next_call();
  reader_->finish();
  // The dispatcher ends the request side once it has seen the client finish, then waits.
  EXPECT_TRUE(eventually([&] { return call.requests->ended(); }));
  // The end of the client's sending side closes only the requests; the stream stays up until the
  // response has its trailer.
  EXPECT_FALSE(ended_);  // waits for the writer
  respond(call, ResponseKind::kTrailer);
  EXPECT_TRUE(ended());
  EXPECT_EQ(writer_->written(), 3u);
}

}  // namespace
}  // namespace vorel::reactor
