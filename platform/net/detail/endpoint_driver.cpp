// Driver side: the EndpointDriver, the endpoint's shared state: routing received datagrams to
// connections (and accepting new ones), the transmit batch, the address book and closing.
// Functions marked "mu held" in driver_state.h run with the endpoint mutex held.
#include <netinet/udp.h>
#include <sodium.h>
#include <sys/socket.h>

#include <asio/post.hpp>
#include <cstring>

#include "platform/base/log.h"
#include "platform/net/detail/driver_state.h"
#include "platform/runtime/spawn.h"

namespace vorel::net::detail {
namespace {

constexpr size_t kTxBatch = 64;
constexpr size_t kMaxGsoSegments = 64;  // the kernel's limit of datagrams per GSO send
constexpr size_t kMaxGsoBytes = 64000;  // within one IP datagram
// Connections accepted by the network but not yet taken by accept(): handshaking ones included.
constexpr size_t kMaxPendingIncoming = 256;
// Handshakes under way beyond which a new client must first prove its address with a Retry
// round trip: spoofed Initials then cost no state at all.
constexpr size_t kRetryThreshold = 64;
// Handshakes under way from one IP address. An unproven client beyond it gets a Retry (its
// address may be forged to lock a victim out); a proven one is dropped and sends again later.
constexpr size_t kMaxHandshakesPerAddress = 64;

struct PendingHandshakes {
  size_t total = 0;
  size_t from_address = 0;
};

}  // namespace

EndpointDriver::EndpointDriver(asio::any_io_executor executor, asio::ip::udp::socket udp)
    : strand(std::move(executor)), socket(std::move(udp)) {
  randombytes_buf(reset_secret.data(), reset_secret.size());
  randombytes_buf(token_secret.data(), token_secret.size());
  fd = socket.native_handle();
  size_tx_slots(kLoopbackUdpPayload);
  tx_dest.resize(kTxBatch);
  tx_len.resize(kTxBatch);
  tx_fd.resize(kTxBatch);
}

void EndpointDriver::size_tx_slots(size_t max_payload) {
  tx_slot_size = std::max(max_payload, kMaxUdpPayload);
  // Left uninitialised: the pages of slots that never carry a large packet are never touched.
  tx_storage.reset(new uint8_t[kTxBatch * tx_slot_size]);
}

uint8_t* EndpointDriver::tx_slot() {
  if (tx_count == kTxBatch) send_batch();
  return tx_buffer(tx_count);
}

void EndpointDriver::commit_tx(size_t length, const SocketAddr& dest, int via_fd) {
  if (is_relay_route(dest)) {
    // The slot's bytes go to the relay's queue; the slot stays free for the next packet.
    const RelayRoute* via = routes.find(dest);
    if (via == nullptr || !relays->send(via->relay_url, via->peer, {tx_buffer(tx_count), length})) {
      ++counters.recv_dropped;
    }
    return;
  }
  if (!ip_transport) return;  // relay-only: direct paths are never used
  tx_len[tx_count] = length;
  tx_dest[tx_count] = dest;
  tx_fd[tx_count] = via_fd;
  ++tx_count;
}

// Runs of packets to one destination, of one size but for a shorter last one, go out as one
// UDP GSO send that the kernel cuts back into datagrams: one trip through the network stack
// per run instead of per packet. Without GSO support each packet is a message of its own.
// Messages leaving from one socket go out in one sendmmsg.
void EndpointDriver::send_batch() {
  if (tx_count == 0) return;
  size_t count = std::exchange(tx_count, 0);
  if (socket_closed) return;
  mmsghdr messages[kTxBatch];
  iovec vecs[kTxBatch];
  alignas(cmsghdr) char controls[kTxBatch][CMSG_SPACE(sizeof(uint16_t))];
  size_t run_packets[kTxBatch];  // packets carried by each message
  SocketAddr mapped[kTxBatch];   // a dual-stack socket's form of IPv4 destinations
  bool message_v6[kTxBatch];     // whether each message goes to an IPv6 peer
  int message_fd[kTxBatch];      // the socket each message leaves from
  size_t message_count = 0;
  for (size_t i = 0; i < count;) {
    size_t end = i + 1;
    size_t bytes = tx_len[i];
    if (gso_enabled) {
      while (end < count && tx_len[end] <= tx_len[i] && tx_dest[end] == tx_dest[i] &&
             tx_fd[end] == tx_fd[i] && end - i < kMaxGsoSegments &&
             bytes + tx_len[end] <= kMaxGsoBytes) {
        bytes += tx_len[end];
        if (tx_len[end++] < tx_len[i]) break;  // a shorter packet ends the run
      }
    }
    for (size_t k = i; k < end; ++k) vecs[k] = {tx_buffer(k), tx_len[k]};
    mmsghdr& message = messages[message_count];
    message = {};
    const SocketAddr* dest = &tx_dest[i];
    message_v6[message_count] = dest->is_v6();
    if (dual_stack && !dest->is_v6()) {
      mapped[message_count] = dest->v4_mapped();
      dest = &mapped[message_count];
    }
    message.msg_hdr.msg_name = const_cast<sockaddr*>(dest->raw());
    message.msg_hdr.msg_namelen = dest->length;
    message.msg_hdr.msg_iov = &vecs[i];
    message.msg_hdr.msg_iovlen = end - i;
    if (end - i > 1) {
      message.msg_hdr.msg_control = controls[message_count];
      message.msg_hdr.msg_controllen = sizeof controls[message_count];
      cmsghdr* header = CMSG_FIRSTHDR(&message.msg_hdr);
      header->cmsg_level = SOL_UDP;
      header->cmsg_type = UDP_SEGMENT;
      header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const uint16_t segment = uint16_t(tx_len[i]);
      std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
    }
    message_fd[message_count] = tx_fd[i];
    run_packets[message_count++] = end - i;
    i = end;
  }
  size_t done = 0;
  while (done < message_count) {
    size_t group_end = done + 1;
    while (group_end < message_count && message_fd[group_end] == message_fd[done]) ++group_end;
    int n = sendmmsg(message_fd[done], messages + done, unsigned(group_end - done), MSG_DONTWAIT);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EIO || errno == EINVAL) && gso_enabled &&
          messages[done].msg_hdr.msg_controllen != 0) {
        // The kernel or device cannot segment: resend the rest one packet per message.
        gso_enabled = false;
        size_t first = 0;
        for (size_t m = 0; m < done; ++m) first += run_packets[m];
        size_t kept = 0;
        for (size_t k = first; k < count; ++k, ++kept) {
          if (kept != k) std::memcpy(tx_buffer(kept), tx_buffer(k), tx_len[k]);
          tx_len[kept] = tx_len[k];
          tx_dest[kept] = tx_dest[k];
          tx_fd[kept] = tx_fd[k];
        }
        tx_count = kept;
        send_batch();
        return;
      }
      // A full socket buffer drops the rest of this socket's: QUIC's loss recovery resends.
      done = group_end;
      continue;
    }
    for (int m = 0; m < n; ++m) {
      const mmsghdr& sent = messages[done + size_t(m)];
      counters.send_packets += run_packets[done + size_t(m)];
      const bool v6 = message_v6[done + size_t(m)];
      for (size_t k = 0; k < sent.msg_hdr.msg_iovlen; ++k) {
        counters.send_bytes += sent.msg_hdr.msg_iov[k].iov_len;
        if (v6) counters.send_bytes_ipv6 += sent.msg_hdr.msg_iov[k].iov_len;
      }
    }
    done += size_t(n);
  }
}

