// The core's connection object: a shared handle to one QUIC connection together with what the
// RPC layers keep per connection (the stream pool, the tunnel registry, and the local services
// and admission state of relay requests). Copies share all of it; the QUIC connection closes when
// the last holder of it goes (pooled streams hold it too).
//
// The pool lends `SharedStreamPair`s: both halves of one bidirectional stream, opened on demand.
// Callers that lease streams include core/src/lib/connection/connection_pool.h for the lease type.
// Coroutines read the handle when they first run: the object they are called on must live until
// then (copy the handle into the awaiting coroutine's frame).
// Thread safety: any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/src/lib/stream/stream.h"
#include "core/src/pool/acquire_error.h"
#include "core/src/pool/pool_key.h"
#include "core/src/tunnel_state/tunnel_target.h"
#include "platform/base/error.h"
#include "platform/net/connection.h"
#include "platform/runtime/task.h"

namespace vorel::pool {
template <typename Stream>
class StreamHandle;
template <typename Stream>
class ParkedWaiter;
}  // namespace vorel::pool

namespace vorel::tunnel_state {
class TunnelRegistry;
class LocalTargetRegistry;
class AdmissionState;
}  // namespace vorel::tunnel_state

namespace vorel::connection {

// One pooled bidirectional stream: its two halves, each shared with whoever holds it.
struct SharedStreamPair {
  std::shared_ptr<stream::CoreSendStream> send;
  std::shared_ptr<stream::CoreRecvStream> recv;
};

using StreamLease = pool::StreamHandle<SharedStreamPair>;
using AcquireStreamResult = std::expected<StreamLease, pool::AcquireError>;
// What a waiter for a pooled stream without a task is woken with (connection_pool.h).
struct StreamWake;
using StreamWaiter = pool::ParkedWaiter<SharedStreamPair>;

// A bidirectional stream as the core's two halves.
struct CoreStreamPair {
  stream::CoreSendStream send;
  stream::CoreRecvStream recv;
};

class RpcConnection {
 public:
  // Wraps a freshly established connection with a pool of the default limits (8 shared
  // streams, 1 per session, 5 s to acquire).
  explicit RpcConnection(net::Connection connection);
  static RpcConnection with_pool_config(net::Connection connection, const pool::PoolConfig& config);

  const net::Connection& connection() const;
  tunnel_state::TunnelRegistry& tunnels() const;
  tunnel_state::LocalTargetRegistry& local_targets() const;
  tunnel_state::AdmissionState& admission() const;

  // Grants a one-time ticket to tunnel to `targets`; see `TunnelRegistry::authorize`.
  [[nodiscard]] Result<tunnel_state::TunnelTicket> authorize_tunnel(
      std::vector<tunnel_state::TunnelTarget> targets, std::chrono::seconds ttl) const;

  // Leases a pooled stream of `key`. Errors: POOL_FULL once the acquire time-out ran out,
  // STREAM_OPEN_FAILED when the stream could not be opened. Cancellation: total.
  runtime::Task<AcquireStreamResult> acquire_stream(pool::PoolKey key) const;
  // Leases an idle pooled stream of `key` without opening or waiting; nullopt when none is idle.
  std::optional<StreamLease> try_acquire_idle_stream(const pool::PoolKey& key) const;
  // Waits for a pooled stream of `key` without a task when acquire_stream would wait (see
  // BasicStreamPool::wait_parked); nullptr, with nothing queued, when it would not.
  std::shared_ptr<StreamWaiter> wait_for_stream(const pool::PoolKey& key,
                                                std::function<void(StreamWake)> wake) const;

  // Opens a bidirectional stream, waiting while the peer's stream limit is reached.
  // Errors: the connection's close error. Cancellation: total.
  runtime::Task<Result<CoreStreamPair>> open_bi() const;
  runtime::Task<Result<stream::CoreSendStream>> open_uni() const;
  // Waits for the peer to open a stream. Cancellation: total.
  runtime::Task<Result<CoreStreamPair>> accept_bi() const;
  // As open_bi / accept_bi when that needs no wait; nullopt when it would wait.
  std::optional<Result<CoreStreamPair>> try_open_bi() const;
  std::optional<Result<CoreStreamPair>> try_accept_bi() const;
  // See net::Connection::when_incoming.
  std::function<void()> when_incoming(std::function<void()> on_change) const;
  runtime::Task<Result<stream::CoreRecvStream>> accept_uni() const;

 private:
  struct Shared;
  explicit RpcConnection(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace vorel::connection
