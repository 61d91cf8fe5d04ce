/*
 * Hands out process-wide connection, stream and call numbers from three independent atomic
 * counters, so concurrent callers get distinct values without a lock.
 */
#include <atomic>

#include "core/src/reactor/reactor_event.h"

namespace vorel::reactor {
namespace {
std::atomic<uint64_t> next_connection{1};
std::atomic<uint64_t> next_stream{1};
std::atomic<uint64_t> next_call{1};
}  // namespace

uint64_t next_connection_id() { return next_connection.fetch_add(1); }
uint64_t next_stream_id() { return next_stream.fetch_add(1); }
uint64_t next_call_id() { return next_call.fetch_add(1); }

}  // namespace vorel::reactor
