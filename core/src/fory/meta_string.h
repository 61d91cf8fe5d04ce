// The packed name strings of cross-language type meta data: a one-byte header
// (byte length << 2 | encoding index, with an escape for lengths of 63 and more) followed by the
// name packed in 5 or 6 bits per character or as UTF-8. Namespaces and type names index two
// different encoding tables.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace vorel::fory {

enum class NameRole { kNamespace, kTypeName };

// Header and packed bytes of `name`, with the encoding the reference writers choose. Handles the
// names that need no digits: ASCII letters and the role's two special characters.
std::vector<uint8_t> encode_meta_name(std::string_view name, NameRole role);

// Reads one header-and-bytes name at `pos`; errors (kProtocol) on truncation, an index outside
// the role's table or an invalid packed code.
[[nodiscard]] Result<std::string> decode_meta_name(std::span<const uint8_t> data, size_t& pos,
                                                   NameRole role);

}  // namespace vorel::fory
