/*
 * Ranks two entries by a tuple comparison and decides from it whether one removes the other; the
 * comparison is strict, so equal entries never prune each other.
 */
#include "platform/docs/prune.h"

#include <algorithm>
#include <tuple>

namespace vorel::docs {

bool is_newer(const Entry& y, const Entry& x) {
  return std::tie(y.timestamp, y.content_hash, y.content_length) >
         std::tie(x.timestamp, x.content_hash, x.content_length);
}

bool prunes(const Entry& y, const Entry& x) {
  if (y.namespace_id != x.namespace_id || y.author != x.author || !is_newer(y, x)) return false;
  if (y.is_tombstone()) {
    // The size check must come first: std::equal reads y.key.size() bytes of x's key.
    return y.key.size() <= x.key.size() && std::equal(y.key.begin(), y.key.end(), x.key.begin());
  }
  return !x.is_tombstone() && y.key == x.key;
}

}  // namespace vorel::docs