void EndpointDriver::send_raw(std::span<const uint8_t> packet, const SocketAddr& dest) {
  uint8_t* slot = tx_slot();
  std::memcpy(slot, packet.data(), packet.size());
  commit_tx(packet.size(), dest);
  send_batch();
}

// The socket's hop limit is set around the one datagram: every send on the socket happens with
// `mu` held, so none can go out in between.
void EndpointDriver::send_limited(std::span<const uint8_t> packet, const SocketAddr& dest,
                                  uint8_t hops, int via_fd) {
  send_batch();
  if (socket_closed || !ip_transport) return;
  // An IPv4 destination of a dual-stack socket leaves by IPv4, under the IPv4 option.
  const int level = dest.is_v6() ? IPPROTO_IPV6 : IPPROTO_IP;
  const int option = dest.is_v6() ? IPV6_UNICAST_HOPS : IP_TTL;
  const SocketAddr to = dual_stack ? dest.v4_mapped() : dest;
  int saved = 0;
  socklen_t size = sizeof saved;
  if (getsockopt(via_fd, level, option, &saved, &size) != 0) return;
  const int limited = hops;
  if (setsockopt(via_fd, level, option, &limited, sizeof limited) != 0) return;
  if (sendto(via_fd, packet.data(), packet.size(), MSG_DONTWAIT, to.raw(), to.length) > 0) {
    ++counters.send_packets;
    counters.send_bytes += packet.size();
    if (dest.is_v6()) counters.send_bytes_ipv6 += packet.size();
  }
  setsockopt(via_fd, level, option, &saved, sizeof saved);
}

