/*
 * Keeps one authenticated connection to a relay and carries datagrams, address publishing and
 * lookups over it. open() runs handshake() on a strand and then starts three coroutines there:
 * read_loop decodes frames and passes them to RelayLinkState::handle, write_loop drains the shared
 * queue, and keep_alive watches for silence. Callers append frames to the queue under mu and ring
 * writer_bell; publish and lookup also leave a one-shot sender for handle to answer. close() can
 * come from the owner or from these coroutines; it refuses new frames, fails the waiters and gives
 * queued bytes a short time to go out.
 */
#include "platform/net/relay/relay_link.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <map>
#include <mutex>

#include "platform/base/byte_codec.h"
#include "platform/base/log.h"
#include "platform/crypto/ed25519.h"
#include "platform/net/detail/wait_list.h"
#include "platform/runtime/doorbell.h"
#include "platform/runtime/oneshot.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/spawn.h"
#include "platform/runtime/time.h"

namespace vorel::net {
namespace {

using Clock = std::chrono::steady_clock;

// Datagram bytes waiting for the writer; beyond it datagrams are dropped. Control frames may use
// a reserve above it, so that an answer to the relay is never lost to a burst of datagrams.
constexpr size_t kQueueBytes = 1 << 20;
constexpr size_t kControlReserve = 64 * 1024;
constexpr size_t kReadBuffer = 64 * 1024;
// The relay pings a quiet client; a link that heard nothing for this long is taken as dead.
constexpr auto kKeepAlive = std::chrono::seconds(15);
constexpr auto kDeadAfter = std::chrono::seconds(45);
constexpr auto kDrainLimit = std::chrono::milliseconds(500);

std::span<const uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

// Shared by the RelayLink handle and the link's coroutines. read_loop and write_loop own it, so it
// outlives the handle until they end, which is why ~RelayLink has to close it; keep_alive holds
// just a weak reference.
struct RelayLinkState : std::enable_shared_from_this<RelayLinkState> {
  RelayUrl url;
  relay::ServerReady ready;
  RelayLinkHandlers handlers;
  runtime::Executor strand;
  std::unique_ptr<RelayStream> stream;
  relay::FrameDecoder decoder;
  runtime::Doorbell writer_bell;

  mutable std::mutex mu;
  // Guarded by mu.
  // Frames waiting for the writer, back to back: one buffer, no allocation per datagram.
  std::vector<uint8_t> queue;
  bool closed = false;
  // close() can run several times for one link; this keeps handlers.closed to a single call.
  bool closed_reported = false;
  uint32_t next_request = 1;
  // Keyed by request number: an answer names its lookup, so answers may come in any order.
  std::map<uint32_t, runtime::OneShotSender<std::vector<uint8_t>>> lookups;
  // Oldest first: a publish result carries no number, so it is matched to the front entry.
  std::deque<runtime::OneShotSender<Status>> publishes;
  RelayLink::Counters counters;
  Clock::time_point last_read = Clock::now();
  detail::WaitList closed_waiters;

  // Queues a frame; datagrams only while under kQueueBytes. REQUIRES: mu held.
  bool enqueue_locked(std::span<const uint8_t> frame, bool control) {
    if (closed) return false;
    const size_t limit = control ? kQueueBytes + kControlReserve : kQueueBytes;
    if (queue.size() + frame.size() > limit) return false;
    queue.insert(queue.end(), frame.begin(), frame.end());
    return true;
  }
  // A datagram for `peer`, framed in place. REQUIRES: mu held.
  bool enqueue_packet_locked(const EndpointId& peer, std::span<const uint8_t> datagram) {
    // Room is checked for the whole frame before the three inserts, so a refused datagram leaves
    // no partial frame to put the relay's decoder out of step.
    const size_t size = relay::kFrameHeaderSize + peer.size() + datagram.size();
    if (closed || queue.size() + size > kQueueBytes || datagram.size() > relay::kMaxDatagram) {
      return false;
    }
    // The length covers the 32-byte id and the datagram but not the header: a 1200-byte datagram
    // gives 1232, written high byte first as 00 00 04 d0.
    const uint32_t length = uint32_t(peer.size() + datagram.size());
    const uint8_t header[relay::kFrameHeaderSize] = {
        uint8_t(relay::FrameType::kSendPacket), uint8_t(length >> 24), uint8_t(length >> 16),
        uint8_t(length >> 8), uint8_t(length)};
    queue.insert(queue.end(), header, header + sizeof header);
    queue.insert(queue.end(), peer.begin(), peer.end());
    queue.insert(queue.end(), datagram.begin(), datagram.end());
    return true;
  }
  bool enqueue(std::span<const uint8_t> frame, bool control) {
    bool queued;
    {
      std::lock_guard lock(mu);
      queued = enqueue_locked(frame, control);
    }
    if (queued) writer_bell.ring();
    return queued;
  }

