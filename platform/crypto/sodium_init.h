// One-time initialisation of libsodium, run before its first use by any crypto function.
//
// Any thread: idempotent and thread-safe.
#pragma once

namespace vorel::crypto {

void ensure_sodium();

}  // namespace vorel::crypto
