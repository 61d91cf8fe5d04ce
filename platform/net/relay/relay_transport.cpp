/*
 * Keeps a link to the nearest relay, the home, with this endpoint's signed address record
 * published there, and opens links to other relays when a datagram or a lookup needs one. A
 * supervisor task loops: measure the relays, connect to the nearest, serve that link until it ends
 * or a much nearer relay turns up, then start over. Public methods meet that task through
 * RelayTransportState: they change fields under `mu` and ring its bell. Network waits and datagram
 * sends happen with `mu` released.
 */
#include "platform/net/relay/relay_transport.h"

#include <sodium.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "platform/base/log.h"
#include "platform/net/detail/wait_list.h"
#include "platform/runtime/doorbell.h"
#include "platform/runtime/spawn.h"
#include "platform/runtime/time.h"

namespace vorel::net {
namespace {

using namespace std::chrono_literals;

constexpr auto kProbeLimit = 3s;
constexpr auto kOpenLimit = 10s;
constexpr auto kPublishLimit = 10s;
constexpr auto kLookupLimit = 5s;
// The wait doubles after each failed round, 250 ms, 500 ms, 1 s and so on up to 30 s, and starts
// over once a home link has been served.
constexpr auto kBackoffFirst = 250ms;
constexpr auto kBackoffMax = 30s;
// A record lives this long on the relay and is published again well before it expires.
constexpr auto kRecordLifetime = 10min;
// Two more publishes (at 4 and 8 minutes) fall within a record's 10 minutes, so one that fails
// does not make it expire.
constexpr auto kRepublishEvery = 4min;
constexpr auto kRetryRefusedRecord = 30s;
// How often a map of several relays is measured again, and how much nearer another relay must
// be for the home to move: at most half the home's latency and 20 ms less.
constexpr auto kReprobeEvery = 5min;
constexpr auto kClearlyNearer = 20ms;
// Links to relays other than home (peers' home relays, lookups), at most this many.
constexpr size_t kMaxOtherLinks = 8;

uint64_t unix_micros(std::chrono::system_clock::time_point at) {
  return uint64_t(
      std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count());
}

// Full jitter: a random wait between half the step and the step.
runtime::Duration jittered(runtime::Duration step) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(step).count();
  const auto half = ms / 2;
  // randombytes_uniform excludes its bound, hence the + 1: a step of 250 ms gives 125 plus 0 to
  // 125, so 125 to 250 ms.
  return std::chrono::milliseconds(half + (half > 0 ? randombytes_uniform(uint32_t(half + 1)) : 0));
}

// A doorbell's wait with a value, so that it can be bounded by a time-out.
runtime::Task<bool> rung(runtime::Doorbell& bell) {
  co_await bell.wait();
  co_return true;
}

}  // namespace

// Shared by the transport, the supervisor and the background tasks. The supervisor task holds a
// strong reference to the state that holds its handle, a cycle that stop() breaks by dropping the
// handle.
struct RelayTransportState : std::enable_shared_from_this<RelayTransportState> {
  using Counters = RelayTransport::Counters;

  // `options` and `delivery` are set in start() before the supervisor is spawned and not changed
  // afterwards, which is why they are read without `mu`.
  RelayTransportOptions options;
  RelayDelivery delivery;
  runtime::Doorbell supervisor_bell;  // the home link closed, a republish asked for, stop
  bool republish_asked = false;       // guarded by mu: publish now, the record changed
  runtime::AbortOnDrop supervisor;

  mutable std::mutex mu;
  // Guarded by mu.
  bool stopped = false;
  // True once the home relay has answered a publish, false again when that link ends; true from
  // the start when there are no relays.
  bool online = false;
  std::shared_ptr<RelayLink> home;
  // Outlives `home`, so that reconnecting to the same relay is not counted as a change of home.
  std::optional<std::string> last_home_url;
  // The relay the supervisor is connected or connecting to: no second link may go there, as
  // the relay would let it replace the home link.
  std::optional<std::string> home_target;
  // Keyed by the URL's text. A link that has ended stays here until it is replaced, evicted or its
  // relay becomes the home target.
  std::map<std::string, std::shared_ptr<RelayLink>> others;
  // Keeps a burst of datagrams for one relay from starting an open for each of them.
  std::set<std::string> others_opening;  // links being opened in the background
  Counters retired_links;  // counters of links that have ended
  uint64_t home_changes = 0;
  detail::WaitList online_waiters;

