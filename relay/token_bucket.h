// A token bucket of bytes: `rate` bytes per second flow in up to `burst`; taking more than is
// there fails and takes nothing. Time is passed in.
//
// Value type; not thread-safe, the owner serializes.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace vorel::relay {

class TokenBucket {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // A rate of 0 means no limit. The bucket starts full.
  TokenBucket(uint64_t rate_per_sec, uint64_t burst, Instant now)
      : rate_(rate_per_sec), burst_(std::max(burst, uint64_t{1})), tokens_(burst_), last_(now) {}

  // Takes `n` tokens if there are that many by `now`; false (nothing taken) otherwise.
  bool take(uint64_t n, Instant now) {
    if (rate_ == 0) return true;
    refill(now);
    if (tokens_ < n) return false;
    tokens_ -= n;
    return true;
  }

 private:
  void refill(Instant now) {
    if (now <= last_) return;
    const auto elapsed_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count();
    // Whole tokens only; the remainder of the interval stays for the next refill.
    const unsigned __int128 earned = static_cast<unsigned __int128>(rate_) * elapsed_ns;
    const uint64_t whole = static_cast<uint64_t>(
        std::min<unsigned __int128>(earned / 1'000'000'000, burst_));
    if (whole == 0) return;
    tokens_ = std::min(burst_, tokens_ + whole);
    if (tokens_ == burst_) {
      last_ = now;
    } else {
      last_ += std::chrono::nanoseconds(
          static_cast<int64_t>(static_cast<unsigned __int128>(whole) * 1'000'000'000 / rate_));
    }
  }

  uint64_t rate_;
  uint64_t burst_;
  uint64_t tokens_;
  Instant last_;
};

}  // namespace vorel::relay
