// Driver side: the ConnectionDriver of one connection: the real clock, the endpoint's transmit
// batch and a steady_timer around the connection's core, and the waiting tasks woken by its events.
// Every function here runs with the endpoint mutex held.
#include <asio/post.hpp>
#include <chrono>

#include "platform/net/detail/datagram_sink.h"
#include "platform/net/detail/driver_state.h"

namespace vorel::net::detail {
namespace {

// The endpoint's transmit batch, as the sink of one connection's datagrams.
class TransmitBatchSink final : public DatagramSink {
 public:
  TransmitBatchSink(EndpointDriver& endpoint, const SocketAddr& to, int via_fd)
      : endpoint_(endpoint), to_(to), via_fd_(via_fd) {}
  std::span<uint8_t> buffer() override { return {endpoint_.tx_slot(), endpoint_.tx_slot_size}; }
  void commit(size_t length) override { endpoint_.commit_tx(length, to_, via_fd_); }

 private:
  EndpointDriver& endpoint_;
  const SocketAddr& to_;
  const int via_fd_;
};

}  // namespace

Timestamp now_ts() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

Error closed_stream() { return Error::closed("closed stream"); }

ConnectionDriver::ConnectionDriver(std::shared_ptr<EndpointDriver> ep, bool is_server)
    : endpoint(std::move(ep)), server(is_server) {
  timer.emplace(endpoint->strand);
}

ConnectionDriver::~ConnectionDriver() = default;

ConnectionSetup ConnectionDriver::setup_for(const SocketAddr& remote) const {
  ConnectionSetup setup{endpoint->credentials, endpoint->transport, endpoint->reset_secret,
                        endpoint->local, remote};
  // Relay-only connections send packets as large as a relay carries. Any other relayed one
  // may move to a direct path, where packets must fit the path MTU, so it sizes them as a
  // direct one does: the QUIC library fixes a connection's largest packet when it starts.
  if (is_relay_route(remote) && !endpoint->ip_transport &&
      setup.transport.initial_mtu < kRelayUdpPayload) {
    setup.transport.initial_mtu = uint16_t(kRelayUdpPayload);
  }
  // A connection within this host whose packet size is left to the stack sends loopback's.
  if (setup.transport.initial_mtu <= kDefaultUdpPayload && !is_relay_route(remote) &&
      endpoint->is_this_host(remote)) {
    setup.transport.initial_mtu = uint16_t(kLoopbackUdpPayload);
  }
  return setup;
}

Status ConnectionDriver::init_client(const SocketAddr& remote, const EndpointId& expected,
                                     const std::vector<uint8_t>& alpn) {
  auto made = ConnectionCore::dial(setup_for(remote), expected, alpn, *this, now_ts());
  if (!made) return fail(made.error());
  core = std::move(*made);
  return {};
}

Status ConnectionDriver::init_server(const SocketAddr& remote, std::span<const uint8_t> initial,
                                     const std::optional<ValidatedAddress>& validated) {
  auto made = ConnectionCore::accept(setup_for(remote), endpoint->alpns, initial, validated, *this,
                                     now_ts());
  if (!made) return fail(made.error());
  core = std::move(*made);
  return {};
}

void ConnectionDriver::handle_packet(std::span<const uint8_t> datagram) {
  core->receive(datagram, now_ts());
}

void ConnectionDriver::after_receive() {
  const Timestamp now = now_ts();
  if (core->after_receive(now)) {
    flush(now);
  } else {
    arm_timer(now);
  }
}

void ConnectionDriver::flush() { flush(now_ts()); }

void ConnectionDriver::flush(Timestamp now) {
  if (retired) return;
  TransmitBatchSink sink(*endpoint, send_address(), send_fd());
  const bool more = core->write(sink, now);
  endpoint->send_batch();
  if (more) post_flush();
  arm_timer(now);
}

// After a full burst the rest follows in a posted flush, so that received packets and other
// connections get their turn in between.
void ConnectionDriver::post_flush() {
  if (flush_posted) return;
  flush_posted = true;
  asio::post(endpoint->strand, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->endpoint->mu);
    self->flush_posted = false;
    self->flush();
  });
}

