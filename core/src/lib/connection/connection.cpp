/*
 * Keeps one shared block per connection, holding the connection, a stream pool, two registries and
 * the admission state, and forwards the handle's calls to it. Streams reach callers by two routes.
 * Leased pairs come from the pool, which opens them through the factory here and has a predicate
 * that turns down a pair whose peer is done. The open and accept calls go straight to the
 * connection and move the halves out to the caller. Coroutines copy the shared block or the
 * connection into their frame before they wait, so the handle may go away in the meantime.
 */
#include "core/src/lib/connection/connection.h"

#include "core/src/lib/connection/connection_pool.h"
#include "core/src/tunnel_state/local_services.h"
#include "core/src/tunnel_state/tunnel_registry.h"

namespace vorel::connection {
namespace {

// The pool's factory: a fresh bidirectional stream with both halves wrapped.
pool::StreamFactory<SharedStreamPair> stream_factory(net::Connection connection) {
  return [connection]() -> runtime::Task<Result<SharedStreamPair>> {
    // The call is made on a temporary copy, which lives until the end of the full expression and
    // so across the wait. The capture itself belongs to the lambda object and not to the
    // coroutine's frame, so the factory must still exist when the body reads it.
    auto opened = co_await net::Connection(connection).open_bi();
    if (!opened) co_return fail(opened.error());
    SharedStreamPair pair;
    pair.send = std::make_shared<stream::CoreSendStream>(std::move(opened->first));
    pair.recv = std::make_shared<stream::CoreRecvStream>(std::move(opened->second));
    co_return pair;
  };
}

}  // namespace

struct RpcConnection::Shared {
  // In both initializers `connection` names the parameter, so the member and the pool's factory
  // each hold a handle of their own.
  Shared(net::Connection connection, const pool::PoolConfig& config)
      : connection(connection),
        pool(config, stream_factory(connection),
             // A peer that ended its side after a call (finishing each stream) left nothing
             // for the next one.
             [](const SharedStreamPair& pair) { return !pair.recv->peer_done(); }) {}

  const net::Connection connection;
  const ConnectionStreamPool pool;
  tunnel_state::TunnelRegistry tunnels;
  tunnel_state::LocalTargetRegistry local_targets;
  tunnel_state::AdmissionState admission;
};

RpcConnection::RpcConnection(net::Connection connection)
    : RpcConnection(with_pool_config(std::move(connection), pool::PoolConfig{})) {}

RpcConnection RpcConnection::with_pool_config(net::Connection connection,
                                              const pool::PoolConfig& config) {
  return RpcConnection(std::make_shared<Shared>(std::move(connection), config));
}

const net::Connection& RpcConnection::connection() const { return shared_->connection; }

// The reference points into the shared block: it is valid only while some copy of this handle, or
// a call that holds the block, is alive. The same goes for the other accessors that return
// references.
tunnel_state::TunnelRegistry& RpcConnection::tunnels() const { return shared_->tunnels; }

tunnel_state::LocalTargetRegistry& RpcConnection::local_targets() const {
  return shared_->local_targets;
}

tunnel_state::AdmissionState& RpcConnection::admission() const { return shared_->admission; }

Result<tunnel_state::TunnelTicket> RpcConnection::authorize_tunnel(
    std::vector<tunnel_state::TunnelTarget> targets, std::chrono::seconds ttl) const {
  return shared_->tunnels.authorize(std::move(targets), ttl);
}

runtime::Task<AcquireStreamResult> RpcConnection::acquire_stream(pool::PoolKey key) const {
  // Keeps the pool alive for the whole wait, even if the last handle is dropped before a stream
  // comes free.
  auto shared = shared_;
  co_return co_await shared->pool.acquire(std::move(key));
}

std::optional<StreamLease> RpcConnection::try_acquire_idle_stream(const pool::PoolKey& key) const {
  return shared_->pool.try_acquire(key);
}

std::shared_ptr<StreamWaiter> RpcConnection::wait_for_stream(
    const pool::PoolKey& key, std::function<void(StreamWake)> wake) const {
  // The pool wakes with its own template type, while callers of connection.h see only the
  // forward-declared StreamWake. The adapter moves the one into the other, so whatever the wake
  // carries passes to the callback.
  return shared_->pool.wait_parked(key, [wake = std::move(wake)](pool::ParkedWake<SharedStreamPair> woken) {
    wake(StreamWake{std::move(woken)});
  });
}

runtime::Task<Result<CoreStreamPair>> RpcConnection::open_bi() const {
  // A copy in the coroutine's frame: the wait below neither refers to this handle nor depends on
  // the shared block surviving. The other waiting open and accept calls do the same.
  net::Connection connection = shared_->connection;
  auto opened = co_await connection.open_bi();
  if (!opened) co_return fail(opened.error());
  co_return CoreStreamPair{stream::CoreSendStream(std::move(opened->first)),
                           stream::CoreRecvStream(std::move(opened->second))};
}

runtime::Task<Result<stream::CoreSendStream>> RpcConnection::open_uni() const {
  net::Connection connection = shared_->connection;
  auto opened = co_await connection.open_uni();
  if (!opened) co_return fail(opened.error());
  co_return stream::CoreSendStream(std::move(*opened));
}

runtime::Task<Result<CoreStreamPair>> RpcConnection::accept_bi() const {
  net::Connection connection = shared_->connection;
  auto accepted = co_await connection.accept_bi();
  if (!accepted) co_return fail(accepted.error());
  co_return CoreStreamPair{stream::CoreSendStream(std::move(accepted->first)),
                           stream::CoreRecvStream(std::move(accepted->second))};
}

namespace {

// Wraps the halves while keeping three outcomes apart: nullopt means the attempt would have
// waited, an optional holding an error means the connection refused, and an optional holding a
// pair is a stream. The outer test has to come first, since the error can be read only from an
// attempt that was made.
std::optional<Result<CoreStreamPair>> core_pair(
    std::optional<Result<std::pair<net::SendStream, net::RecvStream>>> attempt) {
  if (!attempt) return std::nullopt;
  if (!*attempt) return fail(attempt->error());
  return CoreStreamPair{stream::CoreSendStream(std::move((*attempt)->first)),
                        stream::CoreRecvStream(std::move((*attempt)->second))};
}

}  // namespace

std::optional<Result<CoreStreamPair>> RpcConnection::try_open_bi() const {
  return core_pair(net::Connection(shared_->connection).try_open_bi());
}

std::optional<Result<CoreStreamPair>> RpcConnection::try_accept_bi() const {
  return core_pair(net::Connection(shared_->connection).try_accept_bi());
}

std::function<void()> RpcConnection::when_incoming(std::function<void()> on_change) const {
  return net::Connection(shared_->connection).when_incoming(std::move(on_change));
}

runtime::Task<Result<stream::CoreRecvStream>> RpcConnection::accept_uni() const {
  net::Connection connection = shared_->connection;
  auto accepted = co_await connection.accept_uni();
  if (!accepted) co_return fail(accepted.error());
  co_return stream::CoreRecvStream(std::move(*accepted));
}

}  // namespace vorel::connection
