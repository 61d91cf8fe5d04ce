// The datagrams two ends of a relayed connection exchange to find a direct path between them:
// "call me" (my candidate addresses, sent through the relay), "probe" (sent from the endpoint's
// socket to a candidate) and "answer" (sent back to where a probe came from, naming that
// address). They are shaped like STUN (RFC 7983's first byte and the magic cookie) so that the
// socket tells them from QUIC as it does net report answers, with message types of our own.
//
// Every message carries the connection's path tag and ends in a 16-byte MAC keyed with a secret
// both ends derive from their TLS session, over the sender's role and the message: nobody but
// the peer can make one, and a message cannot be reflected back to its sender as the peer's.
//
// Layout: type (2), body length (2), magic cookie (4), transaction id (12), tag (8), body, MAC.
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/net/socket_addr.h"

namespace vorel::net::detail {

using PathTag = std::array<uint8_t, 8>;
using PathTransaction = std::array<uint8_t, 12>;

// What both ends of one connection share: the MAC key and the tag that names the connection.
struct PathSecret {
  std::array<uint8_t, 32> key{};
  PathTag tag{};
  // The tag is a hash of the key: it names the connection without revealing the key.
  static PathSecret from_key(const std::array<uint8_t, 32>& key);
};

enum class PathMessageKind : uint16_t { kCallMe = 0x0FF1, kProbe = 0x0FF2, kAnswer = 0x0FF3 };

struct PathMessage {
  PathMessageKind kind = PathMessageKind::kProbe;
  PathTransaction transaction{};
  // Call me: the sender's candidates (at most kMostCandidates), and whether it wants ours back.
  std::vector<SocketAddr> candidates;
  bool wants_reply = false;
  // Call me: the sender's public IP address (port 0) when its NAT maps every destination to a
  // port of its own, so that none of its candidates lets us in unasked.
  std::optional<SocketAddr> varying_mapping;
  // Answer: the address the probe came from, as the answering end saw it.
  std::optional<SocketAddr> observed;
};

inline constexpr size_t kMostCandidates = 8;

// `from_client`: the sender dialled the connection.
std::vector<uint8_t> encode_path_message(const PathSecret& secret, bool from_client,
                                         const PathMessage& message);
// The tag of a datagram shaped like one of these messages, else nullopt (no MAC checked).
std::optional<PathTag> path_message_tag(std::span<const uint8_t> datagram);
// The message, when it is well formed and its MAC is the one the peer (the client when
// `from_client`) would have made with `secret`; else nullopt.
std::optional<PathMessage> decode_path_message(const PathSecret& secret, bool from_client,
                                               std::span<const uint8_t> datagram);

}  // namespace vorel::net::detail
