// The text forms Python sees of the blobs client's typed values: formats, blob states and hashes.
// The core takes and returns the platform's types; these are the only places they become text
// or are read from it.
//
// Pure functions; any thread.
#pragma once

#include <string>

#include "platform/blobs/hash_format.h"
#include "platform/blobs/hash_text.h"
#include "platform/blobs/store.h"

namespace vorel::py {

// Exactly "hash_seq" selects a hash sequence; every other text, unknown ones included, a raw
// blob: a format argument is never refused.
inline blobs::BlobFormat format_from_text(const std::string& text) {
  return text == "hash_seq" ? blobs::BlobFormat::kHashSeq : blobs::BlobFormat::kRaw;
}

inline const char* format_text(blobs::BlobFormat format) {
  return format == blobs::BlobFormat::kHashSeq ? "hash_seq" : "raw";
}

inline const char* blob_state_text(blobs::BlobState state) {
  switch (state) {
    case blobs::BlobState::kNotFound:
      return "not_found";
    case blobs::BlobState::kPartial:
      return "partial";
    case blobs::BlobState::kComplete:
      break;
  }
  return "complete";
}

// 64 lower-case hex characters.
inline std::string hash_text(const blobs::Hash& hash) { return blobs::hash_to_hex(hash); }

}  // namespace vorel::py
