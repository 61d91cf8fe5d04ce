// The envelope and capability record decoders on arbitrary bytes. An accepted record must
// encode and decode back to the same value.
#include <cstdlib>

#include "core/src/hpke_envelope/hpke_envelope.h"
#include "core/src/namespace/namespace_capability.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::span<const uint8_t> data(bytes, size);
  auto envelope = vorel::envelope::decode_hpke_envelope(data);
  if (envelope) {
    auto again = vorel::envelope::decode_hpke_envelope(envelope->encode_fory());
    if (!again || !(*again == *envelope)) std::abort();
  }
  auto capability = vorel::namespace_capability::decode_namespace_capability(data);
  if (capability) {
    auto again = vorel::namespace_capability::decode_namespace_capability(capability->encode_fory());
    if (!again || !(*again == *capability)) std::abort();
  }
  return 0;
}
