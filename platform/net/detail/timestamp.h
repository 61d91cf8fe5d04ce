// Time as the connection core sees it: nanoseconds on one monotonic clock, always passed in by
// the caller (a real clock in the driver, a fake one in tests).
#pragma once

#include <cstdint>

namespace vorel::net::detail {

using Timestamp = uint64_t;
using Duration = uint64_t;  // nanoseconds

constexpr Timestamp kNever = UINT64_MAX;
constexpr Duration kMillisecond = 1'000'000;
constexpr Duration kSecond = 1000 * kMillisecond;

}  // namespace vorel::net::detail