  RelayLinkHandlers handlers_for(const std::string& url, bool is_home) {
    // Weak, because the state owns the links and the links own their handlers: a strong reference
    // would keep both alive for ever.
    std::weak_ptr<RelayTransportState> weak = weak_from_this();
    RelayLinkHandlers handlers;
    handlers.packets = [weak, url](std::vector<RelayPacket>& batch) {
      // Called without a test, so `delivery.packets` must be set; `peer_gone` may be left empty.
      if (auto self = weak.lock()) self->delivery.packets(url, batch);
    };
    handlers.peer_gone = [weak, url](const EndpointId& peer) {
      if (auto self = weak.lock(); self && self->delivery.peer_gone) self->delivery.peer_gone(url, peer);
    };
    handlers.closed = [weak, is_home] {
      auto self = weak.lock();
      if (!self) return;
      // Just the home link wakes the supervisor. The end of another link is noticed by link_to
      // through is_closed().
      if (is_home) self->supervisor_bell.ring();
    };
    return handlers;
  }

  // The pointer leads into options.urls, which does not change, so it lives as long as the state.
  const RelayUrl* find_url(const std::string& text) const {
    for (const auto& url : options.urls) {
      if (url.text == text) return &url;
    }
    return nullptr;
  }

  // Call it once for a link, under the same lock that takes the link out of `home` or `others`;
  // otherwise counters() would count its traffic twice or miss it.
  void absorb_counters(const std::shared_ptr<RelayLink>& link) {  // REQUIRES: mu held
    auto c = link->counters();
    retired_links.sent_bytes += c.sent_bytes;
    retired_links.received_bytes += c.received_bytes;
    retired_links.dropped += c.dropped;
  }

  // The link to the relay at `text`: home, one already open, or a new one (bounded in time).
  runtime::Task<std::shared_ptr<RelayLink>> link_to(RelayUrl url) {
    {
      std::lock_guard lock(mu);
      if (stopped) co_return nullptr;
      if (home && !home->is_closed() && home->url().text == url.text) co_return home;
      // The supervisor is connecting there, or its link has just ended. Callers treat the null as
      // "no link now".
      if (home_target == url.text) co_return nullptr;
      if (auto it = others.find(url.text); it != others.end() && !it->second->is_closed()) {
        co_return it->second;
      }
    }
    // `mu` is free while this waits, so the state may have changed by the time it returns, and two
    // callers may open the same relay at once.
    auto opened = co_await runtime::within(
        kOpenLimit, RelayLink::open(url, options.secret, options.proxy, handlers_for(url.text, false)),
        "timed out");
    if (!opened) co_return nullptr;
    std::shared_ptr<RelayLink> link = std::move(*opened);
    // Declared outside the lock's scope so that the last reference to an evicted link is dropped
    // after `mu` is released.
    std::shared_ptr<RelayLink> evicted;
    {
      std::lock_guard lock(mu);
      // stop() has already copied the links it closes, so a link added now would be left open.
      if (stopped) co_return nullptr;
      // An ended link, or one that a concurrent call opened meanwhile: the newer link takes its
      // place.
      if (auto it = others.find(url.text); it != others.end()) {
        absorb_counters(it->second);
        evicted = std::move(it->second);
        others.erase(it);
      } else if (others.size() >= kMaxOtherLinks) {
        // The map is sorted by URL text, so a ninth link pushes out the first in that order,
        // whatever its age or use.
        absorb_counters(others.begin()->second);
        evicted = std::move(others.begin()->second);
        others.erase(others.begin());
      }
      others[url.text] = link;
    }
    co_return link;
  }