void EndpointDriver::route(const uint8_t* data, size_t length, const SocketAddr& from,
                           std::vector<std::shared_ptr<ConnectionDriver>>& touched, bool relayed,
                           const SpareSocket* spare) {
  ++counters.recv_packets;
  if (!relayed) {
    counters.recv_bytes += length;
    if (from.is_v6()) counters.recv_bytes_ipv6 += length;
  }
  const std::span<const uint8_t> datagram(data, length);
  if (looks_like_stun(datagram)) {
    if (auto tag = path_message_tag(datagram)) {
      // A relayed connection's peer looking for a direct path with us.
      auto it = by_path_tag.find(*tag);
      auto conn = it == by_path_tag.end() ? nullptr : it->second.lock();
      if (conn == nullptr || (spare != nullptr && spare->owner != conn.get())) {
        ++counters.recv_dropped;  // no such connection, or on another one's spare socket
      } else {
        conn->receive_path_message(datagram, relayed ? std::nullopt : std::optional(from), spare);
      }
      return;
    }
    // A relay's answer to a net report probe.
    if (relayed || spare != nullptr || !report_round || !report_round->take(from, datagram)) {
      ++counters.recv_dropped;
    }
    return;
  }
  auto key = destination_cid(datagram);
  if (!key) {
    ++counters.recv_dropped;  // garbage, or a version we do not speak
    return;
  }
  if (auto it = by_cid.find(*key); it != by_cid.end()) {
    auto conn = it->second;
    conn->handle_packet(datagram);
    if (std::find(touched.begin(), touched.end(), conn) == touched.end()) touched.push_back(conn);
    return;
  }
  if (spare != nullptr) {
    ++counters.recv_dropped;  // a spare socket carries its own connection's packets alone
  } else if (has_long_header(datagram)) {
    accept_initial(data, length, from, touched);
  } else {
    send_stateless_reset(datagram, from);
  }
}

