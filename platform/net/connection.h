// A QUIC connection to a peer endpoint and the two halves of its streams.
//
// `Connection`, `SendStream` and `RecvStream` are cheap shared handles: copies share one object.
// Dropping the last handle of a connection closes it (code 0, empty reason); dropping the last
// handle of a send half finishes it; of a receive half that has not reached its end, stops it
// with code 0. Stream handles keep their connection (and its endpoint) alive.
//
// Each asynchronous operation is bounded by the connection's life: idle time-out, a close by
// either side or the endpoint closing wakes every waiter with the close error.
// Thread safety: any thread; operations of one stream half are not serialised here (callers
// that share a half between tasks serialise them, as the core's stream wrappers do).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/base/byte_block.h"
#include "platform/base/error.h"
#include "platform/base/shared_bytes.h"
#include "platform/net/close_cause.h"
#include "platform/net/identity.h"
#include "platform/net/path_stats.h"
#include "platform/net/socket_addr.h"
#include "platform/runtime/task.h"

namespace vorel::net {

namespace detail {
struct ConnectionDriver;
struct StreamState;
struct ConnRef;
struct HandleFactory;
struct SendRef;
struct RecvRef;
}  // namespace detail

class SendStream {
 public:
  int64_t id() const;
  // Copies `data` into the stream, waiting while the stream's send buffer is full (the peer's
  // window is the pace). Errors: kClosed ("sending stopped by peer: error N", the connection's
  // close text, "closed stream" after finish/reset).
  // Cancellation: partial (a prefix may have been queued; the stream stays usable).
  runtime::Task<Status> write_all(std::span<const uint8_t> data);
  // As write_all, taking the bytes over: they join the send buffer without a copy once it has
  // room for them whole (it waits until then, rather than queueing a prefix). Bytes larger than
  // the buffer join it once it is empty, and are then all it holds: they take no more memory
  // there than they already do. Held bytes (see SharedBytes) are kept until acknowledged.
  runtime::Task<Status> write_owned(SharedBytes data);
  // As write_all when every byte fits the send buffer now; nullopt (nothing written) otherwise.
  // With `then_finish` the stream is also finished, in the same packets.
  std::optional<Status> try_write_all(std::span<const uint8_t> data, bool then_finish = false);
  // As try_write_all for the bytes of `parts` one after the other, all or none.
  std::optional<Status> try_write_all(std::initializer_list<std::span<const uint8_t>> parts,
                                      bool then_finish = false);
  // `head`, then `body` taken over as write_owned would, then `tail`, all or none: written when
  // they fit the send buffer now, or when `body` is held and ends the stream, the buffer is
  // empty and the copied parts fit it (`body` is then moved from); nullopt (nothing taken)
  // otherwise.
  std::optional<Status> try_write_all(std::span<const uint8_t> head, SharedBytes& body,
                                      std::span<const uint8_t> tail, bool then_finish);
  // Queues the end of the stream. Errors: kClosed "closed stream" when finished or reset before.
  Status finish();
  // Abandons the stream with `code` (< 2^62).
  Status reset(uint64_t code);
  // Completes with the peer's stop code, or nullopt when every byte was acknowledged (or the
  // stream was reset by us) without a stop. Errors: the connection's close text.
  // Cancellation: total.
  runtime::Task<Result<std::optional<uint64_t>>> stopped();
  // Higher goes first when several streams have data to send. Errors: kClosed once finished
  // and fully acknowledged, or reset.
  Status set_priority(int32_t priority);
  Result<int32_t> priority() const;

 private:
  friend struct detail::HandleFactory;
  friend class Connection;
  explicit SendStream(std::shared_ptr<detail::SendRef> ref) : ref_(std::move(ref)) {}
  std::shared_ptr<detail::SendRef> ref_;
};

class RecvStream {
 public:
  int64_t id() const;
  // Up to `max_len` bytes in stream order; nullopt at the end of the stream. Consumed bytes
  // reopen the peer's window. Errors: kClosed ("stream reset by peer: error N", the
  // connection's close text, "closed stream" after stop). Cancellation: total.
  runtime::Task<Result<std::optional<std::vector<uint8_t>>>> read(size_t max_len);
  // Everything up to the end of the stream, at most `limit` bytes; more gives "the stream was
  // too long". Cancellation: partial (bytes read so far are lost).
  runtime::Task<Result<std::vector<uint8_t>>> read_to_end(size_t limit);
  // Fills `buf` from bytes already received and returns true; false (nothing taken) when
  // fewer are buffered, or the stream cannot be read.
  bool try_read_exact(std::span<uint8_t> buf);
  // As try_read_exact for the bytes `offset` bytes in, leaving everything in place.
  bool try_peek(size_t offset, std::span<uint8_t> buf) const;
  // Takes the next received bytes as the block they were received into, without a copy, when
  // that block is full, holds at most `max` bytes and none of it was read yet; an empty block
  // otherwise.
  ByteBlock try_take_block(size_t max);
  // Bytes received and not yet read.
  size_t buffered() const;
  // The smaller of the stream's and the connection's receive windows: the most bytes the peer
  // may send ahead of our reads.
  uint64_t flow_window() const;
  // Waits until more than `n` bytes are buffered (true), or no more can come: the stream
  // ended, was reset or stopped, or the connection closed (false). Takes nothing.
  // Cancellation: total.
  runtime::Task<bool> wait_beyond(size_t n);
  // As wait_beyond for callers that are not coroutines: `on_change` runs once, on a runtime
  // thread (never inline), when more than `n` bytes are buffered or no more can come.
  void when_beyond(size_t n, std::function<void()> on_change);
  // Asks the peer to stop sending with `code` (< 2^62). Errors: "closed stream" when the stream
  // was stopped before or has ended.
  Status stop(uint64_t code);
  // True once the peer can send nothing more on this stream (it finished or reset its side,
  // or the connection is gone). Never waits.
  bool peer_done() const;

