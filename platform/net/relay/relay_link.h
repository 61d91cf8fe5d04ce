// One authenticated connection to a relay server: the HTTP upgrade, the proof of this endpoint's
// id, then datagrams to and from peers by id, address records published and looked up.
//
// Outgoing frames wait in a bounded queue drained by a writer task; when it is full a datagram
// is dropped (QUIC resends what it needs) and a control frame waits in a small reserve beyond
// it. Incoming frames are handed to the handlers from the reader task, no lock held.
// Thread safety: any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/base/error.h"
#include "platform/net/identity.h"
#include "platform/net/relay/relay_stream.h"
#include "platform/net/relay/relay_url.h"
#include "platform/relay/address_record.h"
#include "platform/relay/frame.h"
#include "platform/runtime/task.h"

namespace vorel::net {

struct RelayPacket {
  EndpointId source;
  std::vector<uint8_t> frame_payload;  // the source id, then the datagram
  std::span<const uint8_t> datagram() const {
    return std::span<const uint8_t>(frame_payload).subspan(32);
  }
};

struct RelayLinkHandlers {
  std::function<void(std::vector<RelayPacket>& batch)> packets;  // one read's worth
  std::function<void(const EndpointId& peer)> peer_gone;  // a destination is not on this relay
  std::function<void()> closed;                           // once, when the link ends
};

struct RelayLinkState;

class RelayLink {
 public:
  // Connects, upgrades and proves `secret`'s id. Not time-bounded: the caller bounds it.
  // Errors: the stream's, kProtocol (the relay refused the upgrade or the proof).
  static runtime::Task<Result<std::shared_ptr<RelayLink>>> open(RelayUrl url, SecretKey secret,
                                                                RelayProxy proxy,
                                                                RelayLinkHandlers handlers);
  // The time a plain probe request takes to answer. Errors: the stream's, kProtocol.
  static runtime::Task<Result<std::chrono::nanoseconds>> probe(RelayUrl url, RelayProxy proxy);

  ~RelayLink();

  const RelayUrl& url() const;
  // What the relay told us after the proof: its UDP probe port and the address it sees us at.
  const relay::ServerReady& server_ready() const;

  // Queues a datagram for `peer`; false when it was dropped (queue full, link closed).
  bool send_packet(const EndpointId& peer, std::span<const uint8_t> datagram);
  // Stores an encoded record of our own id. Errors: kClosed, kProtocol (refused, with the
  // relay's reason). Not time-bounded.
  runtime::Task<Status> publish(std::vector<uint8_t> record);
  // The relay's record for `peer`, verified; nullopt when it has none. Errors: kClosed,
  // kProtocol (a record that does not verify or is not `peer`'s). Not time-bounded.
  runtime::Task<Result<std::optional<relay::AddressRecord>>> lookup(EndpointId peer);

  void close();
  bool is_closed() const;
  // Completes once the link has ended. Cancellation: total.
  runtime::Task<void> wait_closed();

  struct Counters {
    uint64_t sent_bytes = 0;      // datagram bytes handed to the relay
    uint64_t received_bytes = 0;  // datagram bytes received from it
    uint64_t dropped = 0;         // datagrams dropped at a full queue
  };
  Counters counters() const;

 private:
  explicit RelayLink(std::shared_ptr<RelayLinkState> state) : state_(std::move(state)) {}
  std::shared_ptr<RelayLinkState> state_;
};

}  // namespace vorel::net