void ConnectionDriver::close_application(uint64_t code, std::span<const uint8_t> reason,
                                         CloseKind kind) {
  if (core->is_closed()) return;
  const Timestamp now = now_ts();
  core->close(code, reason, kind, now);
  flush(now);
}

void ConnectionDriver::handle_timer() {
  armed_expiry = kNever;  // no wait pending now
  const Timestamp now = now_ts();
  if (core->handle_expiry(now)) {
    flush(now);
  } else {
    arm_timer(now);
  }
}

// Re-arming a timer costs a system call (and a cancelled wait), and the core's deadline moves
// with nearly every packet, mostly later. So a pending wait is kept when it fires no later than
// the new deadline: it then fires early, finds nothing due and waits again for the current one.
void ConnectionDriver::arm_timer(Timestamp now) {
  if (retired) return;
  arm_wait(*timer, armed_expiry, core->deadline(now), &ConnectionDriver::handle_timer);
}

void ConnectionDriver::arm_wait(asio::steady_timer& waiting, Timestamp& armed, Timestamp due,
                                void (ConnectionDriver::*handler)()) {
  if (due >= armed) return;
  armed = due;
  waiting.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due)));
  waiting.async_wait([weak = weak_from_this(), handler](std::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->endpoint->mu);
    ((*self).*handler)();
  });
}

void ConnectionDriver::retire() {
  if (retired) return;
  auto self = shared_from_this();  // forget() drops the endpoint's references
  retired = true;
  timer->cancel();
  close_spares();
  if (upgrade) {
    upgrade_timer->cancel();
    auto it = endpoint->by_path_tag.find(upgrade->tag());
    if (it != endpoint->by_path_tag.end() && it->second.lock().get() == this) {
      endpoint->by_path_tag.erase(it);
    }
  }
  endpoint->forget(this);
}

void ConnectionDriver::wake_everyone() {
  state_waiters.wake_all();
  streams_waiters.wake_all();
  datagram_waiters.wake_all();
  core->for_each_stream([](StreamState& stream) {
    waitable(stream).send_waiters.wake_all();
    waitable(stream).recv_waiters.wake_all();
  });
}

std::shared_ptr<StreamState> ConnectionDriver::make_stream() {
  return std::make_shared<WaitableStream>();
}

void ConnectionDriver::cid_added(std::string_view cid) {
  std::string key(cid);
  endpoint->by_cid[key] = shared_from_this();
  cids.push_back(std::move(key));
}

void ConnectionDriver::cid_retired(std::string_view cid) {
  std::string key(cid);
  endpoint->by_cid.erase(key);
  std::erase(cids, key);
}

void ConnectionDriver::handshake_completed() {
  counted_open = true;
  ++endpoint->counters.conns_opened;
  endpoint->learn_address(core->remote_id(), core->remote());
  state_waiters.wake_all();
  if (server) endpoint->publish_incoming(shared_from_this());
  if (is_relay_route(core->remote()) && endpoint->ip_transport) {
    // Outside the library's callback, from which nothing may be sent.
    asio::post(endpoint->strand, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->endpoint->mu);
      self->start_upgrade();
    });
  }
}

void ConnectionDriver::send_side_changed(StreamState& stream) {
  waitable(stream).send_waiters.wake_all();
}

void ConnectionDriver::receive_side_changed(StreamState& stream) {
  waitable(stream).recv_waiters.wake_all();
}

void ConnectionDriver::streams_changed() { streams_waiters.wake_all(); }

void ConnectionDriver::datagram_arrived() { datagram_waiters.wake_all(); }

void ConnectionDriver::closed() {
  if (counted_open && !counted_closed) {
    counted_closed = true;
    ++endpoint->counters.conns_closed;
  }
  wake_everyone();
}

void ConnectionDriver::gone() { retire(); }

}  // namespace vorel::net::detail
