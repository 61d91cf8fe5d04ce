// The ticket decoder on arbitrary bytes, and the text form on arbitrary text. An accepted ticket
// must encode and decode back to the same record.
#include <cstdlib>
#include <string_view>

#include "core/src/ticket/ticket.h"
#include "core/src/ticket/ticket_fields.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace vorel::ticket;
  auto ticket = decode({bytes, size});
  if (ticket) {
    auto encoded = encode(*ticket);
    if (!encoded) std::abort();
    auto again = decode(*encoded);
    if (!again || !(*again == *ticket)) std::abort();
    auto fields = to_core(from_core(*ticket));
    if (!fields || !(*fields == *ticket)) std::abort();
  }
  (void)from_base58_str(std::string_view(reinterpret_cast<const char*>(bytes), size));
  return 0;
}
