// Address validation with Retry: while handshakes pile up, a client first proves that it
// receives at the address it sends from, so that Initial packets from spoofed sources cost the
// endpoint no state. Stateless: the proof is a token sealed with the endpoint's own secret.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/net/detail/timestamp.h"
#include "platform/net/socket_addr.h"

namespace vorel::net::detail {

using TokenSecret = std::array<uint8_t, 32>;

// How long a Retry token stays good: one round trip is all it is for.
constexpr Duration kRetryTokenLifetime = 10 * kSecond;

// What an Initial carrying a valid Retry token tells the connection it opens: the connection
// IDs the handshake must confirm, and the token that marks the address as validated.
struct ValidatedAddress {
  std::vector<uint8_t> original_dcid;  // the destination of the client's very first Initial
  std::vector<uint8_t> retry_scid;     // the ID our Retry gave, now the Initial's destination
  std::vector<uint8_t> token;
};

enum class TokenCheck { kAbsent, kValid, kInvalid };

struct InitialToken {
  TokenCheck check = TokenCheck::kAbsent;
  ValidatedAddress address;  // set when kValid
};

// Reads the Retry token of a client's Initial from `from`. Tokens of other kinds (we issue
// none) count as absent; forged, expired or another address's tokens are invalid.
InitialToken check_initial_token(std::span<const uint8_t> initial, const SocketAddr& from,
                                 const TokenSecret& secret, Timestamp now);

// The Retry packet answering `initial`; nullopt when the packet does not parse.
std::optional<std::vector<uint8_t>> retry_reply(std::span<const uint8_t> initial,
                                                const SocketAddr& from, const TokenSecret& secret,
                                                Timestamp now);

}  // namespace vorel::net::detail
