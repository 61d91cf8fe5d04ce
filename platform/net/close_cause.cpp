/*
 * Renders the cause of a closed connection as text. debug_text builds on kind_name and escapes the
 * reason through quoted, while display writes a sentence and inserts the reason bytes unchanged
 * through text. Both choose by kind, which decides whether code and reason mean anything.
 */
#include "platform/net/close_cause.h"

#include <cstdio>

namespace vorel::net {
namespace {

// Printable ASCII stays as it is, quotes and backslashes get a backslash, and other bytes become
// two hex digits, so the result is printable ASCII on one line. The bytes 68 69 0a give "hi\x0a",
// quotes included.
std::string quoted(const std::vector<uint8_t>& bytes) {
  std::string out = "\"";
  for (uint8_t b : bytes) {
    if (b == '"' || b == '\\') {
      out.push_back('\\');
      out.push_back(char(b));
    } else if (b >= 0x20 && b < 0x7f) {
      out.push_back(char(b));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
    }
  }
  return out + "\"";
}

std::string text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

}  // namespace

// Without a default label the compiler can warn when a new kind has no name. The final return
// covers values outside the enum.
const char* kind_name(CloseKind kind) {
  switch (kind) {
    case CloseKind::kApplicationClosed: return "ApplicationClosed";
    case CloseKind::kConnectionClosed: return "ConnectionClosed";
    case CloseKind::kTransportError: return "TransportError";
    case CloseKind::kReset: return "Reset";
    case CloseKind::kTimedOut: return "TimedOut";
    case CloseKind::kLocallyClosed: return "LocallyClosed";
    case CloseKind::kVersionMismatch: return "VersionMismatch";
    case CloseKind::kCidsExhausted: return "CidsExhausted";
  }
  return "Unknown";
}

std::string CloseCause::debug_text() const {
  switch (kind) {
    case CloseKind::kApplicationClosed:
    case CloseKind::kConnectionClosed:
      return std::string(kind_name(kind)) + " { code: " + std::to_string(code) +
             ", reason: " + quoted(reason) + " }";
    case CloseKind::kTransportError:
      return std::string(kind_name(kind)) + " { reason: " + quoted(reason) + " }";
    // The remaining kinds print their name alone, even if code or reason is set.
    default:
      return kind_name(kind);
  }
}

std::string CloseCause::display() const {
  switch (kind) {
    case CloseKind::kApplicationClosed:
      // An empty reason drops the parentheses too: code 0 without a reason gives "closed by peer:
      // 0".
      return "closed by peer: " + std::to_string(code) + (reason.empty() ? "" : " (" + text(reason) + ")");
    case CloseKind::kConnectionClosed:
      return "closed by peer with transport error " + std::to_string(code) +
             (reason.empty() ? "" : " (" + text(reason) + ")");
    case CloseKind::kTransportError: return text(reason);
    case CloseKind::kReset: return "reset by peer";
    case CloseKind::kTimedOut: return "timed out";
    case CloseKind::kLocallyClosed: return "closed";
    case CloseKind::kVersionMismatch: return "peer doesn't implement any supported version";
    case CloseKind::kCidsExhausted: return "connection IDs exhausted";
  }
  return "closed";
}

// A code of 0 comes back as 0, distinct from nullopt, and a transport code is never passed off as
// an application code.
std::optional<uint64_t> CloseCause::application_code() const {
  if (kind == CloseKind::kApplicationClosed) return code;
  return std::nullopt;
}

}  // namespace vorel::net
