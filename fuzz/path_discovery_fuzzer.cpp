// What reaches a node's socket from anyone on the way to a direct path: multicast DNS queries
// and answers on the link, and path messages (call me, probe, answer) with a known key. The
// first byte picks the decoder. Whatever a decoder accepts must encode and decode again to the
// same value.
#include <cstdlib>

#include "platform/net/detail/path_message.h"
#include "platform/net/discovery/mdns_message.h"

namespace {

using namespace vorel::net;

void path_message(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 32> key{};
  key.fill(0x42);
  const auto secret = detail::PathSecret::from_key(key);
  for (bool from_client : {true, false}) {
    auto message = detail::decode_path_message(secret, from_client, bytes);
    if (!message) continue;
    auto again = detail::decode_path_message(
        secret, from_client, detail::encode_path_message(secret, from_client, *message));
    if (!again || again->kind != message->kind || again->candidates != message->candidates ||
        again->observed != message->observed || again->wants_reply != message->wants_reply) {
      std::abort();
    }
  }
}

void mdns(std::span<const uint8_t> bytes) {
  EndpointId id{};
  id.fill(7);
  if (auto query = discovery::parse_query(bytes)) {
    for (const auto& question : query->questions) {
      if (question.name.size() > 255) std::abort();
    }
  }
  if (auto addresses = discovery::parse_answer(bytes, id)) {
    if (addresses->size() > discovery::kMostAnswerAddresses) std::abort();
    auto again = discovery::parse_answer(discovery::encode_answer(1, id, *addresses), id);
    if (!again || *again != *addresses) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> bytes(data + 1, size - 1);
  if (data[0] & 1) {
    path_message(bytes);
  } else {
    mdns(bytes);
  }
  return 0;
}
