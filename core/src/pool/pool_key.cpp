/*
 * Maps session ids to pool keys: 0x01020304 gives the bytes 04 03 02 01.
 */
#include "core/src/pool/pool_key.h"

namespace vorel::pool {

PoolKey key_for_session(uint32_t session_id) {
  if (session_id == 0) return std::nullopt;
  std::string key(4, '\0');
  for (int i = 0; i < 4; ++i) key[i] = char(session_id >> (8 * i));
  return key;
}

}  // namespace vorel::pool
