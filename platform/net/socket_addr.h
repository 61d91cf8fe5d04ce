// A UDP socket address (IPv4 or IPv6) as a plain value, so that headers need no Asio.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace vorel::net {

struct SocketAddr {
  sockaddr_storage storage{};
  socklen_t length = 0;

  // The address of the 4 (IPv4) or 16 (IPv6) bytes of `ip`, in network order, at `port`.
  // REQUIRES: ip.size() is 4 or 16.
  static SocketAddr from_ip(std::span<const uint8_t> ip, uint16_t port);
  // Parses "1.2.3.4:5", "[::1]:5" or, with the interface of a link-local address,
  // "[fe80::1%eth0]:5" (a name or an index). Errors (kInvalidArgument) carry the parse problem.
  [[nodiscard]] static Result<SocketAddr> parse(std::string_view text);
  // "1.2.3.4:5", "[::1]:5" or "[fe80::1%eth0]:5".
  std::string to_string() const;
  // The address without port or brackets.
  std::string ip_string() const;
  uint16_t port() const;
  // The same address at `port`.
  SocketAddr with_port(uint16_t port) const;
  bool is_v6() const { return storage.ss_family == AF_INET6; }
  bool is_unspecified() const;
  // 127.0.0.0/8 or ::1: reachable only from this host.
  bool is_loopback() const;
  // fe80::/10: reachable on one link, through the interface its scope names.
  bool is_link_local() const;
  // The interface index of an IPv6 address (0: none), and the address with another one.
  uint32_t scope_id() const;
  SocketAddr with_scope(uint32_t scope) const;
  const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&storage); }
  // An IPv4 address as a dual-stack IPv6 socket takes it (::ffff:a.b.c.d); others unchanged.
  SocketAddr v4_mapped() const;
  // The other way: ::ffff:a.b.c.d as the IPv4 address it stands for; others unchanged.
  SocketAddr unmapped() const;
  // Whether both name the same IP address, whatever their ports (and interfaces).
  bool same_ip(const SocketAddr& other) const;
  bool operator==(const SocketAddr& other) const;
};

}  // namespace vorel::net
