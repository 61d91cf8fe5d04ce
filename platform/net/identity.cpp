/*
 * Turns 32-byte Ed25519 identities into text and back, and derives key pairs from a secret seed.
 * Parsing picks the decoder by text length alone, then runs the decoded bytes through a curve
 * check, so a well-formed string that is no valid key still fails. Entry points that call
 * libsodium first make sure it is initialised; the pure formatting functions do not need it.
 */
#include "platform/net/identity.h"

#include <algorithm>
#include <array>

#include <sodium.h>

#include <cstdlib>

#include "platform/base/base32.h"

namespace vorel::net {
namespace {

void ensure_sodium() {
  // The static initialiser runs once even when threads race here. sodium_init returns 1 if the
  // library was already set up, hence >= 0 and not == 0.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();  // no usable random source: nothing here can work safely
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads two characters per id byte without a bounds check, so the caller must have checked that
// the text has 64.
Result<EndpointId> parse_hex(std::string_view text) {
  EndpointId id{};
  for (size_t i = 0; i < id.size(); ++i) {
    int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail(Error::invalid_argument("invalid hex character in endpoint id"));
    id[i] = uint8_t(hi << 4 | lo);
  }
  return id;
}

Result<EndpointId> parse_base32(std::string_view text) {
  EndpointId id{};
  uint32_t buffer = 0;
  int bits = 0;
  size_t out = 0;
  for (char c : text) {
    int value;
    if (c >= 'a' && c <= 'z') value = c - 'a';
    else if (c >= 'A' && c <= 'Z') value = c - 'A';
    else if (c >= '2' && c <= '7') value = c - '2' + 26;
    else return fail(Error::invalid_argument("invalid base32 character in endpoint id"));
    // Bits already written out stay in the buffer and are shifted off the top or cut by the
    // uint8_t cast. For "my", 12 << 5 | 24 is 408 with 10 bits held; 408 >> 2 gives the byte 102,
    // and 2 bits carry over.
    buffer = (buffer << 5) | uint32_t(value);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      // 52 characters carry 260 bits: 32 bytes, with the last 4 bits left unused.
      if (out < id.size()) id[out] = uint8_t(buffer >> bits);
      ++out;
    }
  }
  return id;
}

// Whether `id` is a point of the curve's main subgroup. The check costs a scalar multiplication
// (tens of µs), and callers parse the same few ids again and again (an author per write, a
// peer per dial), so each thread remembers the last few it found valid.
bool is_valid_key(const EndpointId& id) {
  constexpr size_t kRemembered = 8;
  thread_local std::array<EndpointId, kRemembered> valid{};
  // Searching only the filled slots keeps the zeroed ones from matching an all-zero id.
  thread_local size_t filled = 0, next = 0;
  if (std::find(valid.begin(), valid.begin() + filled, id) != valid.begin() + filled) return true;
  if (crypto_core_ed25519_is_valid_point(id.data()) != 1) return false;
  valid[next] = id;
  // Once all eight slots are used, the oldest entry is overwritten.
  next = (next + 1) % kRemembered;
  filled = std::min(filled + 1, kRemembered);
  return true;
}

}  // namespace

std::string to_base32(const EndpointId& id) { return base32_encode(id); }

Identity Identity::generate() {
  ensure_sodium();
  SecretKey secret;
  randombytes_buf(secret.data(), secret.size());
  return from_secret(secret);
}

Identity Identity::from_secret(const SecretKey& secret) {
  ensure_sodium();
  Identity identity;
  identity.secret = secret;
  uint8_t expanded[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(identity.public_key.data(), expanded, secret.data());
  // libsodium's expanded key contains the seed, so the stack copy is wiped.
  sodium_memzero(expanded, sizeof expanded);
  return identity;
}

std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return text;
}

std::string short_id(const EndpointId& id) { return to_hex(std::span(id).first(5)); }

Result<EndpointId> parse_endpoint_id(std::string_view text) {
  ensure_sodium();
  Result<EndpointId> id;
  if (text.size() == 64) {
    id = parse_hex(text);
  } else if (text.size() == 52) {
    id = parse_base32(text);
  } else {
    return fail(Error::invalid_argument("invalid endpoint id: expected 64 hex or 52 base32 characters, got " +
                                        std::to_string(text.size())));
  }
  if (!id) return id;
  if (!is_valid_key(*id)) {
    return fail(Error::invalid_argument("invalid endpoint id: not an Ed25519 public key"));
  }
  return id;
}

}  // namespace vorel::net
