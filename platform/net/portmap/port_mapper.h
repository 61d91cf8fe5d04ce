// Asking the gateway of our network for a mapping of our UDP port, so that peers can send to us
// through a NAT that would otherwise let nothing in unasked (or, when it maps every destination
// to a port of its own, be useless to them): NAT-PMP (RFC 6886) first, then UPnP IGD.
//
// Blocking calls, bounded in time: run them on the runtime's blocking pool. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/base/error.h"
#include "platform/net/socket_addr.h"

namespace vorel::net {

struct PortMapping {
  enum class Protocol { kNatPmp, kUpnp };
  Protocol protocol = Protocol::kNatPmp;
  SocketAddr external;  // where peers send to reach our port
  std::chrono::seconds lifetime{0};
  uint16_t local_port = 0;
  // UPnP: the gateway's control point and the address it forwards to, to renew and remove.
  std::string control_url, service_type, internal_ip;
};

// Maps UDP `local_port` for `lifetime` (asking for the same external port), by NAT-PMP, then
// by UPnP IGD. Errors: kIo with what each protocol said, when neither gave a mapping.
Result<PortMapping> map_udp_port(uint16_t local_port, std::chrono::seconds lifetime);
// Asks for the mapping to be made again, before it expires.
Result<PortMapping> renew_mapping(const PortMapping& mapping);
// Removes the mapping; failures are ignored (it expires by itself).
void remove_mapping(const PortMapping& mapping);

}  // namespace vorel::net
