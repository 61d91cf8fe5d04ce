/*
 * Runs the relay's sockets on one io_context and connects them to a ServerCore. Each accepted
 * connection is a coroutine that reads an HTTP head and, once upgraded, feeds the bytes it reads
 * to the core, while a second coroutine writes the frames the core has queued. Received bytes,
 * closes, finished writes and timeouts go into the core, and after_core must follow them to carry
 * out the wakes and closes it asks for and to re-arm its timer. The coroutines share their state
 * without locks because a single thread runs the context, but that state may change across any
 * co_await.
 */
#include "relay/relay_server.h"

#include <csignal>
#include <cstdio>
#include <map>
#include <unordered_map>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/relay/stun.h"
#include "platform/relay/tcp_byte_stream.h"
#include "platform/relay/tls_stream.h"
#include "relay/http_head.h"
#include "relay/metrics.h"
#include "relay/token_bucket.h"

namespace vorel::relay {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
// Makes a failed operation return its error code as a value. With use_awaitable alone it would
// throw, and a cancelled wait would end the coroutine instead of letting its loop go on.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// Read buffers are per connection: small enough that thousands of idle clients cost little.
constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kWriteChunk = 64 * 1024;
constexpr size_t kMaxMetricsConnections = 16;
constexpr auto kMetricsTimeout = std::chrono::seconds(5);
// Answers on the probe port, for all senders together: a reflector is worth little to anyone
// spoofing sources, and honest clients send a handful.
constexpr uint64_t kStunAnswersPerSecond = 10'000;
constexpr auto kStopGrace = std::chrono::milliseconds(200);
constexpr int kPortAttempts = 20;

// Reads both clocks: the steady one for deadlines, which a change of the system time must not
// move, and Unix microseconds, the unit that record expiry is measured in.
Time now() {
  const auto unix = std::chrono::system_clock::now().time_since_epoch();
  return {std::chrono::steady_clock::now(),
          static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(unix).count())};
}

// An IPv4 peer on a dual-stack IPv6 socket shows up with a v4-mapped IPv6 address. Turning it back
// gives the peer the same text whichever kind of socket it came through.
asio::ip::address unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// IPv6 addresses are put in brackets so that the port's colon can be told from theirs. udp_loop
// parses this text back into a SocketAddr.
std::string text_of(const asio::ip::address& address, uint16_t port) {
  const auto plain = unmapped(address);
  return plain.is_v6() ? "[" + plain.to_string() + "]:" + std::to_string(port)
                       : plain.to_string() + ":" + std::to_string(port);
}

asio::ip::address address_of(const net::SocketAddr& addr) {
  std::error_code ignored;
  return asio::ip::make_address(addr.ip_string(), ignored);
}

// Completion handler of the spawned coroutines; the pointer is null after a normal end. A standard
// exception that escapes one coroutine is printed here and the others keep running.
void report_exception(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::fprintf(stderr, "vorel-relay: unexpected failure: %s\n", x.what());
  }
}

// A view, not a copy: the text must outlive the write that uses it, so callers keep their response
// in a local across the co_await.
std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// One upgraded connection: its stream, and the timer its writer parks on.
struct Session {
  Session(ConnectionId id, std::shared_ptr<ByteStream> stream, asio::io_context& io)
      : id(id), stream(std::move(stream)), wake(io) {}
  // Ends both coroutines of a connection: closing the stream fails a pending read or write, and
  // cancelling the timer resumes a parked writer. The flag is set first so that whoever resumes
  // sees it, and it makes repeated calls harmless.
  void close() {
    if (closed) return;
    closed = true;
    stream->close();
    wake.cancel();
  }
  ConnectionId id;
  std::shared_ptr<ByteStream> stream;
  asio::steady_timer wake;
  bool closed = false;
};

// Closes a stream unless cancelled first; says whether it fired.
struct Watchdog {
  explicit Watchdog(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  // To the waiting coroutine a timeout looks like any other failed read, so this flag is what
  // tells the two apart.
  bool fired = false;
};

}  // namespace

