// Asking the gateway of our network for a mapping of our UDP port, so that peers can send to us
// through a NAT that would otherwise let nothing in unasked (or, when it maps every destination
// to a port of its own, be useless to them): PCP (RFC 6887) first, then NAT-PMP (RFC 6886),
// which the same gateways often speak instead, then UPnP IGD.
//
// Blocking calls, bounded in time: run them on the runtime's blocking pool. Any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/base/error.h"
#include "platform/net/socket_addr.h"

namespace vorel::net {

struct PortMapping {
  enum class Protocol { kPcp, kNatPmp, kUpnp };
  Protocol protocol = Protocol::kNatPmp;
  SocketAddr external;  // where peers send to reach our port
  std::chrono::seconds lifetime{0};
  uint16_t local_port = 0;
  // UPnP: the gateway's control point and the address it forwards to, to renew and remove.
  std::string control_url, service_type, internal_ip;
  // PCP: the gateway's server and the mapping's nonce, to renew and remove.
  SocketAddr server;
  std::array<uint8_t, 12> nonce{};
};

// Maps UDP `local_port` by PCP with the server at `server` (a gateway's port 5351). Errors:
// kIo when it did not answer within its time, refused, or speaks only NAT-PMP (it said so).
Result<PortMapping> map_by_pcp(const SocketAddr& server, uint16_t local_port,
                               std::chrono::seconds lifetime);

// Maps UDP `local_port` for `lifetime` (asking for the same external port), by PCP, NAT-PMP,
// then UPnP IGD. Errors: kIo with what each protocol said, when none gave a mapping.
Result<PortMapping> map_udp_port(uint16_t local_port, std::chrono::seconds lifetime);
// Asks for the mapping to be made again, before it expires.
Result<PortMapping> renew_mapping(const PortMapping& mapping);
// Removes the mapping; failures are ignored (it expires by itself).
void remove_mapping(const PortMapping& mapping);

}  // namespace vorel::net
