// Readers of the canonical binary items. Each consumes one item of `data` at the cursor `pos`
// and leaves `pos` just after it; after a failure `pos` is unspecified and the caller abandons
// the decode. Every error (kProtocol) has a message starting "canonical: ".
//
// Pure functions over a borrowed slice; the slice is never copied except for the string and
// byte-field bodies returned.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace vorel::canonical {

using Input = std::span<const uint8_t>;

[[nodiscard]] Result<uint64_t> read_varint(Input data, uint64_t& pos);
[[nodiscard]] Result<int32_t> read_zigzag_i32(Input data, uint64_t& pos);
[[nodiscard]] Result<std::string> read_string(Input data, uint64_t& pos);
[[nodiscard]] Result<std::vector<uint8_t>> read_bytes_field(Input data, uint64_t& pos);
// The element count, unchecked: callers must not reserve more elements than bytes remain.
[[nodiscard]] Result<uint64_t> read_list_header(Input data, uint64_t& pos);
// True when a value follows.
[[nodiscard]] Result<bool> read_optional_present(Input data, uint64_t& pos);
[[nodiscard]] Result<bool> read_bool(Input data, uint64_t& pos);
[[nodiscard]] Result<double> read_f64_le(Input data, uint64_t& pos);

// The message of a reader that ran out of input: `need` bytes expected at `offset`.
Error unexpected_eof(uint64_t need, uint64_t offset, uint64_t length);

// "0x" followed by lower-case hex digits without padding (12 gives "0xc").
std::string hex_number(uint64_t value);

}  // namespace vorel::canonical
