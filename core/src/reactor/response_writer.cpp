/*
 * Drains a call's response channel onto its stream in order and reports how that ended. A
 * LazyWriter keeps the receiver and the result sender until start moves them into a spawned task.
 * If a sender has already written the trailer itself, the call is settled without a task. The
 * mutex guards the phase, which leaves idle once, for running or settled, so the two are moved out
 * a single time.
 */
#include "core/src/reactor/response_writer.h"

#include <asio/error.hpp>
#include <asio/system_error.hpp>

namespace vorel::reactor {

runtime::Task<WriterOutcome> write_responses(ResponseReceiver responses,
                                             std::shared_ptr<CallStreamWriter> stream,
                                             std::shared_ptr<std::atomic<bool>> trailer_written) {
  for (;;) {
    auto next = co_await responses.recv();
    if (!next) co_return WriterOutcome::kNoTrailer;
    const bool trailer = next->response.kind == ResponseKind::kTrailer;
    // Raised before the write: its bytes may reach the client, and its next call come back,
    // before this coroutine resumes.
    if (trailer) trailer_written->store(true, std::memory_order_release);
    // An empty trailer stands for one a sender wrote itself: it ends the call without touching the
    // stream.
    if (!next->response.bytes.empty()) {
      auto written = co_await stream->write_all(next->response.bytes);
      // Returning also drops the receiver, so later sends fail instead of queueing behind a broken
      // stream.
      if (!written) co_return WriterOutcome::kNoTrailer;
    }
    next.reset();  // gives the permits back only now that the bytes are written
    if (trailer) co_return WriterOutcome::kTrailerWritten;
  }
}

runtime::Task<void> run_writer(ResponseReceiver responses, std::shared_ptr<CallStreamWriter> stream,
                               std::shared_ptr<std::atomic<bool>> trailer_written,
                               runtime::OneShotSender<WriterResult> done,
                               std::shared_ptr<runtime::Doorbell> bell) {
  WriterResult result;
  try {
    result.outcome = co_await write_responses(std::move(responses), std::move(stream),
                                              std::move(trailer_written));
  } catch (const asio::system_error& failure) {
    // Rethrowing leaves the result unsent and the bell silent; other exceptions become a result
    // carrying their text.
    if (failure.code() == asio::error::operation_aborted) throw;  // stopped by the dispatcher
    result.failure = failure.what();
  } catch (const std::exception& failure) {
    result.failure = failure.what();
  }
  // Sent before the ring, so the result is already there for whoever the bell wakes.
  done.send(std::move(result));
  bell->ring();
}

LazyWriter::LazyWriter(ResponseReceiver responses, std::shared_ptr<CallStreamWriter> stream,
                       std::shared_ptr<std::atomic<bool>> trailer_written,
                       runtime::OneShotSender<WriterResult> done,
                       std::shared_ptr<runtime::Doorbell> bell,
                       std::shared_ptr<const std::atomic<bool>> ring_on_report)
    : responses_(std::move(responses)),
      stream_(std::move(stream)),
      trailer_written_(std::move(trailer_written)),
      done_(std::move(done)),
      bell_(std::move(bell)),
      ring_on_report_(std::move(ring_on_report)) {}

void LazyWriter::start() {
  std::lock_guard lock(mutex_);
  // Senders call start again and again; only the first call may move the receiver and result
  // sender out, and a settled writer must not run.
  if (phase_ != Phase::kIdle) return;
  phase_ = Phase::kRunning;
  task_ = runtime::spawn(run_writer(std::move(*responses_), stream_, trailer_written_,
                                    std::move(*done_), bell_));
  // A moved-from optional still counts as holding a value, so both are emptied explicitly.
  responses_.reset();
  done_.reset();
}

// Returns false only while the task is running; the caller must then queue an empty trailer to end
// the call.
bool LazyWriter::report_trailer_written() {
  std::optional<runtime::OneShotSender<WriterResult>> done;
  std::optional<ResponseReceiver> responses;
  {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::kRunning) return false;
    if (phase_ == Phase::kSettled) return true;
    phase_ = Phase::kSettled;
    // Moved to locals so that sending the result and destroying the receiver happen outside the
    // lock.
    done = std::move(done_);
    responses = std::move(responses_);
  }
  WriterResult result;
  result.outcome = WriterOutcome::kTrailerWritten;
  done->send(std::move(result));
  if (ring_on_report_->load(std::memory_order_acquire)) bell_->ring();
  return true;
}

void LazyWriter::stop() {
  std::optional<runtime::OneShotSender<WriterResult>> done;
  std::optional<ResponseReceiver> responses;
  // Taken after the two locals are declared: destruction runs in reverse, so the lock is released
  // first.
  std::lock_guard lock(mutex_);
  if (phase_ == Phase::kRunning) {
    // The task owns the receiver and result sender by now, so there is nothing here to drop.
    task_.abort();
    return;
  }
  // Keeps a later start, such as the one made when the last sender copy goes, from spawning the
  // writer.
  phase_ = Phase::kSettled;
  done = std::move(done_);  // dropped unsent once the lock is released
  responses = std::move(responses_);
}

}  // namespace vorel::reactor
