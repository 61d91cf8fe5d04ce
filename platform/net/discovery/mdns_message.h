// The multicast DNS messages (RFC 6762) local discovery speaks, without I/O. An endpoint is
// known on the link as "<id in base32>._vorel._udp.local"; a lookup asks for that name's TXT
// record, and the endpoint that owns it answers with one string per direct address
// ("ip:port"). Addresses found this way are only dialling hints: the handshake still checks
// that the peer holds the id's key.
//
// Parsing takes untrusted datagrams: every length and pointer is checked, name compression is
// followed a bounded number of times, and nothing is sized from a count in the message.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/net/identity.h"
#include "platform/net/socket_addr.h"

namespace vorel::net::discovery {

inline constexpr uint16_t kMdnsPort = 5353;
inline constexpr char kMdnsGroup[] = "224.0.0.251";
// Direct addresses an answer carries at most.
inline constexpr size_t kMostAnswerAddresses = 8;

// "<base32 id>._vorel._udp.local", lower case.
std::string service_name(const EndpointId& id);

// A query for `id`'s TXT record, asking for a unicast answer.
std::vector<uint8_t> encode_query(uint16_t transaction, const EndpointId& id);

struct Question {
  std::string name;  // lower case, dot-separated, without the final dot
  uint16_t type = 0;
  bool unicast_response = false;  // the QU bit
};

struct Query {
  uint16_t transaction = 0;
  std::vector<Question> questions;
};

// The questions of a query (a response gives nullopt), or nullopt when malformed.
std::optional<Query> parse_query(std::span<const uint8_t> datagram);

// Whether `question` asks for `id`'s record.
bool asks_for(const Question& question, const EndpointId& id);

// The answer to a query for `id` (`transaction` echoed; the question repeated, as a unicast
// reply to a querier not on port 5353 needs).
std::vector<uint8_t> encode_answer(uint16_t transaction, const EndpointId& id,
                                   std::span<const SocketAddr> addresses);

// The direct addresses a response gives for `id`'s name, or nullopt when it has no answer for
// it (or is malformed).
std::optional<std::vector<SocketAddr>> parse_answer(std::span<const uint8_t> datagram,
                                                    const EndpointId& id);

}  // namespace vorel::net::discovery
