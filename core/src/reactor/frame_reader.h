// The reader task of one server stream: reads frames with the right cap for their position and
// feeds them to the stream's dispatcher over the wire channel.
#pragma once

#include <memory>

#include "core/src/reactor/call_stream.h"
#include "core/src/reactor/frame_cap_policy.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/doorbell.h"

namespace vorel::reactor {

// Header position (first frame, and after END_STREAM): cap 65536; a header may be refused by
// the policy, which ends the reader. Inside a call: the call's cap. A read failure, the end of
// the stream, a non-header non-cancel frame in header position, or the dispatcher gone ends
// the reader. Cancellation: terminal.
// `bell` is rung after every frame handed over, and once more when the reader has ended.
runtime::Task<void> read_all_frames(std::shared_ptr<CallStreamReader> stream,
                                    runtime::Sender<WireFrame> wire,
                                    std::shared_ptr<const FrameCapPolicy> policy,
                                    std::shared_ptr<runtime::Doorbell> bell);

}  // namespace vorel::reactor
