// Opening the endpoint's UDP sockets: its own, and the spare ones a relayed connection opens
// for a while to probe from many ports at once (path_upgrade.h). Net-private.
#pragma once

#include <asio/ip/udp.hpp>
#include <system_error>

#include "platform/net/socket_addr.h"

namespace vorel::net::detail {

// Opens and binds `socket` at `where` (an IPv6 address for IPv6 only when `v6_only`), non-blocking,
// with large kernel buffers and, when `coalesce`, coalesced receives (UDP GRO). False, with the
// socket closed again and `error` set, when opening or binding fails.
bool open_udp_socket(asio::ip::udp::socket& socket, const SocketAddr& where, bool v6_only,
                     bool coalesce, std::error_code* error = nullptr);

}  // namespace vorel::net::detail