  // Ends the link: waiters fail at once; frames already queued (a connection's last words) are
  // still written, for at most kDrainLimit, before the stream closes.
  void close() {
    // Filled under mu but destroyed after it is released: dropping a sender wakes its waiter, and
    // a lookup's Forget takes mu itself.
    std::map<uint32_t, runtime::OneShotSender<std::vector<uint8_t>>> dropped_lookups;
    std::deque<runtime::OneShotSender<Status>> dropped_publishes;
    bool report = false;
    bool first = false;
    {
      std::lock_guard lock(mu);
      if (!closed) {
        closed = true;
        first = true;
        dropped_lookups.swap(lookups);
        dropped_publishes.swap(publishes);
        closed_waiters.wake_all();
      }
      // Decided under mu but called after its release, so the handler can call back into the link
      // without deadlock.
      report = !closed_reported && handlers.closed;
      closed_reported = true;
    }
    writer_bell.ring();
    // The timer task owns the state, so the drain limit holds even when ~RelayLink made this call.
    // The state is a parameter, not a capture, because the lambda object is gone by the time the
    // coroutine resumes.
    if (first && stream) {
      runtime::spawn_on(strand, [](std::shared_ptr<RelayLinkState> self) -> runtime::Task<void> {
        co_await runtime::sleep_for(kDrainLimit);
        self->stream->close();
      }(shared_from_this()));
    }
    // The waiters see their senders dropped: the link is closed.
    if (report) handlers.closed();
  }

