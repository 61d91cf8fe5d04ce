// One stream's protocol state, as the connection core keeps it: the send half's bytes (kept at
// stable addresses until acknowledged) and the receive half's unread bytes. Plain data read and
// changed by the core and, between core calls, by the stream handles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "platform/base/shared_bytes.h"
#include "platform/net/detail/receive_buffer.h"

namespace vorel::net::detail {

// Send chunks are reserved at least this large, so that small writes share one allocation.
constexpr size_t kSendChunk = 64 * 1024;

struct StreamState {
  // A driver may keep its own per-stream state in a derived type (see ConnectionEvents).
  virtual ~StreamState() = default;

  int64_t id = -1;
  bool bidi = true;
  bool local = true;  // opened by this side

  // Send half. Bytes stay at stable addresses until acknowledged (the QUIC library does not
  // copy them, and resends from them). A chunk is ours (small writes share it) or a writer's
  // own bytes, held until acknowledged.
  bool has_send = true;
  std::deque<SharedBytes> chunks;
  uint64_t chunks_base = 0;  // stream offset of chunks.front()[0]
  uint64_t written = 0;      // bytes appended by the application
  uint64_t sent = 0;         // bytes handed to the QUIC library
  uint64_t acked = 0;        // contiguous prefix acknowledged by the peer
  bool fin_queued = false;
  bool fin_sent = false;
  bool send_reset = false;            // reset by us
  bool send_done = false;             // closed by the library (all acknowledged, or reset)
  bool blocked = false;               // flow control: skip until extended
  std::optional<uint64_t> stop_code;  // the peer asked us to stop, with this code
  // The peer asked us to stop. ngtcp2 0.12 reports a STOP_SENDING only as a refused write
  // (its code arrives when the stream closes), so this can be known before `stop_code`.
  bool peer_stopped = false;
  int32_t priority = 0;

  // Receive half. Buffered bytes are bounded by the window we advertise.
  bool has_recv = true;
  ReceiveBuffer received;
  bool fin_received = false;
  std::optional<uint64_t> reset_code;  // the peer reset the stream
  bool recv_stopped = false;           // we asked the peer to stop

  bool closed = false;  // the library forgot the stream
  // A stream the peer opened counts against its stream limit until the library forgot it and
  // the application took it: a stream nobody accepts keeps its slot, so a peer cannot queue
  // streams without end.
  bool taken = false;
  bool credit_owed = false;  // forgotten by the library before it was taken
  uint64_t lost_packets = 0;
  uint64_t consumed_unflushed = 0;  // bytes read since a read last flushed (see consume)

  bool has_unsent() const { return !peer_stopped && (sent < written || (fin_queued && !fin_sent)); }
  bool recv_at_end() const { return received.empty() && fin_received; }
  uint64_t send_buffered() const { return written - acked; }
};

// Copies `data` to the end of the send half. Data already handed to the library must not move,
// so a chunk only grows within the capacity reserved when it was made.
void append_to_send(StreamState& stream, std::span<const uint8_t> data);
// Takes `data` over as a chunk of its own, without copying it (small bytes are copied instead).
void adopt_into_send(StreamState& stream, SharedBytes data);
// Lets go of the chunks the peer has acknowledged whole. The last one, when it is ours and of
// the usual size, is kept empty for the next writes: a stream that carries one call after
// another would otherwise allocate and free a chunk per call.
void release_acked(StreamState& stream);

}  // namespace vorel::net::detail
