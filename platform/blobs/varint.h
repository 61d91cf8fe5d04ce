// LEB128 as the transfer protocol writes it: shortest form only, so every message has exactly
// one encoding, and at most 64 bits. `VarintReader` takes the bytes one at a time for decoders
// that are fed in pieces; `get_varint` reads from a whole buffer.
//
// Pure functions; the reader is a single-threaded value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/base/byte_codec.h"
#include "platform/base/error.h"

namespace vorel::blobs {

using byte_codec::put_varint;

class VarintReader {
 public:
  // The value once `byte` completes it, then the reader starts over; nullopt while more are
  // needed. Errors (kProtocol): overlong, or more than 64 bits.
  Result<std::optional<uint64_t>> push(uint8_t byte);

 private:
  uint64_t value_ = 0;
  unsigned count_ = 0;
};

// Reads one varint from the front of `in` and advances `in` past it. Errors (kProtocol): the
// reader's, and truncation.
Result<uint64_t> get_varint(std::span<const uint8_t>& in);

}  // namespace vorel::blobs
