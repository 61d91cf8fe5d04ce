// The frame decoder on arbitrary bytes. An accepted frame must re-encode to the bytes it was
// read from.
#include <algorithm>
#include <cstdlib>

#include "core/src/framing/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::span<const uint8_t> data(bytes, size);
  auto frame = vorel::framing::parse_frame(data);
  if (!frame) return 0;
  if (frame->consumed > size) std::abort();
  auto encoded = vorel::framing::encode_frame(frame->payload, frame->flags);
  if (encoded && !std::ranges::equal(*encoded, data.first(frame->consumed))) std::abort();
  return 0;
}