  // Opens a link to `text` in the background; the datagram that asked for it is dropped.
  void open_other_later(const std::string& text) {  // REQUIRES: mu held
    if (home_target == text || others_opening.contains(text)) return;
    const RelayUrl* url = find_url(text);
    RelayUrl parsed;
    // Not a relay of our map, for example a peer's home relay: the text itself is parsed, and text
    // that does not parse is ignored.
    if (url == nullptr) {
      auto p = RelayUrl::parse(text);
      if (!p) return;
      parsed = std::move(*p);
    } else {
      parsed = *url;
    }
    others_opening.insert(text);
    // State and URL are passed as parameters, not captured: parameters are kept in the coroutine's
    // frame, while captures would die with the temporary lambda.
    runtime::spawn([](std::shared_ptr<RelayTransportState> self, RelayUrl url) -> runtime::Task<void> {
      co_await self->link_to(url);
      std::lock_guard lock(self->mu);
      self->others_opening.erase(url.text);
    }(shared_from_this(), std::move(parsed)));
  }

  std::vector<uint8_t> signed_record(const std::string& home_url) {
    relay::AddressRecord record;
    record.id = Identity::from_secret(options.secret).public_key;
    const auto now = std::chrono::system_clock::now();
    // lookup() prefers the record with the later timestamp, so each signing takes the current
    // time.
    record.timestamp_us = unix_micros(now);
    record.expires_us = unix_micros(now + kRecordLifetime);
    record.relay_url = home_url;
    if (delivery.direct_addresses) record.direct_addresses = delivery.direct_addresses();
    if (record.direct_addresses.size() > relay::kMaxRecordAddresses) {
      // Addresses past the limit are cut from the end, so the order in which they are given
      // decides which are kept.
      record.direct_addresses.resize(relay::kMaxRecordAddresses);
    }
    auto bytes = relay::sign_record(record, options.secret);
    // Empty when signing failed.
    return bytes ? std::move(*bytes) : std::vector<uint8_t>();
  }

