// The messages of frame failures, in one place. Readers of different places of the protocol
// word the same fault differently (peers and callers match on these texts), so each reader
// names itself and gets its own wording.
#pragma once

#include <cstdint>

#include "core/src/framing/frame_decoder.h"
#include "platform/base/error.h"

namespace vorel::framing {

enum class FrameReader {
  kCodec,          // the frame codec over a byte string (`parse_frame`)
  kCapped,         // a reader with a cap of its own (the reactor, tunnel open frames)
  kPythonFacing,   // frames handed to Python one by one, and a session's unary reply
  kServerRequest,  // a call's header and request frames read by the server in one step
  kUnaryCall,      // the reply of a unary call on a fresh stream
  kCallStream,     // the frames of a call handle
};

// The fault as an Error of kind kProtocol, worded for `reader`.
Error fault_error(const FrameFault& fault, FrameReader reader);

}  // namespace vorel::framing
