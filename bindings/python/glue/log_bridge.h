// The core's log records in Python's `logging`: under the logger "vorel", one child per area
// ("vorel.net", "vorel.relay", "vorel.blobs", ...), at DEBUG or WARNING.
//
// A native thread never waits for Python: the sink only queues a copy of the record (at most
// kQueueLimit; beyond that records are dropped and counted, and a warning says how many). A
// thread of the bridge's own takes the interpreter lock to hand the queue to `logging`, and
// once a second reads the effective level of "vorel", below which the core makes no record.
#pragma once

#include <cstddef>

namespace vorel::py {

inline constexpr size_t kLogQueueLimit = 4096;

// Installs the sink and starts the bridge's thread. GIL: held. Idempotent.
void start_log_bridge();
// Stops the thread (the queue's rest is left). GIL: NOT held, as the thread may wait for it.
void stop_log_bridge();

}  // namespace vorel::py