  // Measures every relay of the map at once; the nearest first, unreachable ones left out.
  runtime::Task<std::vector<std::pair<runtime::Duration, RelayUrl>>> measure() {
    struct Results {
      std::mutex mu;
      std::vector<std::pair<runtime::Duration, RelayUrl>> reached;
      size_t pending = 0;
      runtime::Doorbell done;
    };
    // Shared with the probes, so that it stays valid for one still finishing after this frame has
    // gone.
    auto results = std::make_shared<Results>();
    // Set in full before the first probe starts; counting up in the loop could let an early answer
    // bring it to 0 too soon.
    results->pending = options.urls.size();
    std::vector<runtime::AbortOnDrop> probes;
    for (const auto& url : options.urls) {
      probes.emplace_back(runtime::spawn(
          [](std::shared_ptr<Results> results, RelayUrl url, RelayProxy proxy) -> runtime::Task<void> {
            auto latency = co_await runtime::within(kProbeLimit, RelayLink::probe(url, proxy),
                                                    "timed out");
            std::lock_guard lock(results->mu);
            if (latency) results->reached.emplace_back(*latency, url);
            // Failures and time-outs count down as well, so the wait ends after about kProbeLimit
            // even if no relay answers.
            if (--results->pending == 0) results->done.ring();
          }(results, url, options.proxy)));
    }
    // The count is checked under the lock before each wait, so a ring alone is not taken as proof
    // that all probes are done.
    for (;;) {
      {
        std::lock_guard lock(results->mu);
        if (results->pending == 0) break;
      }
      co_await results->done.wait();
    }
    std::lock_guard lock(results->mu);
    auto reached = results->reached;
    std::sort(reached.begin(), reached.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    co_return reached;
  }

  void set_online() {
    std::lock_guard lock(mu);
    // Waiters are woken on the change from offline to online, not at each later publish.
    if (!online) {
      online = true;
      online_waiters.wake_all();
    }
  }

  runtime::Task<void> supervise() {
    runtime::Duration backoff = kBackoffFirst;
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (stopped) co_return;
      }
      auto reached = co_await measure();
      if (reached.empty()) {
        if (log::enabled()) log::debug("no relay of the map answered; trying again");
        co_await runtime::sleep_for(jittered(backoff));
        backoff = std::min<runtime::Duration>(backoff * 2, kBackoffMax);
        continue;
      }
      auto home_latency = reached.front().first;
      RelayUrl home_url = reached.front().second;
      std::shared_ptr<RelayLink> replaced;
      {
        std::lock_guard lock(mu);
        // Set under the same lock that takes the relay out of `others`, so link_to cannot hand out
        // or start a second link to it in between.
        home_target = home_url.text;
        if (auto it = others.find(home_url.text); it != others.end()) {
          absorb_counters(it->second);
          replaced = std::move(it->second);
          others.erase(it);
        }
      }
      // Closed before the home link is opened, for the same reason, and with `mu` released.
      if (replaced) replaced->close();
      auto opened = co_await runtime::within(
          kOpenLimit,
          RelayLink::open(home_url, options.secret, options.proxy, handlers_for(home_url.text, true)),
          "timed out");
      if (!opened) {
        log::warn("cannot connect to relay " + home_url.text + ": " + opened.error().display());
        co_await runtime::sleep_for(jittered(backoff));
        backoff = std::min<runtime::Duration>(backoff * 2, kBackoffMax);
        // Starts again from measuring, so that a relay which no longer answers probes drops out of
        // the choice.
        continue;
      }
      std::shared_ptr<RelayLink> link = std::move(*opened);
      {
        std::lock_guard lock(mu);
        if (stopped) co_return;
        // The first home is not a change, nor is a return to the same relay: A, A, B counts one.
        if (last_home_url && *last_home_url != home_url.text) ++home_changes;
        last_home_url = home_url.text;
        home = link;
      }
      co_await serve_home(link, home_latency);
      {
        std::lock_guard lock(mu);
        online = false;
        // Under one lock with the reset below, so counters() finds this link's traffic either in
        // the retired sum or in the live link.
        absorb_counters(link);
        if (home == link) home.reset();
      }
      link->close();
      backoff = kBackoffFirst;
      // A planned move waits here as well, 125 to 250 ms, before measuring again.
      co_await runtime::sleep_for(jittered(backoff));
    }
  }

  // Keeps the home link published until it ends or a clearly nearer relay turns up.
  runtime::Task<void> serve_home(std::shared_ptr<RelayLink> link, runtime::Duration latency) {
    // Due at once: the first pass publishes, and that is what brings the endpoint online.
    auto next_publish = runtime::Clock::now();
    auto next_probe = runtime::Clock::now() + kReprobeEvery;
    bool published = false;
    for (;;) {
      if (link->is_closed()) co_return;
      bool asked = false;
      {
        std::lock_guard lock(mu);
        if (stopped) co_return;
        // Cleared before publishing, so a change that arrives during the publish sets it again and
        // gets its own pass.
        asked = std::exchange(republish_asked, false);
      }
      const auto now = runtime::Clock::now();
      // A request to republish brings the publish forward once the relay has kept a record. Before
      // that, the next attempt stays at its set time, so repeated requests do not hurry a relay
      // that refuses.
      if (now >= next_publish || (asked && published)) {
        auto result = co_await runtime::within(
            kPublishLimit, link->publish(signed_record(link->url().text)), "no answer in time");
        // kProtocol means the relay answered and said no; a closed link or a time-out comes as
        // another kind of error.
        const bool refused = !result && result.error().kind() == ErrorKind::kProtocol;
        if (result) {
          published = true;
          next_publish = now + kRepublishEvery;
          set_online();
        } else if (refused) {
          // The relay answered but would not keep the record (a clock far off from the relay's
          // makes it look expired, say). Dialling out still works: come online rather than wait
          // for ever, and try again later.
          log::warn(result.error().display());
          next_publish = now + kRetryRefusedRecord;
          set_online();
        } else {
          log::warn("relay " + link->url().text + " publishing the record: " +
                    result.error().display());
          if (!published) co_return;  // no answer: reconnect and try again
          // The record published earlier is still on the relay, so the link is kept and the
          // publish tried again soon.
          next_publish = now + 5s;
        }
      }
      if (options.urls.size() > 1 && now >= next_probe) {
        next_probe = now + kReprobeEvery;
        auto reached = co_await measure();
        // Both conditions must hold. With a home at 100 ms, a relay at 50 ms wins and one at 60 ms
        // does not (120 > 100); with a home at 30 ms, one at 15 ms does not either (35 > 30), but
        // one at 10 ms does. `latency` is the figure from when this home was chosen.
        if (!reached.empty() && reached.front().second.text != link->url().text &&
            reached.front().first * 2 <= latency && reached.front().first + kClearlyNearer <= latency) {
          if (log::enabled()) log::debug("moving home to the nearer relay " + reached.front().second.text);
          // Returning does not fix the new home: supervise() closes this link, measures again and
          // takes whichever relay is nearest then.
          co_return;
        }
      }
      const auto wake = std::min(next_publish, next_probe);
      co_await runtime::with_timeout(wake - runtime::Clock::now(), rung(supervisor_bell));
    }
  }
};

