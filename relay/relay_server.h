// The vorel-relay program around its core: TCP (optionally TLS) listener with the HTTP upgrade
// and probe, one reader and one writer per upgraded connection feeding and draining the core,
// the core's timer, the UDP probe port answering STUN Binding requests, and the metrics
// listener. Everything runs on one thread, in coroutines on a context of its own; Asio and
// GnuTLS stay in the source.
//
// Before the upgrade a connection is bounded too: at most max_clients connections may be
// waiting for their request head (more are closed at once), the TLS handshake and the head must
// come within the handshake time-out, and the head within kMaxRequestHead bytes.
//
// Thread safety: bind() and run() on one thread; stop() from any thread or a signal handler's
// context (it posts).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/base/error.h"
#include "relay/options.h"

namespace vorel::relay {

class RelayServer {
 public:
  // Binds the TCP listener, the UDP probe port at the same port number (with --listen's port 0,
  // a port free for both), and the metrics listener; loads the TLS files. Errors: kIo for an
  // address that cannot be bound, kInvalidArgument for TLS files that do not load.
  [[nodiscard]] static Result<std::unique_ptr<RelayServer>> bind(RelayOptions options);
  ~RelayServer();

  // "IP:PORT" as bound.
  std::string listen_address() const;
  std::optional<std::string> metrics_address() const;

  // Serves until SIGINT, SIGTERM or stop(); then closes every connection and returns.
  void run();
  void stop();

  struct Impl;

 private:
  explicit RelayServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorel::relay
