// Connection IDs we choose: random, so that nobody can guess one and route into a connection.
// For the detail sources that already speak the QUIC library's types.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <sodium.h>

#include <cstddef>

namespace vorel::net::detail {

inline ngtcp2_cid random_cid(size_t length) {
  ngtcp2_cid cid;
  cid.datalen = length;
  randombytes_buf(cid.data, length);
  return cid;
}

}  // namespace vorel::net::detail
