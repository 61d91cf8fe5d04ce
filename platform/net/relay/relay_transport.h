// The relay side of an endpoint: the relay map, one home relay picked by latency and kept
// connected (reconnecting with jittered back-off, changing home only for a clearly nearer
// relay), this endpoint's address record published there, links opened on demand to the home
// relays of peers elsewhere, and lookups of other ids on every relay of the map.
//
// "Online" means connected to the home relay with the record published. An empty map is online
// at once. Thread safety: any thread; `send` never waits and may be called with any lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/net/identity.h"
#include "platform/net/relay/relay_link.h"
#include "platform/net/relay/relay_url.h"
#include "platform/relay/address_record.h"
#include "platform/runtime/task.h"

namespace vorel::net {

struct RelayTransportOptions {
  std::vector<RelayUrl> urls;  // the relay map
  RelayProxy proxy;
  SecretKey secret{};
};

// What the transport hands to, and asks of, its endpoint. Called without the transport's lock.
struct RelayDelivery {
  // Datagrams that came through the relay at `relay_url`.
  std::function<void(const std::string& relay_url, std::vector<RelayPacket>& batch)> packets;
  // The relay at `relay_url` says `peer` is not connected to it.
  std::function<void(const std::string& relay_url, const EndpointId& peer)> peer_gone;
  // The direct addresses to publish in the record ("ip:port" texts).
  std::function<std::vector<std::string>()> direct_addresses;
};

struct RelayTransportState;

class RelayTransport {
 public:
  // Starts the supervisor at once (nothing to do for an empty map).
  static std::shared_ptr<RelayTransport> start(RelayTransportOptions options,
                                               RelayDelivery delivery);
  ~RelayTransport();

  // Queues a datagram for `peer` through the relay at `relay_url` (the home relay when empty
  // or unknown to us and not yet connected). False when it was dropped.
  bool send(const std::string& relay_url, const EndpointId& peer,
            std::span<const uint8_t> datagram);

  // Completes once online. Not time-bounded. Cancellation: total. Errors: kClosed once stopped.
  runtime::Task<Status> wait_online();
  bool is_online() const;
  std::optional<std::string> home_url() const;
  // The address the home relay sees our TCP connection at, "ip:port".
  std::optional<std::string> observed_address() const;
  // (host, UDP probe port) of every relay linked now that has a probe port, home first, then
  // of the map's other relays at their URL's port.
  std::vector<std::pair<std::string, uint16_t>> probe_targets() const;
  bool has_relays() const;
  // The map's own URL for a relay at the same host and port as `url` (a ticket may carry only
  // the address), else `url` itself.
  std::string canonical_url(const std::string& url) const;

  // Looks `peer` up on every relay of the map at once; the first verified record wins. Each
  // relay gets a bounded time. nullopt when none has one.
  runtime::Task<std::optional<relay::AddressRecord>> lookup(EndpointId peer);

  // Asks for the record to be published again soon (the direct addresses changed).
  void republish();
  // Ends every link and the supervisor. Idempotent.
  void stop();

  struct Counters {
    uint64_t sent_bytes = 0;
    uint64_t received_bytes = 0;
    uint64_t dropped = 0;
    uint64_t home_changes = 0;
  };
  Counters counters() const;

 private:
  explicit RelayTransport(std::shared_ptr<RelayTransportState> state) : state_(std::move(state)) {}
  std::shared_ptr<RelayTransportState> state_;
};

}  // namespace vorel::net
