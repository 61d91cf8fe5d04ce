// Why a connection ended. Rendered for users as a kind name (`debug_text`) and a display text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorel::net {

enum class CloseKind {
  kApplicationClosed,  // the peer closed with an application code and reason
  kConnectionClosed,   // the peer closed with a transport error code
  kTransportError,     // this side detected a protocol or handshake failure
  kReset,              // the peer sent a stateless reset
  kTimedOut,           // idle time-out or handshake time-out
  kLocallyClosed,      // this side closed (the connection or its endpoint)
  kVersionMismatch,    // no QUIC version in common
  kCidsExhausted,      // no connection IDs left to use
};

struct CloseCause {
  CloseKind kind = CloseKind::kLocallyClosed;
  uint64_t code = 0;             // the application or transport code when the kind has one
  std::vector<uint8_t> reason;   // the raw reason bytes sent by the closer, or a description

  // "ApplicationClosed { code: 66, reason: \"bye\" }", "TimedOut", ...: starts with the kind name.
  std::string debug_text() const;
  // A sentence for error messages: "closed by peer: 66 (bye)", "timed out", "closed", ...
  std::string display() const;
  // The application code, only for kApplicationClosed.
  std::optional<uint64_t> application_code() const;
};

const char* kind_name(CloseKind kind);

}  // namespace vorel::net
