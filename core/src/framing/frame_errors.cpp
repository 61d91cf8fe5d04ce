/*
 * Maps a length fault and the kind of reader that met it to a protocol error with that reader's
 * exact wording.
 */
#include "core/src/framing/frame_errors.h"

#include <string>

namespace vorel::framing {
namespace {

std::string text(const FrameFault& fault, FrameReader reader) {
  const bool zero = fault.kind == FrameFault::Kind::kZeroLength;
  const std::string length = std::to_string(fault.length);
  switch (reader) {
    case FrameReader::kCodec:
      if (zero) return "frame body length is zero";
      // Shows the global limit, whereas the kCapped text shows the effective cap: length 150 under
      // a cap of 100 reads "frame too large: 150 exceeds cap 100".
      return "frame body length " + length + " exceeds MAX_FRAME_SIZE " +
             std::to_string(MAX_FRAME_SIZE);
    case FrameReader::kCapped:
      if (zero) return "zero-length frame";
      return "frame too large: " + length + " exceeds cap " + std::to_string(fault.cap);
    case FrameReader::kPythonFacing:
      // Zero gets no wording of its own here and reads "invalid frame length: 0".
      return "invalid frame length: " + length;
    case FrameReader::kServerRequest:
      return zero ? "zero-length frame" : "invalid frame length: " + length;
    case FrameReader::kUnaryCall:
      if (zero) return "received zero-length frame";
      return "frame size " + length + " exceeds maximum " + std::to_string(MAX_FRAME_SIZE);
    case FrameReader::kCallStream:
      return "invalid frame on recv side";
  }
  // Reached only for a value outside the enumerators. With no default label, compilers can warn
  // when a new reader lacks a case.
  return "invalid frame length: " + length;
}

}  // namespace

Error fault_error(const FrameFault& fault, FrameReader reader) {
  return Error::protocol(text(fault, reader));
}

}  // namespace vorel::framing
