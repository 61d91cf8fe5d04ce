#include "platform/net/detail/stream_state.h"

#include <algorithm>

namespace vorel::net::detail {

void append_to_send(StreamState& s, std::span<const uint8_t> data) {
  while (!data.empty()) {
    if (s.chunks.empty() || s.chunks.back().size() == s.chunks.back().capacity()) {
      s.chunks.emplace_back().reserve(std::max(kSendChunk, std::min(data.size(), size_t(1) << 20)));
    }
    auto& chunk = s.chunks.back();
    size_t take = std::min(data.size(), chunk.capacity() - chunk.size());
    chunk.insert(chunk.end(), data.begin(), data.begin() + take);
    data = data.subspan(take);
    s.written += take;
  }
}

void adopt_into_send(StreamState& s, std::vector<uint8_t> data) {
  // Small bytes go into the last chunk's spare room: a chunk of their own would cost an
  // allocation held until acknowledged, and an iovec per packet.
  if (data.size() <= kSendChunk / 16 && !s.chunks.empty() &&
      s.chunks.back().capacity() - s.chunks.back().size() >= data.size()) {
    append_to_send(s, data);
    return;
  }
  s.written += data.size();
  s.chunks.push_back(std::move(data));
}

}  // namespace vorel::net::detail