struct RelayServer::Impl {
  asio::io_context io{1};
  RelayOptions options;
  std::shared_ptr<const TlsServerConfig> tls;
  std::unique_ptr<ServerCore> core;
  DriverCounters driver;
  tcp::acceptor acceptor{io};
  udp::socket udp_socket{io};
  tcp::acceptor metrics_acceptor{io};
  asio::steady_timer core_timer{io};
  asio::signal_set signals{io};
  std::unordered_map<ConnectionId, std::shared_ptr<Session>> sessions;
  // Connections before their upgrade (and metrics connections), to close them on stop.
  std::map<uint64_t, std::weak_ptr<ByteStream>> pending_streams;
  uint64_t next_pending = 0;
  ConnectionId next_id = 1;
  size_t metrics_open = 0;
  bool stopping = false;
  TokenBucket stun_bucket{kStunAnswersPerSecond, kStunAnswersPerSecond,
                          std::chrono::steady_clock::now()};
  std::string listen_text;
  std::optional<std::string> metrics_text;

  Status bind_listeners();
  void begin_stop();
  void after_core();
  runtime::Task<void> accept_loop();
  runtime::Task<void> handle_connection(tcp::socket socket);
  runtime::Task<void> writer(std::shared_ptr<Session> session);
  runtime::Task<void> core_timer_loop();
  runtime::Task<void> udp_loop();
  runtime::Task<void> metrics_loop();
  runtime::Task<void> serve_metrics(tcp::socket socket);
  std::shared_ptr<Watchdog> watch(std::shared_ptr<ByteStream> stream,
                                  std::chrono::milliseconds limit);
  runtime::Task<Result<std::pair<HttpRequest, std::string>>> read_request(ByteStream& stream);
  // Stores a weak pointer, so being listed does not keep a stream alive. The caller must erase the
  // returned key, since the map's size is also what limits connections that are not upgraded yet.
  uint64_t track(const std::shared_ptr<ByteStream>& stream) {
    pending_streams.emplace(next_pending, stream);
    return next_pending++;
  }
};

namespace {

// Each step runs only if the ones before it succeeded, so ec holds the first failure. Both options
// must be set before bind: reuse_address lets a restarted relay take its port while old
// connections linger, and v6_only(false) lets an IPv6 wildcard address accept IPv4 as well. On
// failure the acceptor is closed, so it can be opened again.
Status open_tcp(tcp::acceptor& acceptor, const tcp::endpoint& at) {
  std::error_code ec;
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && at.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::error_code ignored;
    acceptor.close(ignored);
    return fail(Error::io("cannot listen on " + text_of(at.address(), at.port()) + ": " +
                          ec.message()));
  }
  return {};
}

// Sets no reuse_address, so a port that another socket holds makes bind fail, which is the signal
// bind_listeners needs to try another.
Status open_udp(udp::socket& socket, const udp::endpoint& at) {
  std::error_code ec;
  socket.open(at.protocol(), ec);
  if (!ec && at.address().is_v6()) socket.set_option(asio::ip::v6_only(false), ec);
  if (!ec) socket.bind(at, ec);
  if (ec) {
    std::error_code ignored;
    socket.close(ignored);
    return fail(Error::io("cannot bind the UDP probe port " + text_of(at.address(), at.port()) +
                          ": " + ec.message()));
  }
  return {};
}

}  // namespace

Status RelayServer::Impl::bind_listeners() {
  const auto ip = address_of(options.listen);
  const uint16_t wanted = options.listen.port();
  // With port 0 the system picks the TCP port, which may be taken on UDP: try again then.
  for (int attempt = 0;; ++attempt) {
    // TCP is bound first because its port, possibly picked by the system, is then read back and
    // asked for on UDP.
    if (auto listening = open_tcp(acceptor, {ip, wanted}); !listening) return listening;
    const uint16_t port = acceptor.local_endpoint().port();
    auto bound = open_udp(udp_socket, {ip, port});
    if (bound) {
      listen_text = text_of(ip, port);
      options.core.udp_probe_port = port;
      break;
    }
    std::error_code ignored;
    acceptor.close(ignored);
    // A fixed port fails at once, since a retry would ask for the same one. With port 0, attempts
    // 0 to 19 are made and the last UDP error is returned. The acceptor was closed above because
    // an open one cannot be opened again.
    if (wanted != 0 || attempt + 1 == kPortAttempts) return bound;
  }
  if (options.metrics) {
    const auto metrics_ip = address_of(*options.metrics);
    if (auto listening = open_tcp(metrics_acceptor, {metrics_ip, options.metrics->port()});
        !listening) {
      return listening;
    }
    metrics_text = text_of(metrics_ip, metrics_acceptor.local_endpoint().port());
  }
  return {};
}

