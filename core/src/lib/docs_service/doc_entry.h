// One entry of a document as the docs client reports it: who wrote which key when, and the hash
// and length of its content. Ids and hashes are the platform's types; their text forms belong
// to the callers.
//
// Value type.
#pragma once

#include <cstdint>

#include "platform/docs/entry.h"

namespace vorel::docs_service {

struct CoreDocEntry {
  docs::AuthorId author_id{};
  docs::Bytes key;
  docs::Hash content_hash{};
  uint64_t content_len = 0;
  uint64_t timestamp = 0;  // µs since the epoch as the writer's clock read it

  bool operator==(const CoreDocEntry&) const = default;
};

}  // namespace vorel::docs_service
