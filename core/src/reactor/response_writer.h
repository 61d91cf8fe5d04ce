// The writer task of one call: drains the call's response channel onto the stream's send half.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/src/reactor/call_stream.h"
#include "core/src/reactor/response_channel.h"
#include "platform/runtime/doorbell.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/spawn.h"

namespace vorel::reactor {

enum class WriterOutcome {
  kTrailerWritten,  // the call's response is complete; the stream can carry the next call
  kNoTrailer,       // every sender was dropped first, or a write failed
};

// How the writer task ended: an outcome, or the text of a fault inside it.
struct WriterResult {
  std::optional<WriterOutcome> outcome;
  std::string failure;
};

// Writes responses in channel order until a trailer is written (the stream is neither finished
// nor reset: it stays open for the next call). A failed write ends with kNoTrailer.
// Cancellation: partial (a response may be half written).
// `trailer_written` is set as the trailer is handed to the stream, before the task reports its
// end: a client that got the trailer may send its next call before the writer resumes.
runtime::Task<WriterOutcome> write_responses(ResponseReceiver responses,
                                             std::shared_ptr<CallStreamWriter> stream,
                                             std::shared_ptr<std::atomic<bool>> trailer_written);

// `write_responses` as a task of its own: its result goes to `done`, then `bell` is rung; an
// abort drops `done` without a value.
runtime::Task<void> run_writer(ResponseReceiver responses, std::shared_ptr<CallStreamWriter> stream,
                               std::shared_ptr<std::atomic<bool>> trailer_written,
                               runtime::OneShotSender<WriterResult> done,
                               std::shared_ptr<runtime::Doorbell> bell);

// The writer task of one call, started only when a response has to go through the channel: a
// call whose responses the sender wrote through to the stream itself never needs one.
// Thread safety: any thread.
class LazyWriter {
 public:
  LazyWriter(ResponseReceiver responses, std::shared_ptr<CallStreamWriter> stream,
             std::shared_ptr<std::atomic<bool>> trailer_written,
             runtime::OneShotSender<WriterResult> done, std::shared_ptr<runtime::Doorbell> bell,
             std::shared_ptr<const std::atomic<bool>> ring_on_report);
  LazyWriter(const LazyWriter&) = delete;

  // Starts the writer task, unless it was started or the call's end is already settled.
  void start();
  // The trailer was written through. If the writer never started, reports the call's end in its
  // stead and returns true, ringing the bell only while `ring_on_report` holds (otherwise the
  // dispatcher learns of it with the next frame, sparing a wake-up). False when the writer
  // runs: it must get the trailer itself.
  bool report_trailer_written();
  // Aborts a running writer; one that never started never will, and its report is dropped.
  void stop();

 private:
  enum class Phase { kIdle, kRunning, kSettled };

  std::mutex mutex_;
  Phase phase_ = Phase::kIdle;  // guarded by mutex_
  // Handed to the task when it starts; guarded by mutex_.
  std::optional<ResponseReceiver> responses_;
  std::shared_ptr<CallStreamWriter> stream_;
  std::shared_ptr<std::atomic<bool>> trailer_written_;
  std::optional<runtime::OneShotSender<WriterResult>> done_;
  std::shared_ptr<runtime::Doorbell> bell_;
  std::shared_ptr<const std::atomic<bool>> ring_on_report_;
  runtime::AbortHandle task_;  // guarded by mutex_; set once running
};

}  // namespace vorel::reactor