Result<std::unique_ptr<RelayServer>> RelayServer::bind(RelayOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  if (impl->options.tls_cert) {
    // The key is read without a check, relying on parse_options to accept the certificate and key
    // only together. Loading comes before the listeners, so an unusable file fails before a port
    // is taken.
    auto tls = TlsServerConfig::load(*impl->options.tls_cert, *impl->options.tls_key);
    if (!tls) return fail(tls.error());
    impl->tls = *tls;
  }
  if (auto bound = impl->bind_listeners(); !bound) return fail(bound.error());
  // Built after the listeners because bind_listeners fills in the udp_probe_port of the settings
  // passed here.
  impl->core = std::make_unique<ServerCore>(impl->options.core);
  return std::unique_ptr<RelayServer>(new RelayServer(std::move(impl)));
}

RelayServer::RelayServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RelayServer::~RelayServer() = default;

std::string RelayServer::listen_address() const { return impl_->listen_text; }
std::optional<std::string> RelayServer::metrics_address() const { return impl_->metrics_text; }

// Blocks until the context stops or runs out of work. The coroutines and the signal handler refer
// to the Impl, so the server must stay alive throughout.
void RelayServer::run() {
  Impl& s = *impl_;
  s.signals.add(SIGINT);
  s.signals.add(SIGTERM);
  s.signals.async_wait([&s](std::error_code ec, int) {
    if (!ec) s.begin_stop();
  });
  // A new timer's expiry lies in the past, so without this the timer loop would call the core at
  // once. The maximum stands for no deadline, and after_core uses the same value.
  s.core_timer.expires_at(asio::steady_timer::time_point::max());
  asio::co_spawn(s.io, s.accept_loop(), report_exception);
  asio::co_spawn(s.io, s.core_timer_loop(), report_exception);
  asio::co_spawn(s.io, s.udp_loop(), report_exception);
  if (s.metrics_acceptor.is_open()) asio::co_spawn(s.io, s.metrics_loop(), report_exception);
  s.io.run();
}

// Posted rather than called, so the shared state is touched only on the thread that runs the
// context, even if stop comes from another.
void RelayServer::stop() {
  asio::post(impl_->io, [impl = impl_.get()] { impl->begin_stop(); });
}

// Closes every listener and connection; the coroutines unwind from their failed waits, and the
// context stops shortly after in case one is slow to.
void RelayServer::Impl::begin_stop() {
  // A signal and stop() may both lead here; the second one does nothing.
  if (stopping) return;
  stopping = true;
  std::error_code ignored;
  acceptor.close(ignored);
  udp_socket.close(ignored);
  metrics_acceptor.close(ignored);
  signals.cancel(ignored);
  core_timer.cancel();
  // Closing a session does not remove it from the map. Its own coroutine erases it later, when it
  // resumes, so this loop's iterators stay valid.
  for (auto& [id, session] : sessions) session->close();
  for (auto& [key, weak] : pending_streams) {
    if (auto stream = weak.lock()) stream->close();
  }
  // The handler holds the shared pointer to its own timer, which keeps the timer alive for the 200
  // ms after this function returns.
  auto grace = std::make_shared<asio::steady_timer>(io, kStopGrace);
  grace->async_wait([this, grace](std::error_code) { io.stop(); });
}

// Runs the core's outputs, then re-arms its timer.
void RelayServer::Impl::after_core() {
  while (auto output = core->poll_output()) {
    if (auto* wake = std::get_if<WakeWriter>(&*output)) {
      // A connection has no session before its upgrade response is written, or after its reader
      // has finished, and an output for it is then skipped. handle_connection makes up for a
      // skipped close by asking is_open before it creates the session.
      if (auto found = sessions.find(wake->connection); found != sessions.end()) {
        found->second->wake.cancel();
      }
    } else if (auto* close = std::get_if<CloseConnection>(&*output)) {
      if (auto found = sessions.find(close->connection); found != sessions.end()) {
        found->second->close();
      }
    }
  }
  const auto next = core->next_timeout().value_or(asio::steady_timer::time_point::max());
  // Setting the expiry cancels the pending wait and so wakes core_timer_loop. An unchanged
  // deadline is therefore left alone, and while stopping the timer is not armed again.
  if (!stopping && next != core_timer.expiry()) core_timer.expires_at(next);
}

