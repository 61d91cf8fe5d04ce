// The relay's wire formats and its server core on arbitrary bytes from one client. Accepted
// frames, records and handshake payloads must encode back to the bytes they were read from;
// the server core, fed the same bytes as a connection's stream in pieces (sizes from the first
// byte), must neither crash nor queue more than its bounds allow.
#include <algorithm>
#include <cstdlib>

#include "platform/crypto/ed25519.h"
#include "platform/relay/address_record.h"
#include "platform/relay/frame.h"
#include "platform/relay/stun.h"
#include "relay/server_core.h"

namespace {

using namespace vorel::relay;

void check_frames(std::span<const uint8_t> data, size_t piece) {
  FrameDecoder decoder;
  std::vector<uint8_t> consumed;  // the bytes of the frames accepted so far, re-encoded
  for (size_t fed = 0; fed < data.size(); fed += piece) {
    if (!decoder.feed(data.subspan(fed, std::min(piece, data.size() - fed)))) return;
    while (auto frame = decoder.next()) {
      if (frame->payload.size() > kMaxFramePayload) std::abort();
      auto encoded = encode_frame(frame->type, frame->payload);
      consumed.insert(consumed.end(), encoded.begin(), encoded.end());
    }
    if (decoder.buffered() > kFrameHeaderSize + kMaxFramePayload) std::abort();
  }
  if (!std::equal(consumed.begin(), consumed.end(), data.begin())) std::abort();
}

void check_payloads(std::span<const uint8_t> data) {
  if (auto record = decode_verified_record(data)) {
    if (encode_record(*record) != std::vector<uint8_t>(data.begin(), data.end())) std::abort();
  }
  if (auto ready = decode_server_ready(data)) {
    if (encode_server_ready(*ready) != std::vector<uint8_t>(data.begin(), data.end())) std::abort();
  }
  if (auto auth = decode_client_auth(data)) {
    if (encode_client_auth(*auth) != std::vector<uint8_t>(data.begin(), data.end())) std::abort();
  }
  if (auto transaction = parse_stun_binding_request(data)) {
    auto mapped = vorel::net::SocketAddr::parse("192.0.2.1:4242");
    auto response = stun_binding_response(*transaction, *mapped);
    if (!parse_stun_binding_response(response, *transaction)) std::abort();
  }
}

void check_server(std::span<const uint8_t> data, size_t piece) {
  ServerConfig config;
  config.random = [](std::span<uint8_t> out) { std::fill(out.begin(), out.end(), uint8_t{7}); };
  config.client_queue_bytes = 128 * 1024;
  ServerCore core(config);
  Time now{Instant{}, 1'700'000'000'000'000};
  if (!core.handle_open(1, "192.0.2.1:1000", now)) std::abort();
  // The fuzzed bytes follow a valid proof: the challenge is known, as the random source is fixed.
  const vorel::crypto::Ed25519Secret secret{1};
  Challenge challenge;
  challenge.fill(7);
  ClientAuth auth{vorel::crypto::ed25519_public_from_secret(secret), {}};
  auth.signature = vorel::crypto::ed25519_sign(secret, auth_message(challenge));
  core.handle_bytes(1, encode_frame(FrameType::kClientAuth, encode_client_auth(auth)), now);
  core.poll_writes(1);
  core.handle_written(1, now);
  if (!core.peer_of(1)) std::abort();  // the proof was taken
  for (size_t fed = 0; fed < data.size() && core.is_open(1); fed += piece) {
    core.handle_bytes(1, data.subspan(fed, std::min(piece, data.size() - fed)), now);
    now.monotonic += std::chrono::milliseconds(100);
    now.unix_us += 100'000;
    core.handle_timeout(now);
    size_t queued = 0;
    for (const auto& write : core.poll_writes(1)) queued += write.size();
    if (queued > config.client_queue_bytes + config.control_queue_bytes + kFrameHeaderSize +
                     kMaxFramePayload) {
      std::abort();
    }
    core.handle_written(1, now);
    while (core.poll_output()) {
    }
  }
  core.handle_closed(1, now);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = size_t{data[0]} + 1;
  std::span<const uint8_t> bytes(data + 1, size - 1);
  check_frames(bytes, piece);
  check_payloads(bytes);
  check_server(bytes, piece);
  return 0;
}
