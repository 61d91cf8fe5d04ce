// The blob transfer's request decoder and its streaming response-header decoder on arbitrary
// bytes. What either accepts must encode and decode again to the same value; the header decoder,
// fed in pieces (sizes from the first byte), must never take a byte past the header's end.
#include <algorithm>
#include <cstdlib>

#include "platform/blobs/wire.h"

namespace {

using namespace vorel::blobs;

void check_request(std::span<const uint8_t> data) {
  auto request = decode_request(data);
  if (!request) return;
  auto encoded = encode_request(*request);
  if (!encoded) std::abort();
  auto again = decode_request(*encoded);
  if (!again || !(*again == *request)) std::abort();
}

void check_header(std::span<const uint8_t> data, size_t piece) {
  ResponseHeaderDecoder decoder;
  size_t used = 0;
  while (used < data.size() && !decoder.done()) {
    auto chunk = data.subspan(used, std::min(piece, data.size() - used));
    auto taken = decoder.feed(chunk);
    if (!taken) return;
    if (*taken > chunk.size()) std::abort();
    used += *taken;
    if (*taken < chunk.size() && !decoder.done()) std::abort();  // stopped short of the end
  }
  if (!decoder.done()) return;
  auto encoded = encode_response_header(decoder.header());
  if (!encoded) std::abort();
  ResponseHeaderDecoder again;
  auto taken = again.feed(*encoded);
  if (!taken || *taken != encoded->size() || !again.done() || !(again.header() == decoder.header())) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> bytes(data + 1, size - 1);
  check_request(bytes);
  check_header(bytes, size_t{data[0]} + 1);
  return 0;
}