runtime::Task<void> RelayServer::Impl::core_timer_loop() {
  while (!stopping) {
    co_await core_timer.async_wait(kTuple);
    if (stopping) break;
    // The wait ends when the deadline passes but also when after_core moves it, so the expiry
    // decides, not the error code. If a deadline 30 s away is moved to 5 s, the wait is cancelled,
    // the new expiry is still ahead, and the loop waits again for 5 s.
    if (core_timer.expiry() <= std::chrono::steady_clock::now()) {
      core->handle_timeout(now());
      after_core();
    }
  }
}

runtime::Task<void> RelayServer::Impl::accept_loop() {
  asio::steady_timer backoff(io);
  while (!stopping) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (stopping) break;
    if (ec) {
      // Out of descriptors, say: wait a little rather than spin.
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(kTuple);
      continue;
    }
    asio::co_spawn(io, handle_connection(std::move(socket)), report_exception);
  }
}

// The handler shares ownership of the watchdog, so the timer runs on even if the caller drops its
// pointer. It holds the stream only weakly, so a finished connection is not kept until the limit.
// Cancelling the timer disarms it.
std::shared_ptr<Watchdog> RelayServer::Impl::watch(std::shared_ptr<ByteStream> stream,
                                                   std::chrono::milliseconds limit) {
  auto dog = std::make_shared<Watchdog>(io);
  dog->timer.expires_after(limit);
  dog->timer.async_wait([dog, weak = std::weak_ptr<ByteStream>(stream)](std::error_code ec) {
    if (ec) return;
    // Set before the close, so the coroutine whose read then fails already sees it.
    dog->fired = true;
    if (auto alive = weak.lock()) alive->close();
  });
  return dog;
}

