// The gossip overlay's frame decoder on arbitrary bytes delivered in pieces (sizes from the first
// byte). Every frame it accepts must encode and decode again to the same frame.
#include <algorithm>
#include <cstdlib>

#include "platform/gossip/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorel::gossip;
  if (size == 0) return 0;
  const size_t piece = size_t{data[0]} + 1;
  std::span<const uint8_t> bytes(data + 1, size - 1);
  FrameReader decoder;
  for (size_t fed = 0; fed < bytes.size(); fed += piece) {
    auto frames = decoder.feed(bytes.subspan(fed, std::min(piece, bytes.size() - fed)));
    if (!frames) return 0;
    for (const Frame& frame : *frames) {
      auto encoded = encode_frame(frame);
      if (!encoded) std::abort();
      FrameReader again;
      auto decoded = again.feed(*encoded);
      if (!decoded || decoded->size() != 1 || !((*decoded)[0] == frame)) std::abort();
    }
  }
  return 0;
}
