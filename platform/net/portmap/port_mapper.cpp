/*
 * Gets a UDP port mapping from the gateway by one of three protocols, and renews or removes it
 * later. Each protocol's function runs its whole exchange, blocking, and returns a PortMapping;
 * map_udp_port tries them in order and hands back the first success. No state is kept here between
 * calls: what a renewal or removal needs travels in the PortMapping, and its protocol field picks
 * the path. Callers keep the mapping returned last, since the external address and lifetime
 * granted may differ from those asked for.
 */
#include "platform/net/portmap/port_mapper.h"

#include <arpa/inet.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <natpmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "platform/net/portmap/pcp_message.h"

namespace vorel::net {
namespace {

using Clock = std::chrono::steady_clock;

// How long each protocol may take to answer: a gateway that speaks it answers within
// milliseconds, one that does not never will.
constexpr auto kNatPmpBudget = std::chrono::milliseconds(1500);
// PCP asks again at these times after the first request, then gives up at the budget.
constexpr std::chrono::milliseconds kPcpRetries[] = {std::chrono::milliseconds(250),
                                                     std::chrono::milliseconds(750)};
// With resends at 250 and 750 ms, the last request still has 750 ms to be answered.
constexpr auto kPcpBudget = std::chrono::milliseconds(1500);
constexpr int kUpnpDiscoveryMs = 1500;
constexpr char kDescription[] = "vorel";

// An in_addr holds its four bytes in network order, as from_ip is given them here, so nothing is
// swapped.
SocketAddr v4_address(in_addr ip, uint16_t port) {
  return SocketAddr::from_ip({reinterpret_cast<const uint8_t*>(&ip), 4}, port);
}

// The answer to the request pending on `natpmp`, retransmitted as the library times it, within
// kNatPmpBudget; NATPMP_TRYAGAIN when none came.
int natpmp_answer(natpmp_t& natpmp, natpmpresp_t& response) {
  const auto deadline = Clock::now() + kNatPmpBudget;
  for (;;) {
    timeval wait{};
    getnatpmprequesttimeout(&natpmp, &wait);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Sleep until the library's next resend or our own deadline, whichever is nearer: with 400 ms
    // left and a resend due in 0 s + 250000 us, this gives 250 ms.
    const auto ms = std::min<long>(left.count(), wait.tv_sec * 1000 + wait.tv_usec / 1000);
    pollfd fd{natpmp.s, POLLIN, 0};
    // Clamped at 0 because a negative time-out makes poll wait without limit. Its result is not
    // needed: the next call must run after a time-out too, as that is what resends the request.
    poll(&fd, 1, int(std::max<long>(ms, 0)));
    const int result = readnatpmpresponseorretry(&natpmp, &response);
    if (result != NATPMP_TRYAGAIN || Clock::now() >= deadline) return result;
  }
}

constexpr char kNoGateway[] = "no default gateway";

// A UDP socket connected to `server`, closed when it goes.
struct ConnectedSocket {
  // Connecting a UDP socket sends nothing. It fixes the peer, so that recv takes datagrams from
  // the server alone, makes the kernel choose a source address, and lets ICMP errors show up in
  // recv. On failure fd is -1, which users must test for.
  explicit ConnectedSocket(const SocketAddr& server)
      : fd(::socket(server.is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (fd >= 0 && ::connect(fd, server.raw(), server.length) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~ConnectedSocket() {
    if (fd >= 0) ::close(fd);
  }
  // The source address the kernel picked toward the server: PCP names it in the request.
  SocketAddr local() const {
    SocketAddr addr;
    // getsockname reads the length as the room available and writes back the size used.
    addr.length = sizeof addr.storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr.storage), &addr.length) != 0) {
      // A length of 0 marks an address as unset, as in pcp_message.cpp.
      addr.length = 0;
    }
    return addr;
  }
  int fd;
};

// One MAP exchange: the request, sent again at kPcpRetries, and the first response to it.
Result<pcp::MapResponse> pcp_exchange(const SocketAddr& server, pcp::MapRequest request) {
  ConnectedSocket socket(server);
  if (socket.fd < 0) return fail(Error::io("PCP: cannot reach the gateway: " + server.to_string()));
  // A PCP server compares this field with the datagram's source address and refuses the request
  // when they differ, so it is taken from the very socket that sends.
  request.client = socket.local().unmapped();
  // Encoded once: every resend has the same bytes and nonce, so an answer to any of them will do.
  const std::vector<uint8_t> datagram = pcp::encode_map_request(request);
  const auto start = Clock::now();
  size_t sent = 0;
  for (;;) {
    const auto elapsed = Clock::now() - start;
    // `sent` also indexes the next resend. After the first request it is 1 and waits for
    // kPcpRetries[0] (250 ms), then 2 for 750 ms; at 3 there are no more resends and the loop just
    // listens until the budget ends.
    if (sent == 0 || (sent <= std::size(kPcpRetries) && elapsed >= kPcpRetries[sent - 1])) {
      (void)::send(socket.fd, datagram.data(), datagram.size(), MSG_NOSIGNAL);
      ++sent;
    }
    if (elapsed >= kPcpBudget) return fail(Error::io("PCP: the gateway did not answer"));
    auto next = kPcpBudget;
    // For example, 100 ms after the first request the next event is the resend at 250 ms, so the
    // wait is 150 ms.
    if (sent <= std::size(kPcpRetries)) next = std::min(next, kPcpRetries[sent - 1]);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - elapsed);
    pollfd fd{socket.fd, POLLIN, 0};
    // At least 1 ms: a fraction of a millisecond would round to 0 and spin, and a negative value
    // would block without limit. A time-out or an interrupted poll goes round again, where the
    // budget is checked.
    if (::poll(&fd, 1, int(std::max<int64_t>(wait.count(), 1))) <= 0) continue;
    uint8_t answer[1100];  // the largest PCP message
    const ssize_t n = ::recv(socket.fd, answer, sizeof answer, 0);
    if (n <= 0) continue;  // e.g. an ICMP error for a gateway without the port: asked again
    // A wrong nonce, port or opcode or a short datagram fails to decode, and listening goes on. A
    // refusal or an answer in another version does decode, so it ends the exchange at once and
    // pcp_map turns it into an error.
    auto response = pcp::decode_map_response({answer, size_t(n)}, request.nonce,
                                             request.internal_port);
    if (response) return response;  // anything else is not ours, and ignored
  }
}

// Two exchanges on one handle, because the answer to a mapping request carries a port but no
// address. Each has its own kNatPmpBudget, so the call may take about 3 s.
Result<PortMapping> map_by_natpmp(uint16_t local_port, std::chrono::seconds lifetime) {
  natpmp_t natpmp;
  // Zeros mean no gateway is forced: the library looks up the default one.
  if (initnatpmp(&natpmp, 0, 0) < 0) return fail(Error::io(kNoGateway));
  natpmpresp_t response{};
  int result = sendpublicaddressrequest(&natpmp);
  // The library's send calls return a positive count on success and a negative error code, hence
  // the tests against 0.
  if (result >= 0) result = natpmp_answer(natpmp, response);
  if (result < 0) {
    closenatpmp(&natpmp);
    return fail(Error::io(result == NATPMP_TRYAGAIN ? "NAT-PMP: the gateway did not answer"
                                                    : "NAT-PMP: error " + std::to_string(result)));
  }
  // Copied out now: `pnu` is a union, and the mapping's answer is read into the same response.
  const in_addr public_ip = response.pnu.publicaddress.addr;
  result = sendnewportmappingrequest(&natpmp, NATPMP_PROTOCOL_UDP, local_port, local_port,
                                     uint32_t(lifetime.count()));
  if (result >= 0) result = natpmp_answer(natpmp, response);
  closenatpmp(&natpmp);
  if (result < 0) return fail(Error::io("NAT-PMP: mapping refused: error " + std::to_string(result)));
  PortMapping mapping;
  mapping.protocol = PortMapping::Protocol::kNatPmp;
  // The gateway may grant another port or a shorter lifetime than asked, so both come from its
  // answer.
  mapping.external = v4_address(public_ip, response.pnu.newportmapping.mappedpublicport);
  mapping.lifetime = std::chrono::seconds(response.pnu.newportmapping.lifetime);
  mapping.local_port = local_port;
  return mapping;
}

// Serves both the first request and renewals. The mapping goes back as it came, so its lifetime is
// the lease asked for, not one the gateway confirmed.
Result<PortMapping> add_upnp_mapping(PortMapping mapping) {
  const std::string port = std::to_string(mapping.local_port);
  const std::string lease = std::to_string(mapping.lifetime.count());
  // The port is passed twice, as external and as internal port; the null remote host lets any peer
  // send.
  int result = UPNP_AddPortMapping(mapping.control_url.c_str(), mapping.service_type.c_str(),
                                   port.c_str(), port.c_str(), mapping.internal_ip.c_str(),
                                   kDescription, "UDP", nullptr, lease.c_str());
  if (result != 0) return fail(Error::io("UPnP: mapping refused: error " + std::to_string(result)));
  return mapping;
}

Result<PortMapping> map_by_upnp(uint16_t local_port, std::chrono::seconds lifetime) {
  int error = 0;
  UPNPDev* devices = upnpDiscover(kUpnpDiscoveryMs, nullptr, nullptr, 0, 0, 2, &error);
  if (devices == nullptr) return fail(Error::io("UPnP: no gateway answered discovery"));
  UPNPUrls urls{};
  IGDdatas data{};
  char lan_address[64] = {};
  // 1: a connected gateway; 2: one that says it is not connected, which many say of themselves
  // while mapping ports all the same (the mapping request tells).
  const int found = UPNP_GetValidIGD(devices, &urls, &data, lan_address, sizeof lan_address);
  freeUPNPDevlist(devices);
  if (found != 1 && found != 2) {
    // Other nonzero results, such as a device that is no gateway, may have filled `urls` as well.
    if (found != 0) FreeUPNPUrls(&urls);
    return fail(Error::io("UPnP: no internet gateway"));
  }
  PortMapping mapping;
  mapping.protocol = PortMapping::Protocol::kUpnp;
  // Copied into strings, since `urls` is freed below while the mapping is kept for renewal.
  mapping.control_url = urls.controlURL;
  mapping.service_type = data.first.servicetype;
  mapping.internal_ip = lan_address;
  mapping.local_port = local_port;
  mapping.lifetime = lifetime;
  char external_ip[40] = {};
  const int asked = UPNP_GetExternalIPAddress(urls.controlURL, data.first.servicetype, external_ip);
  FreeUPNPUrls(&urls);
  in_addr ip{};
  // Checked before the port is asked for, so that failing here leaves no mapping behind on the
  // gateway.
  if (asked != 0 || inet_pton(AF_INET, external_ip, &ip) != 1) {
    return fail(Error::io("UPnP: the gateway gave no external address"));
  }
  mapping.external = v4_address(ip, local_port);
  return add_upnp_mapping(std::move(mapping));
}

// Shared by the first request, renewal and removal, which differ in what the mapping holds. At
// first `external` is unset and the gateway chooses; later the granted address is suggested, under
// the same nonce, so that it is kept.
Result<PortMapping> pcp_map(PortMapping mapping) {
  pcp::MapRequest request;
  request.internal_port = mapping.local_port;
  request.lifetime = mapping.lifetime;
  request.nonce = mapping.nonce;
  if (mapping.external.length) request.suggested = mapping.external;
  auto response = pcp_exchange(mapping.server, request);
  if (!response) return fail(response.error());
  // Tested first: this code is nonzero too and would otherwise read as a refusal.
  if (response->result == pcp::kResultUnsupportedVersion) {
    return fail(Error::io("PCP: the gateway speaks only NAT-PMP"));
  }
  if (response->result != 0) {
    return fail(Error::io("PCP: mapping refused: result " + std::to_string(response->result)));
  }
  mapping.external = response->external;
  mapping.lifetime = response->lifetime;
  return mapping;
}

// The default gateway's PCP server, as libnatpmp finds the gateway.
std::optional<SocketAddr> gateway_pcp_server() {
  natpmp_t natpmp;
  if (initnatpmp(&natpmp, 0, 0) < 0) return std::nullopt;
  in_addr gateway{};
  // Already in network order. No packet is sent to find it, but initnatpmp opens a socket, so the
  // handle is closed.
  gateway.s_addr = natpmp.gateway;
  closenatpmp(&natpmp);
  return v4_address(gateway, pcp::kServerPort);
}

}  // namespace

