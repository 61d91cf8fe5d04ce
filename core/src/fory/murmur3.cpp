/*
 * Hashes the input in 16-byte blocks that update two 64-bit lanes, then folds in the tail and the
 * length and mixes the lanes into each other.
 */
#include "core/src/fory/murmur3.h"

#include <bit>

namespace vorel::fory {
namespace {

uint64_t fmix(uint64_t k) {
  k ^= k >> 33;
  k *= 0xFF51AFD7ED558CCDull;
  k ^= k >> 33;
  k *= 0xC4CEB9FE1A85EC53ull;
  return k ^ (k >> 33);
}

// Takes at most 8 bytes; missing high bytes count as zero. Assembling byte by byte gives the same
// value on any host byte order.
uint64_t load_le(std::span<const uint8_t> bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes.size(); ++i) value |= uint64_t(bytes[i]) << (8 * i);
  return value;
}

}  // namespace

std::array<uint64_t, 2> murmur3_x64_128(std::span<const uint8_t> data, uint32_t seed) {
  constexpr uint64_t c1 = 0x87C37B91114253D5ull;
  constexpr uint64_t c2 = 0x4CF5AD432745937Full;
  uint64_t h1 = seed;
  uint64_t h2 = seed;
  const size_t blocks = data.size() / 16;
  for (size_t i = 0; i < blocks; ++i) {
    uint64_t k1 = load_le(data.subspan(16 * i, 8));
    uint64_t k2 = load_le(data.subspan(16 * i + 8, 8));
    h1 ^= std::rotl(k1 * c1, 31) * c2;
    h1 = (std::rotl(h1, 27) + h2) * 5 + 0x52DCE729;
    h2 ^= std::rotl(k2 * c2, 33) * c1;
    h2 = (std::rotl(h2, 31) + h1) * 5 + 0x38495AB5;
  }
  const auto tail = data.subspan(16 * blocks);
  // Up to 15 bytes remain. With 11, the last 3 go into `h2` here and the first 8 into `h1` below.
  if (tail.size() > 8) h2 ^= std::rotl(load_le(tail.subspan(8)) * c2, 33) * c1;
  if (!tail.empty()) h1 ^= std::rotl(load_le(tail.first(std::min<size_t>(8, tail.size()))) * c1, 31) * c2;
  h1 ^= data.size();
  h2 ^= data.size();
  h1 += h2;
  h2 += h1;
  h1 = fmix(h1);
  h2 = fmix(h2);
  h1 += h2;
  h2 += h1;
  return {h1, h2};
}

}  // namespace vorel::fory
