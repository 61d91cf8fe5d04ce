// Tag names are bytes, ordered bytewise, so that a prefix selects one contiguous run of names in
// any ordered index: [prefix, prefix_end(prefix)).
//
// Pure functions, and a counter that is safe to share between threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vorel::blobs {

using TagName = std::vector<uint8_t>;

TagName tag_name(std::string_view text);

// The first name after every name starting with `prefix`: its last byte below 0xFF incremented
// and what follows dropped. None when no such name exists (an empty or all-0xFF prefix), so
// the run reaches the end.
std::optional<TagName> prefix_end(const TagName& prefix);

// Names the automatic tag of each import: "auto-" and 16 lowercase hex digits of a nanosecond
// clock that never repeats or goes back, so the names sort in import order.
class AutoTagNamer {
 public:
  TagName next();

 private:
  std::atomic<uint64_t> last_{0};
};

}  // namespace vorel::blobs
