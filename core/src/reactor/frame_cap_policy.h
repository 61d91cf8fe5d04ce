// An optional policy that decides, from a call's StreamHeader payload, whether the call is
// served and how large its frames may be.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <variant>

namespace vorel::reactor {

inline constexpr uint32_t kHeaderFrameCap = 65536;      // first frame, and after END_STREAM
inline constexpr uint32_t kDefaultCallFrameCap = 16777216;

struct RefuseCall {};
struct DefaultCap {};
struct FrameCap {
  uint32_t cap;
};
using FrameCapDecision = std::variant<RefuseCall, DefaultCap, FrameCap>;

using FrameCapPolicy = std::function<FrameCapDecision(std::span<const uint8_t> header_payload)>;

}  // namespace vorel::reactor
