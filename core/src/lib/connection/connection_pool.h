// The stream pool of a connection, for the callers that lease streams from it.
#pragma once

#include "core/src/lib/connection/connection.h"
#include "core/src/pool/stream_pool.h"

namespace vorel::connection {

using ConnectionStreamPool = pool::BasicStreamPool<SharedStreamPair>;

struct StreamWake {
  pool::ParkedWake<SharedStreamPair> wake;
};

}  // namespace vorel::connection