void EndpointDriver::accept_initial(const uint8_t* data, size_t length, const SocketAddr& from,
                                    std::vector<std::shared_ptr<ConnectionDriver>>& touched) {
  const std::span<const uint8_t> datagram(data, length);
  if (closed || !is_acceptable_initial(datagram)) {
    ++counters.recv_dropped;
    return;
  }
  size_t pending = incoming.size();
  PendingHandshakes handshakes;
  for (auto& conn : live) {
    if (!conn->server || conn->is_closed()) continue;
    pending += !conn->published;
    if (conn->core->handshake_completed()) continue;
    ++handshakes.total;
    handshakes.from_address += conn->core->remote().same_ip(from);
  }
  if (pending >= kMaxPendingIncoming) {
    ++counters.recv_dropped;  // the application is not accepting: refuse rather than queue
    return;
  }
  const Timestamp now = now_ts();
  auto token = check_initial_token(datagram, from, token_secret, now);
  if (token.check == TokenCheck::kInvalid) {
    ++counters.recv_dropped;  // forged, expired, or proven for another address
    return;
  }
  const bool crowded =
      handshakes.total >= kRetryThreshold || handshakes.from_address >= kMaxHandshakesPerAddress;
  if (token.check == TokenCheck::kAbsent && crowded) {
    shed_handshakes(now, handshakes.total, "asking new clients to prove their address");
    if (auto retry = retry_reply(datagram, from, token_secret, now)) {
      send_raw(*retry, from);
      ++counters.retries_sent;
    }
    return;
  }
  if (handshakes.from_address >= kMaxHandshakesPerAddress) {
    shed_handshakes(now, handshakes.total, "dropping handshakes from " + from.ip_string());
    ++counters.recv_dropped;
    return;
  }
  std::optional<ValidatedAddress> validated;
  if (token.check == TokenCheck::kValid) validated = std::move(token.address);
  auto conn = std::make_shared<ConnectionDriver>(shared_from_this(), true);
  if (auto status = conn->init_server(from, datagram, validated); !status) {
    log::warn("refusing incoming connection: " + status.error().display());
    for (auto& cid : conn->cids) by_cid.erase(cid);
    return;
  }
  live.push_back(conn);
  conn->handle_packet(datagram);
  touched.push_back(conn);
}

// One line a second at most: a flood must not turn into a flood of log lines.
void EndpointDriver::shed_handshakes(Timestamp now, size_t pending, const std::string& action) {
  if (last_shed_log != kNever && now - last_shed_log < kSecond) return;
  last_shed_log = now;
  log::warn(std::to_string(pending) + " handshakes pending: " + action);
}

void EndpointDriver::send_stateless_reset(std::span<const uint8_t> provoking,
                                          const SocketAddr& to) {
  auto reset = closed ? std::nullopt : stateless_reset_reply(provoking, reset_secret);
  if (!reset) {
    ++counters.recv_dropped;
    return;
  }
  send_raw(*reset, to);
}

runtime::Task<std::optional<std::string>> run_after_handshake_hooks(
    std::shared_ptr<EndpointDriver> self, std::shared_ptr<ConnectionDriver> conn, bool incoming) {
  HandshakeInfo info;
  {
    std::lock_guard lock(self->mu);
    info = {conn->core->remote_id(), conn->core->alpn(), incoming, weak_connection(conn)};
  }
  for (const auto& hook : self->hooks) {
    HookOutcome outcome = co_await hook->after_handshake(info);
    if (!outcome.accepted) {
      std::lock_guard lock(self->mu);
      std::vector<uint8_t> reason(outcome.reason.begin(), outcome.reason.end());
      conn->close_application(outcome.code, reason, CloseKind::kLocallyClosed);
      co_return outcome.reason;
    }
  }
  co_return std::nullopt;
}

// Walks the hook chain for an accepted connection, then hands it to accept() (a refused one is
// closed already). A free function: a capturing lambda coroutine would keep its captures in the
// lambda object, which is gone once the task first suspends.
runtime::Task<void> run_incoming_hooks(std::shared_ptr<EndpointDriver> self,
                                       std::shared_ptr<ConnectionDriver> conn) {
  if (co_await run_after_handshake_hooks(self, conn, true)) co_return;
  std::lock_guard lock(self->mu);
  if (conn->is_closed()) co_return;
  conn->published = true;
  self->incoming.push_back(conn);
  self->accept_waiters.wake_all();
}

