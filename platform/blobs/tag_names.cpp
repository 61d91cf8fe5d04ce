/*
 * Turns text into tag names, finds where the run of names under a prefix ends, and makes automatic
 * names from a shared atomic counter.
 */
#include "platform/blobs/tag_names.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace vorel::blobs {

TagName tag_name(std::string_view text) { return TagName(text.begin(), text.end()); }

std::optional<TagName> prefix_end(const TagName& prefix) {
  // For example, {0x61, 0xFF} loses its last byte and becomes {0x62}.
  TagName end = prefix;
  while (!end.empty() && end.back() == 0xFF) end.pop_back();
  if (end.empty()) return std::nullopt;
  ++end.back();
  return end;
}

TagName AutoTagNamer::next() {
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  uint64_t candidate = static_cast<uint64_t>(now);
  uint64_t last = last_.load();
  uint64_t chosen = 0;
  do {
    // A clock that stands still or steps back yields last + 1; a failed exchange reloads `last`
    // and chooses again.
    chosen = candidate > last ? candidate : last + 1;
  } while (!last_.compare_exchange_weak(last, chosen));
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(chosen));
  return tag_name(std::string("auto-") + digits);
}

}  // namespace vorel::blobs
