/*
 * Answers mDNS queries for one endpoint's name and looks up the names of others, using separate
 * sockets for the two jobs. The responder binds the shared mDNS port, joins the group on each
 * usable interface and runs one receive loop on a strand. That loop owns a share of the state, so
 * it can outlast the LocalDiscovery object until stop() closes the socket under it. A lookup opens
 * a short-lived socket on a port of its own and borrows only the list of interfaces the responder
 * joined. Message layout is left to mdns_message.h.
 */
#include "platform/net/discovery/local_discovery.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sodium.h>

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstring>

#include "platform/net/discovery/mdns_message.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/spawn.h"

namespace vorel::net::discovery {

using asio::ip::udp;

namespace {

constexpr size_t kDatagram = 9000;  // RFC 6762 §17: an mDNS message fits 9000 bytes
constexpr auto kRepeatQuery = std::chrono::milliseconds(250);
const asio::ip::address_v4 kGroup = asio::ip::make_address_v4(kMdnsGroup);

// The IPv4 addresses of the interfaces that are up and take multicast, loopback aside.
std::vector<asio::ip::address_v4> multicast_interfaces() {
  std::vector<asio::ip::address_v4> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs may list an interface with no address, so the null test has to come before the
    // family is read.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    if (!(it->ifa_flags & IFF_UP) || !(it->ifa_flags & IFF_MULTICAST) ||
        (it->ifa_flags & IFF_LOOPBACK)) {
      continue;
    }
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    // address_v4 takes its number in host byte order, while sockaddr_in holds network order.
    out.push_back(asio::ip::address_v4(ntohl(v4->sin_addr.s_addr)));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

struct LocalDiscoveryState {
  LocalDiscoveryState(runtime::Executor strand_in, udp::socket socket_in)
      : strand(std::move(strand_in)), socket(std::move(socket_in)) {}

