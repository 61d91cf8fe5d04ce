// The text form of a blob hash: 64 hexadecimal characters, written lower-case.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/blobs/tree.h"

namespace vorel::blobs {

std::string hash_to_hex(const Hash& hash);
// Accepts either case. Errors (kInvalidArgument): "invalid hash text: expected 64 hex characters,
// got N", or the hex decoder's message for a character outside the alphabet.
[[nodiscard]] Result<Hash> parse_hash(std::string_view text);

}  // namespace vorel::blobs