  // Handles one frame from the relay; false ends the link.
  bool handle(relay::Frame& frame, std::vector<RelayPacket>& batch) {
    using relay::FrameType;
    switch (frame.type) {
      case FrameType::kRecvPacket: {
        // A packet is the 32-byte sender id and at least one datagram byte. The id is copied out
        // first, since the payload is then moved whole into the packet.
        if (frame.payload.size() <= 32) return false;
        RelayPacket packet;
        std::copy_n(frame.payload.begin(), 32, packet.source.begin());
        packet.frame_payload = std::move(frame.payload);
        {
          std::lock_guard lock(mu);
          counters.received_bytes += packet.datagram().size();
        }
        batch.push_back(std::move(packet));
        return true;
      }
      case FrameType::kPeerGone: {
        if (frame.payload.size() != 32) return false;
        EndpointId peer;
        std::copy_n(frame.payload.begin(), 32, peer.begin());
        if (handlers.peer_gone) handlers.peer_gone(peer);
        return true;
      }
      case FrameType::kPing:
        enqueue(relay::encode_frame(FrameType::kPong, frame.payload), true);
        return true;
      // Nothing to match: read_loop refreshed last_read when the bytes came in.
      case FrameType::kPong:
        return true;
      case FrameType::kPublishResult: {
        if (frame.payload.empty()) return false;
        std::optional<runtime::OneShotSender<Status>> waiter;
        {
          std::lock_guard lock(mu);
          // With no publish waiting, the two sides have lost step and later results could reach
          // the wrong caller, so the link ends.
          if (publishes.empty()) return false;
          waiter.emplace(std::move(publishes.front()));
          publishes.pop_front();
        }
        if (frame.payload[0] == 0) {
          waiter->send(Status{});
        } else {
          std::string reason(frame.payload.begin() + 1, frame.payload.end());
          waiter->send(fail(Error::protocol("relay refused the address record: " + reason)));
        }
        return true;
      }
      case FrameType::kLookupResult: {
        // The payload is the request number, high byte first, then the record. 00 00 00 07 alone
        // answers request 7 with an empty vector, which lookup() returns as no record.
        if (frame.payload.size() < 4) return false;
        uint32_t request = uint32_t(frame.payload[0]) << 24 | uint32_t(frame.payload[1]) << 16 |
                           uint32_t(frame.payload[2]) << 8 | frame.payload[3];
        std::optional<runtime::OneShotSender<std::vector<uint8_t>>> waiter;
        {
          std::lock_guard lock(mu);
          auto it = lookups.find(request);
          if (it == lookups.end()) return true;  // the asker gave up
          waiter.emplace(std::move(it->second));
          lookups.erase(it);
        }
        waiter->send(std::vector<uint8_t>(frame.payload.begin() + 4, frame.payload.end()));
        return true;
      }
      case FrameType::kClosing:
        if (log::enabled()) {
          log::debug("relay " + url.text + " closing: " +
                     std::string(frame.payload.begin(), frame.payload.end()));
        }
        return false;
      default:
        return false;
    }
  }
};

namespace {

// The stream's one reader once the handshake is over. A read may hold many frames, so packets are
// gathered and handed over in one call per read.
runtime::Task<void> read_loop(std::shared_ptr<RelayLinkState> state) {
  std::vector<uint8_t> buffer(kReadBuffer);
  std::vector<RelayPacket> batch;
  bool ok = true;
  while (ok) {
    auto n = co_await state->stream->read_some(buffer);
    if (!n) break;
    {
      std::lock_guard lock(state->mu);
      state->last_read = Clock::now();
    }
    if (!state->decoder.feed(std::span(buffer.data(), *n))) break;
    while (auto frame = state->decoder.next()) {
      if (!state->handle(*frame, batch)) {
        // Ends the outer loop too, but packets decoded before the bad frame are still delivered
        // below.
        ok = false;
        break;
      }
    }
    if (!batch.empty()) {
      if (state->handlers.packets) state->handlers.packets(batch);
      batch.clear();
    }
  }
  state->close();
  state->stream->close();  // the relay is gone: nothing queued can reach it
}

// Takes the whole queue at each wake and writes it in one go, while the next fills up.
runtime::Task<void> write_loop(std::shared_ptr<RelayLinkState> state) {
  std::vector<uint8_t> taken;
  for (bool closing = false; !closing;) {
    co_await state->writer_bell.wait();
    {
      std::lock_guard lock(state->mu);
      // Read in the same critical section that takes the queue. No frame is accepted once closed
      // is set, so the batch taken when closing is true is the last one.
      closing = state->closed;
      // Cleared first, or the swap would put written bytes back in the queue. The two buffers
      // trade places and keep their capacity.
      taken.clear();
      taken.swap(state->queue);
    }
    if (!taken.empty() && !co_await state->stream->write_all(taken)) {
      state->close();
      state->stream->close();
      co_return;
    }
  }
  state->stream->close();
}

// Pings a quiet relay, and ends a link that stays silent.
runtime::Task<void> keep_alive(std::weak_ptr<RelayLinkState> weak) {
  for (;;) {
    co_await runtime::sleep_for(kKeepAlive);
    // The strong reference lasts for one pass, so a sleeping timer doesn't keep a finished link's
    // state alive.
    auto state = weak.lock();
    if (!state) co_return;
    Clock::duration quiet;
    {
      std::lock_guard lock(state->mu);
      if (state->closed) co_return;
      quiet = Clock::now() - state->last_read;
    }
    // With the last byte at 1 s and checks at 15, 30, 45 and 60 s, the quiet times are 14, 29, 44
    // and 59 s: nothing, ping, ping, close.
    if (quiet >= kDeadAfter) {
      log::warn("relay " + state->url.text + " silent for too long: reconnecting");
      state->close();
      co_return;
    }
    if (quiet >= kKeepAlive) {
      std::vector<uint8_t> nonce(8, 0);
      state->enqueue(relay::encode_frame(relay::FrameType::kPing, nonce), true);
    }
  }
}

std::string upgrade_request(const RelayUrl& url, std::string_view path, bool upgrade) {
  std::string request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + url.authority() +
                        "\r\n";
  if (upgrade) {
    request += "Connection: Upgrade\r\nUpgrade: " + std::string(relay::kUpgradeProtocol) + "\r\n";
  } else {
    request += "Connection: close\r\n";
  }
  return request + "\r\n";
}

// Reads until the decoder holds a frame.
runtime::Task<Result<relay::Frame>> next_frame(RelayLinkState& state) {
  std::vector<uint8_t> buffer(4096);
  for (;;) {
    // The decoder is asked before the socket: a frame that came in with earlier bytes must not
    // wait for more. Bytes past the returned frame stay in the decoder for the next call.
    if (auto frame = state.decoder.next()) co_return std::move(*frame);
    auto n = co_await state.stream->read_some(buffer);
    if (!n) co_return fail(n.error());
    if (auto fed = state.decoder.feed(std::span(buffer.data(), *n)); !fed) co_return fail(fed.error());
  }
}

// Opens the stream, upgrades it from HTTP and proves our identity: the relay sends a 32-byte
// challenge, we sign it and return the signature with our public key, and the relay replies with
// kServerReady. It reads the stream directly, so it must finish before read_loop starts. On
// failure an opened stream stays in state->stream for open() to close.
runtime::Task<Status> handshake(std::shared_ptr<RelayLinkState> state, SecretKey secret,
                                 RelayProxy proxy) {
  auto stream = co_await open_relay_stream(state->url, std::move(proxy));
  if (!stream) co_return fail(stream.error());
  state->stream = std::move(*stream);
  std::string leftover;
  auto status = co_await http_exchange(*state->stream,
                                       upgrade_request(state->url, relay::kUpgradePath, true),
                                       leftover);
  if (!status) co_return fail(status.error());
  if (*status != 101) {
    co_return fail(Error::protocol("relay " + state->url.text + " refused the upgrade (HTTP " +
                                   std::to_string(*status) + ")"));
  }
  // The HTTP read may have run past the headers into the first frame; losing these bytes would put
  // the decoder out of step.
  if (auto fed = state->decoder.feed(as_bytes(leftover)); !fed) co_return fail(fed.error());
  auto challenge_frame = co_await next_frame(*state);
  if (!challenge_frame) co_return fail(challenge_frame.error());
  if (challenge_frame->type != relay::FrameType::kChallenge ||
      challenge_frame->payload.size() != 32) {
    co_return fail(Error::protocol("relay " + state->url.text + " sent no challenge"));
  }
  relay::Challenge challenge;
  std::copy_n(challenge_frame->payload.begin(), 32, challenge.begin());
  relay::ClientAuth auth;
  auth.id = Identity::from_secret(secret).public_key;
  auth.signature = crypto::ed25519_sign(secret, relay::auth_message(challenge));
  auto auth_frame = relay::encode_frame(relay::FrameType::kClientAuth,
                                        relay::encode_client_auth(auth));
  if (auto sent = co_await state->stream->write_all(auth_frame); !sent) co_return fail(sent.error());
  auto ready = co_await next_frame(*state);
  if (!ready) co_return fail(ready.error());
  // A refusal comes as kClosing with the reason as text, so it is handled apart from an unexpected
  // frame to keep that reason in the error.
  if (ready->type == relay::FrameType::kClosing) {
    co_return fail(Error::protocol("relay " + state->url.text + " refused us: " +
                                   std::string(ready->payload.begin(), ready->payload.end())));
  }
  if (ready->type != relay::FrameType::kServerReady) {
    co_return fail(Error::protocol("relay " + state->url.text + " did not accept the proof"));
  }
  auto info = relay::decode_server_ready(ready->payload);
  if (!info) co_return fail(info.error());
  state->ready = std::move(*info);
  co_return Status{};
}

// Times the opening of a fresh stream plus one HTTP exchange, so the result is more than a bare
// network round trip. 204 is the one status taken as success.
runtime::Task<Result<std::chrono::nanoseconds>> probe_on_strand(RelayUrl url, RelayProxy proxy) {
  const auto start = Clock::now();
  auto stream = co_await open_relay_stream(url, std::move(proxy));
  if (!stream) co_return fail(stream.error());
  std::string leftover;
  auto status = co_await http_exchange(**stream, upgrade_request(url, relay::kProbePath, false),
                                       leftover);
  (*stream)->close();
  if (!status) co_return fail(status.error());
  if (*status != 204) {
    co_return fail(Error::protocol("relay " + url.text + " answered its probe with HTTP " +
                                   std::to_string(*status)));
  }
  co_return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
}

}  // namespace

runtime::Task<Result<std::shared_ptr<RelayLink>>> RelayLink::open(RelayUrl url, SecretKey secret,
                                                                  RelayProxy proxy,
                                                                  RelayLinkHandlers handlers) {
  auto state = std::make_shared<RelayLinkState>();
  state->url = std::move(url);
  state->handlers = std::move(handlers);
  state->strand = runtime::make_strand();
  // The socket lives on the link's strand, where its reader and writer run too.
  auto done = co_await asio::co_spawn(state->strand, handshake(state, secret, std::move(proxy)),
                                      asio::use_awaitable);
  // No loop is running yet, so the stream is closed here; handlers.closed isn't called for a link
  // that never opened.
  if (!done) {
    if (state->stream) state->stream->close();
    co_return fail(done.error());
  }
  runtime::spawn_on(state->strand, read_loop(state));
  runtime::spawn_on(state->strand, write_loop(state));
  runtime::spawn_on(state->strand, keep_alive(state));
  co_return std::shared_ptr<RelayLink>(new RelayLink(std::move(state)));
}

runtime::Task<Result<std::chrono::nanoseconds>> RelayLink::probe(RelayUrl url, RelayProxy proxy) {
  auto strand = runtime::make_strand();
  co_return co_await asio::co_spawn(strand, probe_on_strand(std::move(url), std::move(proxy)),
                                    asio::use_awaitable);
}

RelayLink::~RelayLink() { state_->close(); }

const RelayUrl& RelayLink::url() const { return state_->url; }
const relay::ServerReady& RelayLink::server_ready() const { return state_->ready; }

bool RelayLink::send_packet(const EndpointId& peer, std::span<const uint8_t> datagram) {
  bool queued;
  {
    std::lock_guard lock(state_->mu);
    queued = state_->enqueue_packet_locked(peer, datagram);
    if (queued) {
      // Counts datagram bytes when queued, without id and header; they can still be lost if the
      // link ends first.
      state_->counters.sent_bytes += datagram.size();
    } else {
      ++state_->counters.dropped;
    }
  }
  if (queued) state_->writer_bell.ring();
  return queued;
}

runtime::Task<Status> RelayLink::publish(std::vector<uint8_t> record) {
  // The local copy keeps the state alive if the RelayLink is destroyed during the wait; its
  // destructor then drops the sender and recv() comes back empty.
  auto state = state_;
  auto [sender, receiver] = runtime::oneshot<Status>();
  {
    std::lock_guard lock(state->mu);
    if (!state->enqueue_locked(relay::encode_frame(relay::FrameType::kPublish, record), true)) {
      co_return fail(Error::closed("relay link closed"));
    }
    // Added under the same lock as the frame, so senders stand in frame order even when threads
    // publish at once. A cancelled publish leaves its entry, which keeps later results matched.
    state->publishes.push_back(std::move(sender));
  }
  state->writer_bell.ring();
  auto outcome = co_await receiver.recv();
  if (!outcome) co_return fail(Error::closed("relay link closed"));
  co_return std::move(*outcome);
}

runtime::Task<Result<std::optional<relay::AddressRecord>>> RelayLink::lookup(EndpointId peer) {
  auto state = state_;
  auto [sender, receiver] = runtime::oneshot<std::vector<uint8_t>>();
  uint32_t request;
  {
    std::lock_guard lock(state->mu);
    request = state->next_request++;
    std::vector<uint8_t> payload;
    payload.reserve(4 + peer.size());
    byte_codec::put_uint<std::endian::big>(payload, request);
    byte_codec::put_bytes(payload, peer);
    if (!state->enqueue_locked(relay::encode_frame(relay::FrameType::kLookup, payload), true)) {
      co_return fail(Error::closed("relay link closed"));
    }
    // Registered before mu is released and the bell rung, so the answer cannot arrive ahead of its
    // entry.
    state->lookups.emplace(request, std::move(sender));
  }
  state->writer_bell.ring();
  struct Forget {  // a cancelled lookup leaves no entry behind
    std::shared_ptr<RelayLinkState> state;
    uint32_t request;
    // After a normal answer handle() has already erased the entry and this finds nothing. It locks
    // mu, so forget has to be declared outside the locked block.
    ~Forget() {
      std::lock_guard lock(state->mu);
      state->lookups.erase(request);
    }
  } forget{state, request};
  auto answer = co_await receiver.recv();
  if (!answer) co_return fail(Error::closed("relay link closed"));
  if (answer->empty()) co_return std::optional<relay::AddressRecord>();
  auto record = relay::decode_verified_record(*answer);
  if (!record) co_return fail(record.error());
  // decode_verified_record is given just the bytes, not the id asked for, so another peer's valid
  // record has to be caught here.
  if (record->id != peer) co_return fail(Error::protocol("relay answered with another id's record"));
  co_return std::optional<relay::AddressRecord>(std::move(*record));
}

void RelayLink::close() { state_->close(); }

bool RelayLink::is_closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

runtime::Task<void> RelayLink::wait_closed() {
  auto state = state_;
  // close() sets closed and wakes these waiters in one hold of the mutex passed here.
  co_await state->closed_waiters.wait_until(state->mu, [&state] { return state->closed; });
}

RelayLink::Counters RelayLink::counters() const {
  std::lock_guard lock(state_->mu);
  return state_->counters;
}

}  // namespace vorel::net