  const runtime::Executor strand;
  udp::socket socket;  // on `strand` only
  EndpointId id{};
  std::function<std::vector<SocketAddr>()> addresses;
  // The interfaces whose join succeeded, set before the loop starts and not changed afterwards, so
  // lookups read it without the strand.
  std::vector<asio::ip::address_v4> interfaces;
  // Atomic because stop() sets it from the caller's thread while the loop reads it on the strand.
  std::atomic<bool> stopped{false};
  // On `strand` only: answers sent in the current second.
  std::chrono::steady_clock::time_point second{};
  size_t answers_this_second = 0;
};

namespace {

// Holds the state by shared_ptr for as long as it runs, so the socket and buffer stay valid under
// a pending receive. One datagram gets at most one answer, however many of its questions match.
runtime::Task<void> answer_loop(std::shared_ptr<LocalDiscoveryState> st) {
  std::vector<uint8_t> buffer(kDatagram);
  for (;;) {
    udp::endpoint from;
    auto [error, length] = co_await st->socket.async_receive_from(
        asio::buffer(buffer), from, asio::experimental::as_tuple(asio::use_awaitable));
    // stop() raises the flag before it closes the socket, so a receive that completes in between
    // ends the loop too. Other receive errors only cost that one datagram.
    if (error == asio::error::operation_aborted || st->stopped) break;
    if (error) continue;
    auto query = parse_query(std::span(buffer).first(length));
    if (!query) continue;
    for (const Question& question : query->questions) {
      if (!asks_for(question, st->id)) continue;
      const auto now = std::chrono::steady_clock::now();
      if (now - st->second >= std::chrono::seconds(1)) {
        st->second = now;
        st->answers_this_second = 0;
      }
      // The count is compared before it grows: with a limit of 20, the twentieth answer sees 19
      // and goes out, the twenty-first sees 20 and is dropped along with the rest of its datagram.
      // Only questions for our own name reach this line, so other traffic on the group uses up
      // nothing.
      if (st->answers_this_second++ >= LocalDiscovery::kMostAnswersPerSecond) break;
      const auto addresses = st->addresses();
      const auto answer = encode_answer(query->transaction, st->id, addresses);
      // A querier on another port than 5353, or one asking so, gets its answer directly;
      // others get it on the group, where every cache on the link may take it.
      const bool direct = question.unicast_response || from.port() != kMdnsPort;
      std::error_code ignored;
      st->socket.send_to(asio::buffer(answer), direct ? from : udp::endpoint(kGroup, kMdnsPort), 0,
                         ignored);
      break;
    }
  }
}

// Parameters are taken by value because they must live in the coroutine frame across suspensions.
// Port 0 gives a port other than 5353, so the responder above replies straight to this socket and
// it need not join the group.
runtime::Task<std::vector<SocketAddr>> ask(std::vector<asio::ip::address_v4> interfaces,
                                           EndpointId peer, runtime::Duration wait) {
  auto executor = co_await asio::this_coro::executor;
  udp::socket socket(executor, udp::v4());
  std::error_code error;
  socket.bind(udp::endpoint(udp::v4(), 0), error);
  if (error) co_return std::vector<SocketAddr>{};
  socket.set_option(asio::ip::multicast::hops(255), error);
  uint16_t transaction = 0;
  randombytes_buf(&transaction, sizeof transaction);
  const auto query = encode_query(transaction, peer);
  auto send_everywhere = [&] {
    for (const auto& interface : interfaces) {
      // Errors are dropped per interface, so one that refuses the query does not keep it from the
      // others.
      std::error_code ignored;
      socket.set_option(asio::ip::multicast::outbound_interface(interface), ignored);
      socket.send_to(asio::buffer(query), udp::endpoint(kGroup, kMdnsPort), 0, ignored);
    }
  };
  send_everywhere();
  const auto deadline = runtime::Clock::now() + wait;
  auto repeat_at = runtime::Clock::now() + kRepeatQuery;
  std::vector<uint8_t> buffer(kDatagram);
  while (runtime::Clock::now() < deadline) {
    // Each receive waits until the repeat is due or the deadline, whichever is nearer. With a wait
    // of 500 ms the query goes out at 0 and about 250 ms; with a wait of 100 ms the deadline comes
    // first and it goes out once.
    const auto until = std::min(deadline, repeat_at);
    auto receive = [&]() -> runtime::Task<std::optional<std::vector<SocketAddr>>> {
      udp::endpoint from;
      auto [failed, length] = co_await socket.async_receive_from(
          asio::buffer(buffer), from, asio::experimental::as_tuple(asio::use_awaitable));
      if (failed) co_return std::nullopt;
      co_return parse_answer(std::span(buffer).first(length), peer);
    };
    auto got = co_await runtime::with_timeout(until - runtime::Clock::now(), receive());
    // A time-out, a failed receive, a datagram that is no answer for this peer and an answer
    // without addresses all fall through here, and the loop listens on for the time left.
    if (got && *got && !(*got)->empty()) co_return std::move(**got);
    if (runtime::Clock::now() >= repeat_at) {
      send_everywhere();
      repeat_at = deadline;  // once
    }
  }
  co_return std::vector<SocketAddr>{};
}

}  // namespace

Result<std::shared_ptr<LocalDiscovery>> LocalDiscovery::start(
    EndpointId id, std::function<std::vector<SocketAddr>()> addresses) {
  auto strand = runtime::make_strand();
  udp::socket socket(strand);
  std::error_code error;
  socket.open(udp::v4(), error);
  // Other responders on this host (a system daemon, other endpoints) share the port.
  if (!error) socket.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) {
    // Both reuse options must be set before bind, which is where the kernel decides whether the
    // port can be shared.
    int on = 1;
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    socket.bind(udp::endpoint(udp::v4(), kMdnsPort), error);
  }
  if (error) return fail(Error::io("binding UDP port 5353: " + error.message()));
  auto interfaces = multicast_interfaces();
  std::vector<asio::ip::address_v4> joined;
  // Keeps the result of the latest join. If nothing joined, an error here is the reason reported;
  // if it is still clear, the loop had no interface to try.
  std::error_code last;
  for (const auto& interface : interfaces) {
    socket.set_option(asio::ip::multicast::join_group(kGroup, interface), last);
    if (!last) joined.push_back(interface);
  }
  if (joined.empty()) {
    return fail(Error::io("no interface joined the group " + std::string(kMdnsGroup) +
                          (last ? ": " + last.message() : ": no interface takes multicast")));
  }
  auto state = std::make_shared<LocalDiscoveryState>(strand, std::move(socket));
  state->id = id;
  state->addresses = std::move(addresses);
  state->interfaces = std::move(joined);
  // The state is complete before the loop is spawned, since the loop reads the id and the address
  // callback without a lock.
  runtime::spawn_on(strand, answer_loop(state));
  return std::shared_ptr<LocalDiscovery>(new LocalDiscovery(std::move(state)));
}

LocalDiscovery::~LocalDiscovery() { stop(); }

runtime::Task<std::vector<SocketAddr>> LocalDiscovery::lookup(EndpointId peer,
                                                               runtime::Duration wait) {
  // The interface list is copied into the frame of ask, so the lookup does not need this object
  // once it has started.
  return ask(state_->interfaces, peer, wait);
}

void LocalDiscovery::stop() {
  if (state_->stopped.exchange(true)) return;
  // The socket may be touched only on the strand, hence the post. The handler carries its own
  // reference to the state, as the destructor calls stop() and the object may be gone when it
  // runs. Closing cancels the pending receive, which wakes the loop to end.
  asio::post(state_->strand, [state = state_] {
    std::error_code ignored;
    state->socket.close(ignored);
  });
}

}  // namespace vorel::net::discovery
