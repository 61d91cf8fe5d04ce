// vorel-relay: forwards QUIC datagrams between peers that can only dial out, by Ed25519 id,
// and keeps their signed address records. See relay/README.md.
#include <sys/resource.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "relay/options.h"
#include "relay/relay_server.h"

namespace {

// Every client holds a descriptor: take the hard limit the system allows.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = vorel::relay::parse_options(args);
  if (!options) {
    std::fprintf(stderr, "vorel-relay: %s\n\n%s", options.error().display().c_str(),
                 vorel::relay::usage().c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(vorel::relay::usage().c_str(), stdout);
    return 0;
  }
  raise_descriptor_limit();
  auto server = vorel::relay::RelayServer::bind(std::move(*options));
  if (!server) {
    std::fprintf(stderr, "vorel-relay: %s\n", server.error().display().c_str());
    return 1;
  }
  std::printf("listening on %s\n", (*server)->listen_address().c_str());
  if (auto metrics = (*server)->metrics_address()) std::printf("metrics on %s\n", metrics->c_str());
  std::fflush(stdout);
  (*server)->run();
  return 0;
}