runtime::Task<Result<std::pair<HttpRequest, std::string>>> RelayServer::Impl::read_request(
    ByteStream& stream) {
  std::string buffered;
  std::vector<uint8_t> chunk(2048);
  std::optional<size_t> end;
  // A head may arrive in pieces, so the whole buffer is searched again after each read.
  while (!(end = find_head_end(buffered))) {
    if (buffered.size() >= kMaxRequestHead) {
      co_return fail(Error::protocol("request head over " + std::to_string(kMaxRequestHead) +
                                     " bytes"));
    }
    auto n = co_await stream.read_some(chunk);
    if (!n) co_return fail(n.error());
    buffered.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  auto request = parse_request_head(std::string_view(buffered).substr(0, *end));
  if (!request) co_return fail(request.error());
  // Bytes past the blank line are handed back, because a client may send its first frames right
  // behind the head. With 200 bytes buffered and a head of 120, the second part holds 80.
  co_return std::make_pair(std::move(*request), buffered.substr(*end));
}

runtime::Task<void> RelayServer::Impl::handle_connection(tcp::socket socket) {
  std::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) co_return;
  // Bounds the connections the core does not know about yet. Metrics connections are in the same
  // map and count here too.
  if (pending_streams.size() >= options.core.max_clients) {
    ++driver.pending_refused;
    co_return;  // the socket closes as it goes
  }
  // Taken before the socket is moved into a stream, after which it can no longer be asked for its
  // peer.
  const std::string observed = text_of(remote.address(), remote.port());
  std::shared_ptr<ByteStream> stream;
  TlsStream* tls_stream = nullptr;
  if (tls) {
    auto made = TlsStream::server(make_tcp_byte_stream(std::move(socket)), tls);
    if (!made) co_return;
    // Kept beside the owning pointer, which has the base type, to call handshake below. It is
    // valid as long as stream is.
    tls_stream = made->get();
    stream = std::move(*made);
  } else {
    stream = make_tcp_byte_stream(std::move(socket));
  }
  const uint64_t tracked = track(stream);
  // Erases the entry on every way out, exceptions included. An upgraded connection erases it
  // earlier, and erasing a missing key does nothing.
  struct Untrack {
    Impl& impl;
    uint64_t key;
    ~Untrack() { impl.pending_streams.erase(key); }
  } untrack{*this, tracked};
  // One deadline covers the TLS handshake, the request head and the response. It is not restarted
  // between them, so a client cannot gain time by being slow at each step.
  auto dog = watch(stream, options.core.handshake_timeout);

  if (tls_stream != nullptr) {
    if (auto shaken = co_await tls_stream->handshake(); !shaken) {
      ++(dog->fired ? driver.http_timeouts : driver.tls_handshake_failures);
      stream->close();
      co_return;
    }
  }
  auto request = co_await read_request(*stream);
  if (!request) {
    // Three cases: a timeout is counted, a malformed or oversized head is counted and answered
    // with 400, and a lost connection is neither counted nor answered.
    if (dog->fired) {
      ++driver.http_timeouts;
    } else if (request.error().kind() == ErrorKind::kProtocol) {
      ++driver.http_refused;
      const std::string response = error_response(400, request.error().display());
      (void)co_await stream->write_all(bytes_of(response));
    }
    stream->close();
    co_return;
  }
  std::string response;
  // Every route but kUpgrade fills response, and the check after the switch relies on that: an
  // empty one means go on and upgrade. Metrics get a 404 here, as they are served on their own
  // listener.
  switch (route(request->first)) {
    case Route::kProbe:
      ++driver.http_probes;
      response = no_content_response();
      break;
    case Route::kUpgradeMissing:
      ++driver.http_refused;
      response = error_response(400, "expected the header Upgrade: " +
                                         std::string(kUpgradeProtocol));
      break;
    case Route::kMetrics:
    case Route::kNotFound:
      ++driver.http_refused;
      response = error_response(404, "not found; a relay serves " + std::string(kUpgradePath));
      break;
    case Route::kUpgrade:
      break;
  }
  if (!response.empty()) {
    (void)co_await stream->write_all(bytes_of(response));
    stream->close();
    co_return;
  }

  const ConnectionId id = next_id++;
  // The core is asked before the upgrade is confirmed, so a refusal can still go out as a plain
  // 503.
  if (auto opened = core->handle_open(id, observed, now()); !opened) {
    ++driver.http_refused;
    response = error_response(503, opened.error().display());
    (void)co_await stream->write_all(bytes_of(response));
    stream->close();
    co_return;
  }
  ++driver.http_upgrades;
  response = switching_protocols_response();
  auto written = co_await stream->write_all(bytes_of(response));
  dog->timer.cancel();
  // While the response was being written the relay may have begun to stop, or the core may have
  // closed this id. handle_closed then pairs with the handle_open above, so the core does not keep
  // the connection.
  if (!written || stopping || !core->is_open(id)) {
    core->handle_closed(id, now());
    after_core();
    stream->close();
    co_return;
  }
  // Frees the pending place now. Left to Untrack, it would be held for the whole session and count
  // against new connections.
  pending_streams.erase(tracked);
  auto session = std::make_shared<Session>(id, stream, io);
  // Registered before any bytes reach the core, so that a wake or close they cause finds the
  // session.
  sessions.emplace(id, session);
  asio::co_spawn(io, writer(session), report_exception);
  if (!request->second.empty()) core->handle_bytes(id, bytes_of(request->second), now());
  after_core();

  std::vector<uint8_t> buffer(kReadChunk);
  while (!session->closed) {
    auto n = co_await stream->read_some(buffer);
    if (!n) break;
    core->handle_bytes(id, std::span(buffer).first(*n), now());
    after_core();
  }
  // While stopping, the core is no longer told, as everything is being torn down.
  if (!stopping) {
    core->handle_closed(id, now());
    after_core();
  }
  // Also wakes a parked writer so that it can end. The writer shares ownership of the session, so
  // erasing it from the map does not destroy it too early.
  session->close();
  sessions.erase(id);
}

