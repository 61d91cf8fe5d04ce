// The byte stream under a relay link: TCP to the relay, or to an HTTP proxy that tunnels it there
// with CONNECT, and TLS on top for "https://" relays. Reads and writes must come from one strand
// (the one the stream was opened on); one read and one write may be outstanding at once;
// `close()` may come from any thread (it is posted to that strand).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/base/error.h"
#include "platform/net/relay/relay_proxy.h"
#include "platform/net/relay/relay_url.h"
#include "platform/relay/tls_stream.h"
#include "platform/runtime/task.h"

namespace vorel::net {

using RelayStream = relay::ByteStream;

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