std::shared_ptr<RelayTransport> RelayTransport::start(RelayTransportOptions options,
                                                      RelayDelivery delivery) {
  auto state = std::make_shared<RelayTransportState>();
  state->options = std::move(options);
  state->delivery = std::move(delivery);
  if (state->options.urls.empty()) {
    // With no relays there is nothing to wait for, so wait_online() completes at once and no
    // supervisor runs.
    state->online = true;
  } else {
    state->supervisor = runtime::AbortOnDrop(runtime::spawn(
        [](std::shared_ptr<RelayTransportState> self) -> runtime::Task<void> {
          co_await self->supervise();
        }(state)));
  }
  return std::shared_ptr<RelayTransport>(new RelayTransport(std::move(state)));
}

RelayTransport::~RelayTransport() { stop(); }

bool RelayTransport::send(const std::string& relay_url, const EndpointId& peer,
                          std::span<const uint8_t> datagram) {
  std::shared_ptr<RelayLink> link;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return false;
    // An empty URL means the home relay. When there is no home, it matches nothing below and the
    // datagram is dropped.
    if (state_->home && (relay_url.empty() || state_->home->url().text == relay_url)) {
      link = state_->home;
    } else if (auto it = state_->others.find(relay_url); it != state_->others.end()) {
      link = it->second;
    } else if (!relay_url.empty()) {
      state_->open_other_later(relay_url);
      return false;
    }
  }
  // Sent after `mu` is released; the shared pointer keeps the link alive if it is evicted
  // meanwhile.
  return link && link->send_packet(peer, datagram);
}

runtime::Task<Status> RelayTransport::wait_online() {
  // A copy of its own, so that the mutex and the wait list outlive the transport if it is
  // destroyed during the wait.
  auto state = state_;
  co_await state->online_waiters.wait_until(state->mu,
                                            [&state] { return state->online || state->stopped; });
  std::lock_guard lock(state->mu);
  if (!state->online) co_return fail(Error::closed("endpoint closed"));
  co_return Status{};
}

bool RelayTransport::is_online() const {
  std::lock_guard lock(state_->mu);
  return state_->online;
}

std::optional<std::string> RelayTransport::home_url() const {
  std::lock_guard lock(state_->mu);
  if (!state_->home) return std::nullopt;
  return state_->home->url().text;
}

std::optional<std::string> RelayTransport::observed_address() const {
  std::lock_guard lock(state_->mu);
  if (!state_->home) return std::nullopt;
  return state_->home->server_ready().observed_addr;
}

std::vector<std::pair<std::string, uint16_t>> RelayTransport::probe_targets() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::pair<std::string, uint16_t>> out;
  std::vector<std::string> linked;
  auto add = [&](const std::shared_ptr<RelayLink>& link) {
    // Noted even if the relay announced port 0, so that the loop below does not add it again under
    // its default port.
    linked.push_back(link->url().authority());
    const uint16_t port = link->server_ready().udp_probe_port;
    if (port != 0) out.emplace_back(link->url().host, port);
  };
  if (state_->home) add(state_->home);
  for (const auto& [url, link] : state_->others) add(link);
  // A relay of the map we hold no link to answers on its own port, as relays do unless they
  // announce another: two answers tell whether our mapping depends on the destination.
  for (const auto& url : state_->options.urls) {
    if (std::find(linked.begin(), linked.end(), url.authority()) == linked.end()) {
      out.emplace_back(url.host, url.port);
    }
  }
  return out;
}

bool RelayTransport::has_relays() const { return !state_->options.urls.empty(); }

