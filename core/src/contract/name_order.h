// Unicode canonical composition (NFC) of names, and the stable order of records by the composed
// form of their names, compared code point by code point (the same as comparing UTF-8 bytes).
//
// Pure functions; any thread.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace vorel::contract {

// The NFC form of UTF-8 `text`; text that is not valid UTF-8 is returned unchanged.
std::string nfc(std::string_view text);

// Stable-sorts `records` by the NFC form of `name_of(record)`; each key is composed once.
template <typename Record, typename NameOf>
void sort_by_composed_name(std::vector<Record>& records, NameOf name_of) {
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) keys.emplace_back(nfc(name_of(records[i])), i);
  std::ranges::stable_sort(keys, {}, &std::pair<std::string, size_t>::first);
  std::vector<Record> sorted;
  sorted.reserve(records.size());
  for (const auto& key : keys) sorted.push_back(std::move(records[key.second]));
  records = std::move(sorted);
}

}  // namespace vorel::contract
