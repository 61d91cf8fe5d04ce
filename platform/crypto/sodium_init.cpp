#include "platform/crypto/sodium_init.h"

#include <sodium.h>

#include <cstdlib>

namespace vorel::crypto {

void ensure_sodium() {
  // sodium_init fails only when the random source cannot be opened; nothing here is safe then.
  static const bool ready = sodium_init() >= 0 || (std::abort(), false);
  (void)ready;
}

}  // namespace vorel::crypto