// Links are keyed by URL text, so another spelling would count as another relay. A URL with the
// host and port of a known relay gets that relay's text; others, and text that does not parse,
// come back unchanged.
std::string RelayTransport::canonical_url(const std::string& url) const {
  auto parsed = RelayUrl::parse(url);
  if (!parsed) return url;
  for (const auto& known : state_->options.urls) {
    if (known.host == parsed->host && known.port == parsed->port) return known.text;
  }
  return url;
}

// Asks all relays of the map at once and returns as soon as one has a record, without waiting for
// slower ones. nullopt when none has it or there are no relays.
runtime::Task<std::optional<relay::AddressRecord>> RelayTransport::lookup(EndpointId peer) {
  struct Search {
    std::mutex mu;
    std::optional<relay::AddressRecord> found;
    size_t pending = 0;
    runtime::Doorbell done;
  };
  auto state = state_;
  auto search = std::make_shared<Search>();
  search->pending = state->options.urls.size();
  if (search->pending == 0) co_return std::nullopt;
  std::vector<runtime::AbortOnDrop> askers;
  for (const auto& url : state->options.urls) {
    askers.emplace_back(runtime::spawn(
        [](std::shared_ptr<RelayTransportState> state, std::shared_ptr<Search> search,
           RelayUrl url, EndpointId peer) -> runtime::Task<void> {
          // Opening the link and asking are wrapped in one task, so kLookupLimit covers both: a
          // link that takes longer than 5 s to open counts as no answer.
          auto ask = [](std::shared_ptr<RelayTransportState> state, RelayUrl url,
                        EndpointId peer) -> runtime::Task<std::optional<relay::AddressRecord>> {
            auto link = co_await state->link_to(url);
            if (!link) co_return std::nullopt;
            auto answer = co_await link->lookup(peer);
            if (!answer) {
              log::warn("relay " + url.text + " lookup: " + answer.error().display());
              co_return std::nullopt;
            }
            co_return std::move(*answer);
          };
          auto answer = co_await runtime::with_timeout(kLookupLimit, ask(state, url, peer));
          std::lock_guard lock(search->mu);
          // The outer optional is empty after a time-out, the inner one when the relay has no
          // record. If several answers arrive before the waiter runs, the latest timestamp wins.
          if (answer && *answer && (!search->found || (**answer).timestamp_us > search->found->timestamp_us)) {
            search->found = std::move(**answer);
          }
          // Rings for the first record found, or when the last relay has answered without one.
          if (--search->pending == 0 || search->found) search->done.ring();
        }(state, search, url, peer)));
  }
  for (;;) {
    {
      std::lock_guard lock(search->mu);
      if (search->pending == 0 || search->found) co_return search->found;
    }
    co_await search->done.wait();
  }
}

void RelayTransport::republish() {
  {
    std::lock_guard lock(state_->mu);
    // The flag is set before the ring, so the supervisor finds it when it wakes.
    state_->republish_asked = true;
  }
  state_->supervisor_bell.ring();
}

void RelayTransport::stop() {
  std::shared_ptr<RelayLink> home;
  std::map<std::string, std::shared_ptr<RelayLink>> others;
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return;
    // Set in the same locked step that copies the links. link_to and the supervisor check it
    // before storing a new link, so none is added after the copy. A second call returns above.
    state_->stopped = true;
    home = state_->home;
    others = state_->others;
    state_->online_waiters.wake_all();
  }
  state_->supervisor_bell.ring();
  // Dropping the handle may end the supervisor before it clears `home`; the links stay in the
  // state, so counters() still includes them after a stop.
  state_->supervisor = runtime::AbortOnDrop();
  if (home) home->close();
  for (auto& [url, link] : others) link->close();
}

RelayTransport::Counters RelayTransport::counters() const {
  std::lock_guard lock(state_->mu);
  // Ended links' sums plus the links still held. `home_changes` is kept apart from the links and
  // filled in at the end.
  Counters total = state_->retired_links;
  auto add = [&total](const std::shared_ptr<RelayLink>& link) {
    if (!link) return;
    auto c = link->counters();
    total.sent_bytes += c.sent_bytes;
    total.received_bytes += c.received_bytes;
    total.dropped += c.dropped;
  };
  add(state_->home);
  for (auto& [url, link] : state_->others) add(link);
  total.home_changes = state_->home_changes;
  return total;
}

}  // namespace vorel::net
