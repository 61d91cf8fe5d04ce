// The byte stream under a relay link: TCP to the relay, or to an HTTP proxy that tunnels it there
// with CONNECT, and TLS on top for "https://" relays. Reads and writes must come from one strand
// (the one the stream was opened on); one read and one write may be outstanding at once.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/base/error.h"
#include "platform/net/relay/relay_url.h"
#include "platform/runtime/task.h"

namespace vorel::net {

// Where relay connections go first: an "http://host:port" proxy that accepts CONNECT.
struct RelayProxy {
  std::optional<std::string> url;  // explicit proxy; wins over the environment
  bool from_env = false;           // else HTTPS_PROXY / HTTP_PROXY (either case) by scheme
};

class RelayStream {
 public:
  virtual ~RelayStream() = default;
  // Some bytes into `buffer`; 0 never (the end of the stream is kClosed). Errors: kClosed, kIo.
  virtual runtime::Task<Result<size_t>> read_some(std::span<uint8_t> buffer) = 0;
  // All of `bytes`. Errors: kClosed, kIo.
  virtual runtime::Task<Status> write_all(std::span<const uint8_t> bytes) = 0;
  // Ends both directions; outstanding operations fail. Idempotent; any thread.
  virtual void close() = 0;
  // The peer's address as the socket sees it, "ip:port".
  virtual std::string remote_address() const = 0;
};

// Resolves and connects (through the proxy when one applies), then runs the TLS handshake for an
// https URL. On the current coroutine's executor, which should be a strand. Not time-bounded:
// the caller bounds it. Errors: kInvalidArgument (bad proxy URL), kIo (resolve, connect, TLS),
// kProtocol (a proxy refusing the tunnel).
runtime::Task<Result<std::unique_ptr<RelayStream>>> open_relay_stream(RelayUrl url,
                                                                      RelayProxy proxy);

// Sends an HTTP/1.1 request head and reads the response head (at most 8 KiB, the bytes after it
// kept in `leftover`). Returns the status code. Errors: kIo, kProtocol (no valid status line).
runtime::Task<Result<int>> http_exchange(RelayStream& stream, std::string request,
                                         std::string& leftover);

}  // namespace vorel::net
