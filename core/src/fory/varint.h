// The variable-length integers of the cross-language record format: LEB128 varuint32 (at most
// 5 bytes), varuint64 (at most 9 bytes, the ninth carrying 8 full bits) and zigzag varint32.
//
// Pure functions; any thread. Readers fail (kProtocol) on truncation or overlong forms.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/base/error.h"

namespace vorel::fory {

void write_varuint(std::vector<uint8_t>& out, uint64_t value);
void write_varint32(std::vector<uint8_t>& out, int32_t value);

[[nodiscard]] Result<uint32_t> read_varuint32(std::span<const uint8_t> data, size_t& pos);
[[nodiscard]] Result<uint64_t> read_varuint64(std::span<const uint8_t> data, size_t& pos);
[[nodiscard]] Result<int32_t> read_varint32(std::span<const uint8_t> data, size_t& pos);

}  // namespace vorel::fory
