/*
 * Decides from a key's prefix whether a value's content is wanted.
 */
#include <algorithm>

#include "platform/docs/doc_store.h"

namespace vorel::docs {

bool DownloadPolicy::wants(std::span<const uint8_t> key) const {
  // With no prefixes `matched` is false, so kEverythingExcept wants every key and kNothingExcept
  // wants none. An empty prefix matches every key.
  const bool matched = std::ranges::any_of(prefixes, [&](const Bytes& prefix) {
    return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
  });
  return mode == Mode::kNothingExcept ? matched : !matched;
}

}  // namespace vorel::docs
