#include "platform/net/detail/stream_state.h"

#include <algorithm>

namespace vorel::net::detail {

namespace {

// Bytes the last chunk can still take in place: only a chunk of ours, within its capacity.
size_t room_at_end(StreamState& s) {
  if (s.chunks.empty()) return 0;
  const std::vector<uint8_t>* last = s.chunks.back().owned();
  return last ? last->capacity() - last->size() : 0;
}

}  // namespace

void append_to_send(StreamState& s, std::span<const uint8_t> data) {
  while (!data.empty()) {
    if (room_at_end(s) == 0) {
      std::vector<uint8_t> fresh;
      fresh.reserve(std::max(kSendChunk, std::min(data.size(), size_t(1) << 20)));
      s.chunks.emplace_back(std::move(fresh));
    }
    std::vector<uint8_t>& chunk = *s.chunks.back().owned();
    size_t take = std::min(data.size(), chunk.capacity() - chunk.size());
    chunk.insert(chunk.end(), data.begin(), data.begin() + take);
    data = data.subspan(take);
    s.written += take;
  }
}

void adopt_into_send(StreamState& s, SharedBytes data) {
  // Small bytes go into the last chunk's spare room: a chunk of their own would cost an
  // allocation held until acknowledged, and an iovec per packet.
  if (data.size() <= kSendChunk / 16 && room_at_end(s) >= data.size()) {
    append_to_send(s, data.span());
    return;
  }
  s.written += data.size();
  s.chunks.push_back(std::move(data));
}

void release_acked(StreamState& s) {
  while (!s.chunks.empty() && s.chunks_base + s.chunks.front().size() <= s.acked) {
    SharedBytes& chunk = s.chunks.front();
    s.chunks_base += chunk.size();
    std::vector<uint8_t>* owned = chunk.owned();
    if (s.chunks.size() == 1 && owned != nullptr && owned->capacity() <= kSendChunk) {
      owned->clear();  // keeps its capacity
      return;
    }
    s.chunks.pop_front();
  }
}

}  // namespace vorel::net::detail
