// The endpoint hook chain: operations consulted before dialling and after each handshake.
//
// Hooks run in installation order; the first that rejects wins, and its code and reason close
// the connection (or, before dialling, fail the connect). A hook must answer within its own
// bound; the chain adds none.
// Thread safety: hooks are called from runtime workers, possibly concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/connection.h"
#include "platform/net/identity.h"
#include "platform/runtime/task.h"

namespace vorel::net {

struct HookOutcome {
  bool accepted = true;
  uint64_t code = 0;
  std::string reason;

  static HookOutcome accept() { return {}; }
  static HookOutcome reject(uint64_t code, std::string reason) {
    return {false, code, std::move(reason)};
  }
};

struct ConnectInfo {
  EndpointId remote;
  std::vector<uint8_t> alpn;
};

struct HandshakeInfo {
  EndpointId remote;
  std::vector<uint8_t> alpn;
  bool incoming = false;  // accepted (true) or dialled (false)
  WeakConnection connection;  // the handshaken connection, not kept open by the hook
};

class EndpointHook {
 public:
  virtual ~EndpointHook() = default;
  // Before an outgoing connection is dialled.
  virtual runtime::Task<HookOutcome> before_connect(ConnectInfo info);
  // After a handshake completed, in either direction, before the connection is handed out.
  virtual runtime::Task<HookOutcome> after_handshake(HandshakeInfo info);
};

}  // namespace vorel::net
