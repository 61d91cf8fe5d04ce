// The keys and limits of a connection's stream pool, apart from the pool itself so that headers
// naming them need none of the runtime's machinery.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vorel::pool {

// Absent: the shared pool. Otherwise a session pool, compared byte for byte.
using PoolKey = std::optional<std::string>;

// Session 0 is the shared pool; any other id keys its own pool by its 4 little-endian bytes.
PoolKey key_for_session(uint32_t session_id);

struct PoolConfig {
  size_t shared_max = 8;
  size_t session_max = 1;
  std::chrono::nanoseconds acquire_timeout = std::chrono::seconds(5);
};

}  // namespace vorel::pool
