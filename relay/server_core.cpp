/*
 * Turns connection events into queued frames: bytes go through a client's decoder to handle_frame,
 * which either authenticates the client or dispatches on frame type, and the result lands in the
 * sender's or another client's queue. An output then wakes the writer, poll_writes hands the
 * frames over and handle_written releases their bytes. clients_ owns the state, while by_peer_,
 * timers_, total_queued_ and the gauges mirror it and must change together with it. Removal takes
 * two steps: begin_close takes a client out of routing but keeps it alive to deliver its last
 * frame, and forget erases it.
 */
#include "relay/server_core.h"

#include <algorithm>
#include <bit>

#include "platform/base/byte_codec.h"
#include "platform/crypto/ed25519.h"
#include "platform/crypto/random.h"
#include "platform/relay/address_record.h"
#include "relay/client_queue.h"
#include "relay/token_bucket.h"

namespace vorel::relay {
namespace {

// Doubles as "no entry in timers_", so any real deadline compares earlier and schedule inserts it.
constexpr Instant kNever = Instant::max();
constexpr size_t kPingSize = 8;
// A request number of 4 bytes, echoed in the result, then the 32-byte id.
constexpr size_t kLookupSize = 4 + 32;
constexpr size_t kMinSendPacket = 32 + 1;

std::string ms_text(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

std::vector<uint8_t> text_frame(FrameType type, std::string_view text) {
  return encode_frame(type, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// Reads a full id without a bounds check, so callers must have checked the payload size first.
PeerId peer_at(std::span<const uint8_t> payload) {
  PeerId id;
  std::copy_n(payload.begin(), id.size(), id.begin());
  return id;
}

// The bucket holds at least one frame of the largest size, or such frames could never pass.
uint64_t burst_of(const ServerConfig& config) {
  // With a rate of 1000 and no burst set this gives 1000, which the maximum below raises to one
  // full frame.
  const uint64_t burst = config.rate_limit_burst_bytes != 0 ? config.rate_limit_burst_bytes
                                                            : config.rate_limit_bytes_per_sec;
  return std::max<uint64_t>(burst, kFrameHeaderSize + kMaxFramePayload);
}

}  // namespace

Status validate(const ServerConfig& config) {
  auto bad = [](std::string what) { return fail(Error::invalid_argument(std::move(what))); };
  constexpr size_t kLargestDatagramFrame = kFrameHeaderSize + kMaxFramePayload;
  if (config.max_clients == 0) return bad("max clients must be at least 1");
  if (config.client_queue_bytes < kLargestDatagramFrame) {
    return bad("client queue bytes must be at least " + std::to_string(kLargestDatagramFrame) +
               " (one datagram of the largest size)");
  }
  // The largest lookup result is a header, the 4-byte request number and a record. A smaller queue
  // would close a client for asking about a large record, even with nothing else queued.
  if (config.control_queue_bytes < kFrameHeaderSize + 4 + kMaxRecordSize) {
    return bad("control queue bytes too small for one lookup result");
  }
  // Otherwise the relay-wide bound would refuse datagrams before a single client's queue could
  // fill.
  if (config.total_queue_bytes < config.client_queue_bytes) {
    return bad("total queue bytes must be at least the client queue bytes");
  }
  // handle_timeout relies on positive time-outs: a zero one could leave a new deadline already due
  // and keep its loop running.
  if (config.handshake_timeout.count() <= 0) return bad("handshake time-out must be positive");
  if (config.idle_ping_after.count() <= 0 || config.pong_timeout.count() <= 0 ||
      config.close_linger.count() <= 0) {
    return bad("ping and close time-outs must be positive");
  }
  if (config.max_records == 0) return bad("max records must be at least 1");
  return {};
}

struct ServerCore::Client {
  // Phases only move forward, and kAwaitingAuth may go straight to kClosing. by_peer_ and the
  // clients_connected gauge cover kReady alone.
  enum class Phase { kAwaitingAuth, kReady, kClosing };

  Client(ConnectionId id, std::string observed, const ServerConfig& config, Instant now)
      : id(id),
        observed(std::move(observed)),
        queue(config.client_queue_bytes, config.control_queue_bytes),
        bucket(config.rate_limit_bytes_per_sec, burst_of(config), now),
        opened(now),
        last_received(now) {}

  ConnectionId id;
  std::string observed;
  Phase phase = Phase::kAwaitingAuth;
  Challenge challenge{};
  // Meaningful once handle_auth has verified the signature; all zeros until then.
  PeerId peer{};
  FrameDecoder decoder;
  ClientQueue queue;
  TokenBucket bucket;
  // Fixed at creation, so sending bytes does not extend the handshake deadline.
  Instant opened;
  Instant last_received;
  std::optional<std::array<uint8_t, kPingSize>> ping;  // sent, no Pong yet
  Instant ping_sent{};
  Instant close_by{};
  Instant timer_at = kNever;  // its entry in timers_
};

// records_ reads config_, not the moved-from parameter, so config_ has to stay declared before it.
ServerCore::ServerCore(ServerConfig config)
    : config_(std::move(config)), records_(config_.max_records) {}

// Defined here because the header only declares Client, and destroying the map's unique_ptrs needs
// the complete type.
ServerCore::~ServerCore() = default;

ServerCore::Client* ServerCore::find(ConnectionId connection) {
  auto found = clients_.find(connection);
  return found == clients_.end() ? nullptr : found->second.get();
}

Status ServerCore::handle_open(ConnectionId connection, std::string observed_addr, Time now) {
  // next_timeout has no clock of its own and counts from the time noted here, so each input that
  // carries a time notes it first.
  note_time(now);
  if (clients_.contains(connection)) {
    return fail(Error::invalid_argument("relay connection id already open"));
  }
  if (clients_.size() >= config_.max_clients) {
    ++counters_.connections_refused;
    return fail(Error::closed("relay at capacity: " + std::to_string(config_.max_clients) +
                              " connections"));
  }
  auto owned = std::make_unique<Client>(connection, std::move(observed_addr), config_,
                                        now.monotonic);
  // Refers to the heap object, so it stays valid when the pointer moves into the map and when the
  // map rehashes.
  Client& client = *owned;
  clients_.emplace(connection, std::move(owned));
  ++counters_.connections;
  if (config_.random) {
    config_.random(client.challenge);
  } else {
    crypto::fill_random(client.challenge);
  }
  const bool was_empty = client.queue.empty();
  client.queue.push_control(encode_frame(FrameType::kChallenge, client.challenge));
  // The queue is new, so its control bytes are exactly the Challenge frame.
  total_queued_ += client.queue.control_bytes();
  wake_if_idle(client, was_empty);
  schedule(client);
  return {};
}

void ServerCore::handle_bytes(ConnectionId connection, std::span<const uint8_t> bytes, Time now) {
  note_time(now);
  Client* client = find(connection);
  if (client == nullptr || client->phase == Client::Phase::kClosing) return;
  // Partial frames count as activity too. timers_ is left alone; the entry is corrected when it
  // fires.
  client->last_received = now.monotonic;
  auto fed = client->decoder.feed(bytes);
  // Frames completed before a fault are still handled, in order.
  while (client->phase != Client::Phase::kClosing) {
    auto frame = client->decoder.next();
    // The start of an incomplete frame stays in the decoder until more bytes arrive.
    if (!frame) break;
    handle_frame(*client, std::move(*frame), now);
    client = find(connection);  // a reply that did not fit may have closed it
    if (client == nullptr) return;
  }
  if (!fed && client->phase != Client::Phase::kClosing) {
    // Read the phase before begin_close changes it. A broken frame before authentication counts
    // both as a handshake failure and as malformed.
    if (client->phase == Client::Phase::kAwaitingAuth) ++counters_.handshake_failures;
    ++counters_.malformed_frames;
    begin_close(*client, fed.error().display(), now);
  }
}

void ServerCore::handle_frame(Client& client, Frame frame, Time now) {
  if (client.phase == Client::Phase::kAwaitingAuth) {
    handle_auth(client, frame, now);
    return;
  }
  const uint64_t size = kFrameHeaderSize + frame.payload.size();
  switch (frame.type) {
    case FrameType::kSendPacket:
      handle_send_packet(client, frame, now);
      return;
    case FrameType::kPublish:
      handle_publish(client, frame, now);
      return;
    case FrameType::kLookup:
      handle_lookup(client, frame, now);
      return;
    case FrameType::kPing:
      // A wrong size leaves the switch and ends in the malformed close below.
      if (frame.payload.size() != kPingSize) break;
      // A Ping over the limit is ignored without a Pong, and the connection stays open.
      if (!client.bucket.take(size, now.monotonic)) return;
      push_reply(client, encode_frame(FrameType::kPong, frame.payload), now);
      return;
    case FrameType::kPong:
      if (frame.payload.size() != kPingSize) break;
      // A Pong that is late, unasked for or has other bytes is ignored; it neither clears the
      // outstanding ping nor closes the client.
      if (client.ping && std::equal(client.ping->begin(), client.ping->end(),
                                    frame.payload.begin())) {
        client.ping.reset();
      }
      return;
    default:
      break;
  }
  ++counters_.malformed_frames;
  begin_close(client,
              "unexpected frame from a client: type " +
                  std::to_string(static_cast<int>(frame.type)) + " of " +
                  std::to_string(frame.payload.size()) + " bytes",
              now);
}

void ServerCore::handle_auth(Client& client, const Frame& frame, Time now) {
  if (frame.type != FrameType::kClientAuth) {
    ++counters_.handshake_failures;
    begin_close(client, "authentication failed: expected ClientAuth before anything else", now);
    return;
  }
  auto auth = decode_client_auth(frame.payload);
  if (!auth) {
    ++counters_.handshake_failures;
    begin_close(client, "authentication failed: " + auth.error().display(), now);
    return;
  }
  // The signed message is built from this connection's own challenge, so a signature made for
  // another challenge does not verify here.
  if (!crypto::ed25519_verify(auth->id, auth_message(client.challenge), auth->signature)) {
    ++counters_.handshake_failures;
    begin_close(client, "authentication failed: the signature does not verify", now);
    return;
  }
  // One id maps to one connection and the newest wins. begin_close erases the old mapping, which
  // invalidates `older`, so the iterator must not be used afterwards.
  if (auto older = by_peer_.find(auth->id); older != by_peer_.end()) {
    if (Client* previous = find(older->second)) {
      ++counters_.clients_replaced;
      begin_close(*previous, "replaced by a newer connection", now);
    }
  }
  // Phase, peer, mapping and gauge are all set before the reply is queued, because a failed
  // push_reply calls begin_close, which undoes them for a kReady client.
  client.phase = Client::Phase::kReady;
  client.peer = auth->id;
  by_peer_[client.peer] = client.id;
  ++counters_.clients_connected;
  ++counters_.clients_total;
  push_reply(client,
             encode_frame(FrameType::kServerReady,
                          encode_server_ready({config_.udp_probe_port, client.observed})),
             now);
}

void ServerCore::handle_send_packet(Client& client, const Frame& frame, Time now) {
  const auto& payload = frame.payload;
  if (payload.size() < kMinSendPacket || payload.size() > kMaxFramePayload) {
    ++counters_.malformed_frames;
    begin_close(client, "malformed SendPacket: a datagram of 1 to 65535 bytes behind an id",
                now);
    return;
  }
  // Charged after the size check but before routing, so datagrams to absent peers use up the
  // allowance as well.
  if (!client.bucket.take(kFrameHeaderSize + payload.size(), now.monotonic)) {
    ++counters_.dropped_rate_limited;
    return;
  }
  const PeerId destination = peer_at(payload);
  auto found = by_peer_.find(destination);
  Client* receiver = found == by_peer_.end() ? nullptr : find(found->second);
  // Also the case for a peer that is closing, since begin_close has already removed its mapping.
  if (receiver == nullptr) {
    ++counters_.dropped_no_destination;
    const bool was_empty = client.queue.empty();
    // Pushed directly instead of through push_reply, which would close the sender when the notice
    // does not fit.
    if (client.queue.push_control(encode_frame(FrameType::kPeerGone, destination))) {
      total_queued_ += kFrameHeaderSize + destination.size();
      wake_if_idle(client, was_empty);
    } else {
      ++counters_.peer_gone_dropped;
    }
    return;
  }
  const auto datagram = std::span(payload).subspan(destination.size());
  // The destination id is replaced by the sender's authenticated id, so a client cannot choose the
  // sender its receiver sees.
  auto out = encode_packet_frame(FrameType::kRecvPacket, client.peer, datagram);
  // Control frames count in total_queued_ too, but this bound refuses datagrams alone. With a
  // limit of 1000 and 950 queued, a 60-byte frame is dropped and a 50-byte one fits.
  if (total_queued_ + out.size() > config_.total_queue_bytes) {
    ++counters_.dropped_relay_queue_full;
    return;
  }
  // Taken before the move below empties the vector.
  const size_t out_size = out.size();
  const bool was_empty = receiver->queue.empty();
  if (!receiver->queue.push_data(std::move(out))) {
    ++counters_.dropped_queue_full;
    return;
  }
  total_queued_ += out_size;
  // Counts datagrams accepted into the receiver's queue; they may still be discarded if that
  // connection ends before they are written.
  ++counters_.datagrams_forwarded;
  counters_.bytes_forwarded += datagram.size();
  wake_if_idle(*receiver, was_empty);
}

void ServerCore::handle_publish(Client& client, const Frame& frame, Time now) {
  auto refuse = [&](std::string_view reason) {
    ++counters_.publishes_refused;
    // The result starts with a status byte: 1 for refused, followed by the reason as text, or 0
    // alone for stored.
    std::vector<uint8_t> payload{1};
    payload.insert(payload.end(), reason.begin(), reason.end());
    push_reply(client, encode_frame(FrameType::kPublishResult, payload), now);
  };
  // Unlike a datagram or a Lookup, a Publish over the limit is answered.
  if (!client.bucket.take(kFrameHeaderSize + frame.payload.size(), now.monotonic)) {
    refuse("rate limited");
    return;
  }
  // The store is given the authenticated id, not one taken on the client's word.
  auto refusal = records_.publish(client.peer, frame.payload, now.unix_us);
  if (refusal) {
    if (refusal->kind == PublishRefusal::Kind::kStoreFull) {
      ++counters_.publishes_refused_store_full;
    }
    refuse(refusal->reason);
    return;
  }
  ++counters_.records_stored;
  // Read back from the store instead of counted up, so the gauge holds even if a publish adds no
  // entry.
  counters_.records = records_.size();
  const std::vector<uint8_t> stored{0};
  push_reply(client, encode_frame(FrameType::kPublishResult, stored), now);
}

void ServerCore::handle_lookup(Client& client, const Frame& frame, Time now) {
  if (frame.payload.size() != kLookupSize) {
    ++counters_.malformed_frames;
    begin_close(client, "malformed Lookup: a request number and an id", now);
    return;
  }
  if (!client.bucket.take(kFrameHeaderSize + frame.payload.size(), now.monotonic)) {
    ++counters_.lookups_rate_limited;
    // No result is sent, so the client has to cope with a request number that is never answered.
    return;
  }
  const PeerId id = peer_at(std::span(frame.payload).subspan(4));
  // A miss sends these 4 bytes alone; a hit on a 100-byte record sends 104.
  std::vector<uint8_t> payload(frame.payload.begin(), frame.payload.begin() + 4);
  if (const auto* record = records_.lookup(id, now.unix_us)) {
    ++counters_.lookups_hits;
    payload.insert(payload.end(), record->begin(), record->end());
  } else {
    ++counters_.lookups_misses;
  }
  push_reply(client, encode_frame(FrameType::kLookupResult, payload), now);
}

// Failure moves the client to kClosing but does not erase it, so the caller's reference stays
// valid.
bool ServerCore::push_reply(Client& client, std::vector<uint8_t> frame, Time now) {
  const size_t size = frame.size();
  const bool was_empty = client.queue.empty();
  if (!client.queue.push_control(std::move(frame))) {
    ++counters_.control_queue_overflows;
    begin_close(client, "the client does not read its replies: control queue full", now);
    return false;
  }
  total_queued_ += size;
  wake_if_idle(client, was_empty);
  return true;
}

// Wakes only when the queue goes from empty to filled with no write under way. Of two frames
// queued in a row the first wakes the writer, which takes both; during a write, the writer finds
// new frames at its next poll_writes.
void ServerCore::wake_if_idle(Client& client, bool was_empty) {
  if (was_empty && !client.queue.empty() && !client.queue.writing()) {
    outputs_.push_back(WakeWriter{client.id});
  }
}

void ServerCore::begin_close(Client& client, std::string reason, Time now) {
  // The first reason wins, and the gauge and linger time are not touched twice.
  if (client.phase == Client::Phase::kClosing) return;
  if (client.phase == Client::Phase::kReady) {
    --counters_.clients_connected;
    // The id may belong to another connection by now, so erase the mapping only if it still points
    // here.
    if (auto mapped = by_peer_.find(client.peer);
        mapped != by_peer_.end() && mapped->second == client.id) {
      by_peer_.erase(mapped);
    }
  }
  client.phase = Client::Phase::kClosing;
  client.close_by = now.monotonic + config_.close_linger;
  const bool was_empty = client.queue.empty();
  auto frame = text_frame(FrameType::kClosing, reason);
  total_queued_ += frame.size();
  // Takes off what push_final reports as removed: with 1000 bytes in total, a 30-byte Closing
  // frame and 600 returned, 430 remain.
  total_queued_ -= client.queue.push_final(std::move(frame));
  wake_if_idle(client, was_empty);
  // Has to follow the phase and close_by changes, since deadline_of reads both.
  schedule(client);
}

void ServerCore::forget(ConnectionId connection) {
  auto found = clients_.find(connection);
  if (found == clients_.end()) return;
  Client& client = *found->second;
  // For a stream that ends without begin_close. A closing client skips this, as begin_close has
  // already done it.
  if (client.phase == Client::Phase::kReady) {
    --counters_.clients_connected;
    if (auto mapped = by_peer_.find(client.peer);
        mapped != by_peer_.end() && mapped->second == client.id) {
      by_peer_.erase(mapped);
    }
  }
  // The set is searched by the exact pair, so timer_at must match the stored entry.
  if (client.timer_at != kNever) timers_.erase({client.timer_at, connection});
  total_queued_ -= client.queue.bytes();
  --counters_.connections;
  // Last, because it destroys `client`.
  clients_.erase(found);
}

void ServerCore::handle_written(ConnectionId connection, Time now) {
  note_time(now);
  Client* client = find(connection);
  if (client == nullptr) return;
  total_queued_ -= client->queue.written();
  // An empty queue means the Closing frame is out, so there is no need to wait for close_by.
  if (client->phase == Client::Phase::kClosing && client->queue.empty()) {
    outputs_.push_back(CloseConnection{connection, "closed after its Closing frame"});
    forget(connection);
  }
}

void ServerCore::handle_closed(ConnectionId connection, Time now) {
  note_time(now);
  forget(connection);
}

std::vector<std::vector<uint8_t>> ServerCore::poll_writes(ConnectionId connection) {
  Client* client = find(connection);
  if (client == nullptr) return {};
  return client->queue.take_all();
}

std::optional<ServerOutput> ServerCore::poll_output() {
  if (outputs_.empty()) return std::nullopt;
  ServerOutput out = std::move(outputs_.front());
  outputs_.pop_front();
  return out;
}

std::optional<PeerId> ServerCore::peer_of(ConnectionId connection) const {
  auto found = clients_.find(connection);
  // A closing client has no id here, although its peer field is still filled.
  if (found == clients_.end() || found->second->phase != Client::Phase::kReady) {
    return std::nullopt;
  }
  return found->second->peer;
}

bool ServerCore::is_open(ConnectionId connection) const { return clients_.contains(connection); }

// --- time ---

Instant ServerCore::deadline_of(const Client& client) const {
  switch (client.phase) {
    case Client::Phase::kAwaitingAuth:
      return client.opened + config_.handshake_timeout;
    case Client::Phase::kReady:
      // While a ping is outstanding other traffic does not extend the deadline; only the matching
      // Pong returns the client to the idle rule.
      return client.ping ? client.ping_sent + config_.pong_timeout
                         : client.last_received + config_.idle_ping_after;
    case Client::Phase::kClosing:
      return client.close_by;
  }
  return kNever;
}

void ServerCore::schedule(Client& client) {
  const Instant deadline = deadline_of(client);
  // Moves an entry earlier, never later. With an entry at 10 s, a deadline of 16 s changes nothing
  // and one of 2 s replaces it.
  if (deadline >= client.timer_at) return;
  if (client.timer_at != kNever) timers_.erase({client.timer_at, client.id});
  timers_.emplace(deadline, client.id);
  client.timer_at = deadline;
}

std::optional<Instant> ServerCore::next_timeout() const {
  std::optional<Instant> next;
  if (!timers_.empty()) next = timers_.begin()->first;
  if (auto expiry = records_.next_expiry()) {
    // The record clock is the wall clock; its distance from the last time seen maps it onto the
    // monotonic one.
    const uint64_t ahead_us = *expiry > last_time_.unix_us ? *expiry - last_time_.unix_us : 0;
    // If the last time seen was 5,000,000 us and a record expires at 8,000,000, this is 3 s after
    // the last monotonic time. A record already due gives 0 ahead, avoiding unsigned wrap-around,
    // and so is due at once.
    const Instant at = last_time_.monotonic + std::chrono::microseconds(ahead_us);
    if (!next || at < *next) next = at;
  }
  return next;
}

void ServerCore::handle_timeout(Time now) {
  note_time(now);
  const size_t expired = records_.expire(now.unix_us);
  counters_.records_expired += expired;
  counters_.records = records_.size();
  // Each pass leaves the client either forgotten or with a deadline after `now`, so the loop ends.
  while (!timers_.empty() && timers_.begin()->first <= now.monotonic) {
    const ConnectionId connection = timers_.begin()->second;
    timers_.erase(timers_.begin());
    Client* client = find(connection);
    if (client == nullptr) continue;
    // The entry is gone, so clear its mirror; otherwise schedule would take a later deadline as
    // already covered and the client would have no timer.
    client->timer_at = kNever;
    handle_client_timer(*client, now);
    // Look it up again, since a lingering close forgets the client. If begin_close has already
    // scheduled it, this call changes nothing.
    if (Client* still = find(connection)) schedule(*still);
  }
}

void ServerCore::handle_client_timer(Client& client, Time now) {
  // With the default times, a client opened at 0 s has its entry at 10 s. Authenticating at 1 s
  // moves the deadline to 16 s, so the entry fires at 10 s, returns here and is set again for 16
  // s.
  if (now.monotonic < deadline_of(client)) return;  // the deadline moved later meanwhile
  switch (client.phase) {
    case Client::Phase::kAwaitingAuth:
      ++counters_.handshake_timeouts;
      begin_close(client, "handshake timed out after " + ms_text(config_.handshake_timeout),
                  now);
      return;
    case Client::Phase::kReady:
      if (client.ping) {
        ++counters_.ping_timeouts;
        begin_close(client, "no Pong within " + ms_text(config_.pong_timeout), now);
        return;
      }
      // Fresh random bytes for each ping, so a Pong for an earlier one does not count for this
      // one.
      client.ping.emplace();
      if (config_.random) {
        config_.random(*client.ping);
      } else {
        crypto::fill_random(*client.ping);
      }
      client.ping_sent = now.monotonic;
      ++counters_.pings_sent;
      push_reply(client, encode_frame(FrameType::kPing, *client.ping), now);
      return;
    case Client::Phase::kClosing:
      // The client did not take its Closing frame in time; whatever is still queued is dropped
      // with it.
      outputs_.push_back(CloseConnection{client.id, "closing lingered too long"});
      forget(client.id);
      return;
  }
}

}  // namespace vorel::relay
