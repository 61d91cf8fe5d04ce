// How an endpoint's relay connections leave the host. Values; any thread.
#pragma once

#include <optional>
#include <string>

namespace vorel::net {

// Where relay connections go first: an "http://host:port" proxy that accepts CONNECT.
struct RelayProxy {
  std::optional<std::string> url;  // explicit proxy; wins over the environment
  bool from_env = false;           // else HTTPS_PROXY / HTTP_PROXY (either case) by scheme
};

}  // namespace vorel::net
