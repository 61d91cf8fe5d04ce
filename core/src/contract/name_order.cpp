/*
 * Composes a name to NFC through utf8proc, with a plain copy for pure ASCII and for input that the
 * library rejects.
 */
#include "core/src/contract/name_order.h"

#include <utf8proc.h>

#include <cstdlib>

namespace vorel::contract {

std::string nfc(std::string_view text) {
  // Fast path: ASCII is already composed.
  if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(text);
  }
  utf8proc_uint8_t* composed = nullptr;
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &composed,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (length < 0) return std::string(text);
  std::string result(reinterpret_cast<const char*>(composed), size_t(length));
  // `utf8proc_map` allocates the buffer with malloc and leaves it to the caller, so it is freed
  // once copied.
  std::free(composed);
  return result;
}

}  // namespace vorel::contract