void EndpointDriver::publish_incoming(const std::shared_ptr<ConnectionDriver>& conn) {
  if (hooks.empty()) {
    conn->published = true;
    incoming.push_back(conn);
    accept_waiters.wake_all();
    return;
  }
  // Hooks may wait (on Python, for instance): run them outside the packet path. Posted, not
  // spawned here: a spawn can start the task inline, and it takes `mu`, which we hold.
  asio::post(strand,
             [self = shared_from_this(), conn] { runtime::spawn(run_incoming_hooks(self, conn)); });
}

std::optional<SocketAddr> EndpointDriver::relay_route(const EndpointId& peer,
                                                      const std::string& relay_url) {
  return routes.address_for(peer, relay_url, [this](const SocketAddr& addr) {
    for (auto& conn : live) {
      if (conn->core->remote() == addr) return true;
    }
    return false;
  });
}

void EndpointDriver::receive_relayed(const std::string& relay_url,
                                     std::vector<RelayPacket>& batch) {
  std::vector<std::shared_ptr<ConnectionDriver>> touched;
  std::lock_guard lock(mu);
  if (socket_closed) return;
  for (auto& packet : batch) {
    auto from = relay_route(packet.source, relay_url);
    if (!from) {
      ++counters.recv_dropped;
      continue;
    }
    const auto datagram = packet.datagram();
    route(datagram.data(), datagram.size(), *from, touched, true);
  }
  for (auto& conn : touched) conn->after_receive();
}

void EndpointDriver::relay_peer_gone(const std::string& relay_url, const EndpointId& peer) {
  std::lock_guard lock(mu);
  const RelayRoute* route = routes.find(peer);
  if (route == nullptr || socket_closed) return;
  auto address = relay_route(peer, "");  // the existing route: its relay stays as it is
  auto connections = live;
  for (auto& conn : connections) {
    if (conn->server || conn->core->remote() != *address || conn->core->handshake_completed() ||
        conn->is_closed()) {
      continue;
    }
    conn->unreachable =
        Error::closed("peer " + short_id(peer) + " is not connected to relay " + relay_url);
    conn->close_application(0, {}, CloseKind::kLocallyClosed);
  }
}

void EndpointDriver::learn_address(const EndpointId& id, const SocketAddr& addr) {
  if (is_relay_route(addr)) return;  // the address book holds direct addresses only
  auto& known = address_book[id];
  if (std::find(known.begin(), known.end(), addr) == known.end()) {
    known.insert(known.begin(), addr);
    if (known.size() > 8) known.pop_back();  // bounded: most recent first
  }
}

void EndpointDriver::forget(ConnectionDriver* conn) {
  for (auto& cid : conn->cids) {
    auto it = by_cid.find(cid);
    if (it != by_cid.end() && it->second.get() == conn) by_cid.erase(it);
  }
  conn->cids.clear();
  std::erase_if(live, [conn](auto& item) { return item.get() == conn; });
  std::erase_if(incoming, [conn](auto& item) { return item.get() == conn; });
  closed_waiters.wake_all();
}

void EndpointDriver::close_locked() {
  if (closed) return;
  closed = true;
  auto connections = live;
  for (auto& conn : connections) conn->close_application(0, {}, CloseKind::kLocallyClosed);
  send_batch();
  for (auto& conn : connections) conn->close_spares();
  if (relays) relays->stop();  // after the closes above: their last frames are still written
  if (discovery) discovery->stop();
  socket_closed = true;
  asio::post(strand, [self = shared_from_this()] {
    std::error_code ignored;
    self->socket.close(ignored);
  });
  accept_waiters.wake_all();
  closed_waiters.wake_all();
}

EndpointRef::~EndpointRef() {
  std::lock_guard lock(state->mu);
  state->close_locked();
}

ConnRef::~ConnRef() {
  std::lock_guard lock(state->endpoint->mu);
  state->close_application(0, {}, CloseKind::kLocallyClosed);
}

}  // namespace vorel::net::detail
