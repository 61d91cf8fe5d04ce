#include "core/src/reactor/connection_loop.h"

#include "core/src/framing/frame.h"
#include "core/src/reactor/stream_dispatcher.h"
#include "core/src/tunnel/tunnel_handoff.h"
#include "platform/base/log.h"
#include "platform/net/identity.h"
#include "platform/runtime/spawn.h"
#include "platform/runtime/time.h"

namespace vorel::reactor {
namespace {

using runtime::Task;

// How long a new stream may take to bring its first frame.
constexpr std::chrono::seconds kFirstFrameTimeout{10};

class RecvStreamReader final : public CallStreamReader {
 public:
  explicit RecvStreamReader(stream::CoreRecvStream stream) : stream_(std::move(stream)) {}
  Task<Result<WireFrame>> read_frame(uint32_t cap) override {
    auto frame = co_await stream_.read_one_frame_capped(cap);
    if (!frame) co_return fail(frame.error());
    WireFrame wire;
    wire.payload = std::move(frame->first);
    wire.flags = frame->second;
    co_return wire;
  }

 private:
  stream::CoreRecvStream stream_;
};

class SendStreamWriter final : public CallStreamWriter {
 public:
  explicit SendStreamWriter(stream::CoreSendStream stream) : stream_(std::move(stream)) {}
  Task<Status> write_all(std::span<const uint8_t> bytes) override {
    co_return co_await stream_.write_all(bytes);
  }
  std::optional<Status> try_write_all(std::span<const uint8_t> bytes) override {
    return stream_.try_write_all(bytes);
  }
  Status reset(uint64_t code) override { return stream_.reset(code); }

 private:
  stream::CoreSendStream stream_;
};

ConnectionClosedEvent closed_event(const std::string& peer_id, uint64_t connection_id,
                                   const net::CloseCause& cause) {
  ConnectionClosedEvent event;
  event.peer_id = peer_id;
  event.connection_id = connection_id;
  event.close_kind = cause.debug_text();
  if (auto code = cause.application_code()) {
    event.close_code = *code;
    event.close_reason = cause.reason;
  } else {
    const std::string text = cause.display();
    event.close_reason.assign(text.begin(), text.end());
  }
  return event;
}

// A stream's first frame decides what the stream is. It is read in the stream's own task, so
// that a stream whose first frame is slow holds up no other stream of the connection, and for
// a bounded time, so that a stream that never sends one does not stay open for ever.
Task<void> open_stream(connection::CoreStreamPair stream, StreamContext context) {
  auto first = co_await runtime::with_timeout(kFirstFrameTimeout,
                                              stream.recv.read_one_frame_capped(kHeaderFrameCap));
  if (!first || !*first) {
    const std::string why = first ? first->error().display()
                                  : "no first frame within " +
                                        std::to_string(kFirstFrameTimeout.count()) + " s";
    log::debug("accept_vorel_bi: first-frame read error, dropping stream: " + why,
               {.peer = context.peer_id, .connection = context.connection_id});
    co_return;
  }
  auto& [payload, flags] = **first;
  if (flags & framing::FLAG_TUNNEL) {
    spawn_tunnel_stream(std::move(payload), std::move(stream.send), std::move(stream.recv),
                        context.peer_id, *context.connection);
    co_return;
  }
  // Give the first frame back so the stream reads as if nothing had been taken.
  co_await stream.recv.set_pending(framing::wire_bytes(payload, flags));
  // Named before the co_await (see task.h).
  auto reader = std::make_shared<RecvStreamReader>(std::move(stream.recv));
  auto writer = std::make_shared<SendStreamWriter>(std::move(stream.send));
  co_await dispatch_stream(std::move(context), std::move(reader), std::move(writer));
}

}  // namespace

Task<void> connection_loop(connection::RpcConnection connection, EventSender events,
                           std::shared_ptr<const FrameCapPolicy> policy) {
  const std::string peer_id = net::to_hex(connection.connection().remote_id());
  const uint64_t connection_id = next_connection_id();
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream) break;
    StreamContext context{peer_id, connection_id,
                          std::make_shared<connection::RpcConnection>(connection), events, policy};
    runtime::spawn(open_stream(std::move(*stream), std::move(context)));
  }
  net::Connection quic = connection.connection();
  const net::CloseCause cause = co_await quic.closed();
  ReactorEvent event = closed_event(peer_id, connection_id, cause);
  co_await events.send(std::move(event));  // dropped when nobody reads events any more
}

Task<void> accept_loop(node::CoreNode node, EventSender events,
                       runtime::Sender<NonRpcConnection> non_rpc,
                       std::shared_ptr<const FrameCapPolicy> policy) {
  const std::string rpc_alpn = kRpcAlpn;
  for (;;) {
    auto incoming = co_await node.accept_vorel();
    if (!incoming) {
      // The queue never reopens: report it once (if anyone still listens) and stop.
      if (!events.is_closed()) log::warn("reactor accept error: " + incoming.error().display());
      co_return;
    }
    if (std::equal(incoming->alpn.begin(), incoming->alpn.end(), rpc_alpn.begin(), rpc_alpn.end())) {
      runtime::spawn(connection_loop(std::move(incoming->connection), events, policy));
      continue;
    }
    auto connection = std::make_shared<connection::RpcConnection>(std::move(incoming->connection));
    auto offered = non_rpc.try_send(NonRpcConnection{std::move(incoming->alpn), connection});
    if (!offered) {
      log::debug(offered.error() == runtime::TrySendError::kClosed
                     ? "non-rpc vorel connection dropped: no receiver"
                     : "non-rpc vorel connection dropped: channel full");
    }
  }
}

}  // namespace vorel::reactor
