// The frame codec and the streaming frame decoder on arbitrary bytes. An accepted frame must
// re-encode to the bytes it was read from, and the decoder fed the same bytes in pieces (sizes
// taken from the input's first byte) must yield the frames the codec reads one after another.
#include <algorithm>
#include <cstdlib>

#include "core/src/framing/frame.h"
#include "core/src/framing/frame_decoder.h"

namespace {

using vorel::framing::FrameDecoder;

void check_codec(std::span<const uint8_t> data) {
  auto frame = vorel::framing::parse_frame(data);
  if (!frame) return;
  if (frame->consumed > data.size()) std::abort();
  auto encoded = vorel::framing::encode_frame(frame->payload, frame->flags);
  if (encoded && !std::ranges::equal(*encoded, data.first(frame->consumed))) std::abort();
}

void check_decoder(std::span<const uint8_t> data) {
  if (data.empty()) return;
  const size_t piece = size_t{data[0]} + 1;
  data = data.subspan(1);
  FrameDecoder decoder;
  size_t fed = 0, parsed_at = 0;
  bool faulted = false;
  while (fed < data.size() && !faulted) {
    const size_t n = std::min(piece, data.size() - fed);
    decoder.push(data.subspan(fed, n));
    fed += n;
    for (;;) {
      auto taken = decoder.take(vorel::framing::MAX_FRAME_SIZE);
      if (!taken) {
        // The codec must refuse the same length where the decoder stopped.
        if (vorel::framing::parse_frame(data.subspan(parsed_at))) std::abort();
        faulted = true;
        break;
      }
      if (!*taken) break;
      auto expected = vorel::framing::parse_frame(data.subspan(parsed_at));
      if (!expected || expected->flags != (*taken)->flags ||
          !std::ranges::equal(expected->payload, (*taken)->payload)) {
        std::abort();
      }
      parsed_at += expected->consumed;
    }
  }
  if (!faulted && decoder.buffered() != data.size() - parsed_at) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::span<const uint8_t> data(bytes, size);
  check_codec(data);
  check_decoder(data);
  return 0;
}
