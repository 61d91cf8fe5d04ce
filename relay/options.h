// The command line of vorel-relay, parsed into the settings of the program and its core.
//
// Values; pure functions; any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/net/socket_addr.h"
#include "relay/server_core.h"

namespace vorel::relay {

struct RelayOptions {
  net::SocketAddr listen;                 // TCP, and UDP for the probe port
  std::optional<std::string> tls_cert;    // both or neither
  std::optional<std::string> tls_key;
  std::optional<net::SocketAddr> metrics;
  ServerConfig core;                      // udp_probe_port is filled once the port is bound
  bool help = false;                      // --help: print usage() and exit
};

// `args` without the program name. Errors (kInvalidArgument) name the flag and what is wrong:
// an unknown flag, a missing or unusable value, --tls-cert without --tls-key (or the other way
// round), no --listen, settings the core refuses.
[[nodiscard]] Result<RelayOptions> parse_options(std::span<const std::string_view> args);

std::string usage();

}  // namespace vorel::relay