Result<PortMapping> map_by_pcp(const SocketAddr& server, uint16_t local_port,
                               std::chrono::seconds lifetime) {
  PortMapping mapping;
  mapping.protocol = PortMapping::Protocol::kPcp;
  mapping.server = server;
  mapping.local_port = local_port;
  mapping.lifetime = lifetime;
  // A fresh nonce for each new mapping; renewal and removal reuse the stored one.
  randombytes_buf(mapping.nonce.data(), mapping.nonce.size());
  return pcp_map(std::move(mapping));
}

// The protocols run one after another. When none of them gets an answer this takes about 4.5 s:
// 1.5 s for PCP, for NAT-PMP's first exchange and for UPnP discovery.
Result<PortMapping> map_udp_port(uint16_t local_port, std::chrono::seconds lifetime) {
  // Without a default route there is no gateway to ask (and UPnP's multicast has nowhere to go).
  const auto server = gateway_pcp_server();
  if (!server) return fail(Error::io(kNoGateway));
  auto pcp = map_by_pcp(*server, local_port, lifetime);
  if (pcp) return pcp;
  auto natpmp = map_by_natpmp(local_port, lifetime);
  if (natpmp) return natpmp;
  auto upnp = map_by_upnp(local_port, lifetime);
  if (upnp) return upnp;
  return fail(Error::io(pcp.error().display() + "; " + natpmp.error().display() + "; " +
                        upnp.error().display()));
}