 private:
  friend struct detail::HandleFactory;
  friend class Connection;
  explicit RecvStream(std::shared_ptr<detail::RecvRef> ref) : ref_(std::move(ref)) {}
  std::shared_ptr<detail::RecvRef> ref_;
};

class Connection {
 public:
  // Opens a stream, waiting while the peer's concurrent-stream limit is reached.
  // Cancellation: total.
  runtime::Task<Result<std::pair<SendStream, RecvStream>>> open_bi();
  runtime::Task<Result<SendStream>> open_uni();
  // Waits for the peer to open a stream. Cancellation: total.
  runtime::Task<Result<std::pair<SendStream, RecvStream>>> accept_bi();
  runtime::Task<Result<RecvStream>> accept_uni();
  // As open_bi / accept_bi when that needs no wait; nullopt when it would wait.
  std::optional<Result<std::pair<SendStream, RecvStream>>> try_open_bi();
  std::optional<Result<std::pair<SendStream, RecvStream>>> try_accept_bi();
  // For callers of try_accept_bi that are not coroutines: `on_change` runs once, on a runtime
  // thread (never inline), when the peer may have opened a stream or the connection closed.
  // The returned function withdraws it, for a caller that stopped waiting.
  std::function<void()> when_incoming(std::function<void()> on_change);

  // Queues an unreliable datagram. Errors: datagrams unsupported or disabled by the peer,
  // too large for the path, connection lost.
  Status send_datagram(std::span<const uint8_t> data);
  // The next received datagram. Errors: the connection's close text. Cancellation: total.
  runtime::Task<Result<std::vector<uint8_t>>> read_datagram();
  // The largest datagram the peer and path accept now; nullopt when unsupported.
  std::optional<size_t> max_datagram_size() const;
  size_t datagram_send_buffer_space() const;

  // Keeps this connection alive with a PING after `interval` of quiet (the endpoint's setting
  // applies until then), so that a vanished peer shows up as an idle time-out.
  void set_keep_alive(std::chrono::milliseconds interval);
  // Closes at once with an application `code` (< 2^62) and `reason`; idempotent.
  Status close(uint64_t code, std::span<const uint8_t> reason);
  // Completes with the cause once the connection is closed. Cancellation: total.
  runtime::Task<CloseCause> closed();
  // The cause, once closed.
  std::optional<CloseCause> close_reason() const;

  const EndpointId& remote_id() const;
  const std::vector<uint8_t>& alpn() const;
  std::optional<SocketAddr> remote_address() const;
  // The relay the path goes through; nullopt on a direct path.
  std::optional<std::string> relay_url() const;
  PathStats stats() const;
  // Identifies the connection (equal for handles of the same connection).
  const void* key() const;

 private:
  friend struct detail::HandleFactory;
  friend class Endpoint;
  explicit Connection(std::shared_ptr<detail::ConnRef> ref) : ref_(std::move(ref)) {}
  std::shared_ptr<detail::ConnRef> ref_;
};

// Observes a connection without keeping it open: observers (monitors, admission hooks) must
// not decide a connection's life, so dropping every `Connection` still closes it.
class WeakConnection {
 public:
  WeakConnection() = default;
  // True while the connection exists and has not closed.
  bool is_alive() const;
  // The path statistics while the connection's state exists, also after it closed.
  std::optional<PathStats> stats() const;
  // The peer address of the selected path; nullopt when none (or the state is gone).
  std::optional<SocketAddr> remote_address() const;
  // The relay the path goes through; nullopt on a direct path (or when the state is gone).
  std::optional<std::string> relay_url() const;
  // Completes with the final statistics once the connection has closed; nullopt when its
  // state was already gone when this was called. The state (not the connection) is held from
  // the call on.
  // Cancellation: total.
  runtime::Task<std::optional<PathStats>> closed() const;

 private:
  friend struct detail::HandleFactory;
  explicit WeakConnection(std::weak_ptr<detail::ConnectionDriver> state)
      : state_(std::move(state)) {}
  std::weak_ptr<detail::ConnectionDriver> state_;
};

}  // namespace vorel::net