// Drains the core's queue for one connection: frames are gathered into writes of up to
// kWriteChunk bytes (a larger frame goes alone).
runtime::Task<void> RelayServer::Impl::writer(std::shared_ptr<Session> session) {
  std::vector<uint8_t> chunk;
  while (!session->closed) {
    auto frames = core->poll_writes(session->id);
    if (frames.empty()) {
      // The core is polled before parking, with no co_await in between, so a frame cannot slip in
      // unseen. A wake that comes during a write finds nothing to cancel and is not needed, since
      // the loop polls again afterwards.
      session->wake.expires_at(asio::steady_timer::time_point::max());
      co_await session->wake.async_wait(kTuple);
      continue;
    }
    bool ok = true;
    for (size_t i = 0; i < frames.size() && ok;) {
      chunk.clear();
      // With frames of 30,000, 30,000 and 10,000 bytes, the first two go out as one write of
      // 60,000, because the third would make 70,000, over the limit of 65,536. The test for an
      // empty chunk lets a frame above the limit through and keeps the loop moving.
      while (i < frames.size() &&
             (chunk.empty() || chunk.size() + frames[i].size() <= kWriteChunk)) {
        chunk.insert(chunk.end(), frames[i].begin(), frames[i].end());
        ++i;
      }
      ok = (co_await session->stream->write_all(chunk)).has_value();
    }
    if (!ok || session->closed || stopping) {
      session->close();
      break;
    }
    // Called once per polled batch, however many writes it took, and only after all of them
    // succeeded.
    core->handle_written(session->id, now());
    after_core();
  }
}

runtime::Task<void> RelayServer::Impl::udp_loop() {
  std::array<uint8_t, 1500> buffer;
  udp::endpoint from;
  while (!stopping) {
    auto [ec, n] = co_await udp_socket.async_receive_from(asio::buffer(buffer), from, kTuple);
    if (stopping || ec == asio::error::operation_aborted) break;
    // Other receive errors, such as an unreachable notice for an earlier answer, concern one
    // sender, so the loop keeps serving the rest.
    if (ec) continue;
    auto transaction = parse_stun_binding_request(std::span(buffer).first(n));
    // Parsing comes first, so datagrams that are not Binding requests use up none of the answer
    // budget.
    if (!transaction || !stun_bucket.take(1, std::chrono::steady_clock::now())) {
      ++driver.stun_dropped;
      continue;
    }
    auto mapped = net::SocketAddr::parse(text_of(from.address(), from.port()));
    if (!mapped) {
      ++driver.stun_dropped;
      continue;
    }
    const auto response = stun_binding_response(*transaction, *mapped);
    ++driver.stun_requests;
    // The result is dropped: a lost answer looks to the sender like any lost datagram. The next
    // receive waits for this send, so response and from stay unchanged until it is done.
    co_await udp_socket.async_send_to(asio::buffer(response), from, kTuple);
  }
}

runtime::Task<void> RelayServer::Impl::metrics_loop() {
  while (!stopping) {
    auto [ec, socket] = co_await metrics_acceptor.async_accept(kTuple);
    if (stopping || ec == asio::error::operation_aborted) break;
    // At 16 open connections a further socket is not served; it closes when it goes out of scope
    // at the end of this pass.
    if (ec || metrics_open >= kMaxMetricsConnections) continue;
    asio::co_spawn(io, serve_metrics(std::move(socket)), report_exception);
  }
}

runtime::Task<void> RelayServer::Impl::serve_metrics(tcp::socket socket) {
  ++metrics_open;
  // Lowers the count however the coroutine ends, so a failed request does not use up a place for
  // good.
  struct Release {
    size_t& open;
    ~Release() { --open; }
  } release{metrics_open};
  std::shared_ptr<ByteStream> stream = make_tcp_byte_stream(std::move(socket));
  const uint64_t tracked = track(stream);
  auto dog = watch(stream, std::chrono::duration_cast<std::chrono::milliseconds>(kMetricsTimeout));
  auto request = co_await read_request(*stream);
  std::string response;
  if (!request) {
    if (request.error().kind() == ErrorKind::kProtocol) {
      response = error_response(400, request.error().display());
    }
  } else if (route(request->first) == Route::kMetrics) {
    // Counted before rendering, so the page includes the request that asked for it.
    ++driver.metrics_requests;
    response = ok_response(kMetricsContentType, render_metrics(core->counters(), driver));
  } else {
    response = error_response(404, "not found; metrics are at /metrics");
  }
  // The response is still empty after a timeout or a lost connection, when there is nobody left to
  // answer.
  if (!response.empty()) (void)co_await stream->write_all(bytes_of(response));
  dog->timer.cancel();
  stream->close();
  pending_streams.erase(tracked);
}

}  // namespace vorel::relay
