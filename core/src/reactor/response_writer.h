// The writer task of one call: drains the call's response channel onto the stream's send half.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "core/src/reactor/call_stream.h"
#include "core/src/reactor/response_channel.h"
#include "platform/runtime/doorbell.h"
#include "platform/runtime/oneshot.h"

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

}  // namespace vorel::reactor
