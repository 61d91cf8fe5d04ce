#include "platform/crypto/wipe.h"

#include <sodium.h>

namespace vorel::crypto {

void wipe(std::span<uint8_t> secret) { sodium_memzero(secret.data(), secret.size()); }

}  // namespace vorel::crypto
