/*
 * Turns the kind of an acquire failure into a fixed reason word and a readable sentence, which for
 * two kinds includes the stored detail.
 */
#include "core/src/pool/acquire_error.h"

namespace vorel::pool {

const char* AcquireError::reason() const {
  switch (kind_) {
    case Kind::kPoolFull: return "POOL_FULL";
    case Kind::kQuicLimitReached: return "QUIC_LIMIT_REACHED";
    case Kind::kTimeout: return "TIMEOUT";
    case Kind::kPeerStreamLimitTooLow: return "PEER_STREAM_LIMIT_TOO_LOW";
    case Kind::kStreamOpenFailed: return "STREAM_OPEN_FAILED";
    case Kind::kPoolClosed: return "POOL_CLOSED";
  }
  // Reached only by a value outside the enumerators. With no default in either switch, compilers
  // that warn about unhandled enumerators can point out a newly added kind.
  return "UNKNOWN";
}

std::string AcquireError::display() const {
  switch (kind_) {
    case Kind::kPoolFull: return "stream pool full: acquire timed out waiting for a free stream";
    case Kind::kQuicLimitReached:
      return "QUIC max_concurrent_streams ceiling reached: acquire timed out";
    case Kind::kTimeout: return "stream acquire timed out";
    case Kind::kPeerStreamLimitTooLow:
      return "peer advertised max_concurrent_streams=" + detail_ +
             " which is too low for multiplexed streams";
    case Kind::kStreamOpenFailed: return "stream factory failed: " + detail_;
    case Kind::kPoolClosed: return "stream pool is closed";
  }
  return "unknown acquire error";
}

}  // namespace vorel::pool