Result<PortMapping> renew_mapping(const PortMapping& mapping) {
  if (mapping.protocol == PortMapping::Protocol::kPcp) return pcp_map(mapping);
  if (mapping.protocol == PortMapping::Protocol::kNatPmp) {
    // Asks for local_port as the external port again, whatever was granted before, so the result's
    // `external` is the one to use.
    return map_by_natpmp(mapping.local_port, mapping.lifetime);
  }
  // Goes straight to the stored control URL, without a new discovery or a new question for the
  // external address.
  return add_upnp_mapping(mapping);
}

void remove_mapping(const PortMapping& mapping) {
  if (mapping.protocol == PortMapping::Protocol::kPcp) {
    PortMapping removal = mapping;
    removal.lifetime = std::chrono::seconds(0);  // a lifetime of 0 removes it
    (void)pcp_map(std::move(removal));
    return;
  }
  if (mapping.protocol == PortMapping::Protocol::kNatPmp) {
    natpmp_t natpmp;
    if (initnatpmp(&natpmp, 0, 0) < 0) return;
    natpmpresp_t response{};
    // A lifetime of 0 removes the mapping.
    if (sendnewportmappingrequest(&natpmp, NATPMP_PROTOCOL_UDP, mapping.local_port, 0, 0) >= 0) {
      // Waiting for the answer lets the library resend a lost request; what it says is ignored.
      natpmp_answer(natpmp, response);
    }
    closenatpmp(&natpmp);
    return;
  }
  // A UPnP mapping is named by its external port, which add_upnp_mapping made equal to local_port.
  const std::string port = std::to_string(mapping.local_port);
  UPNP_DeletePortMapping(mapping.control_url.c_str(), mapping.service_type.c_str(), port.c_str(),
                         "UDP", nullptr);
}

}  // namespace vorel::net
