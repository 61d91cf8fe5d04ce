// Bytes handed to a writer that keeps them, unchanged, until it is done with them: either a
// vector it takes over, or a buffer that someone else keeps alive for as long as a `keeper`
// lives (the embedding runtime's own immutable bytes object, say), so that large payloads
// reach the transport without a copy.
// Thread safety: the bytes are read-only; the keeper may be released on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace vorel {

class SharedBytes {
 public:
  SharedBytes() = default;
  // Takes `owned` over (implicit: a vector is the common way to hand bytes over).
  SharedBytes(std::vector<uint8_t> owned) : owned_(std::move(owned)) {}  // NOLINT
  // Borrows `bytes`, which must stay valid and unchanged while `keeper` lives.
  SharedBytes(std::span<const uint8_t> bytes, std::shared_ptr<const void> keeper)
      : held_(bytes), keeper_(std::move(keeper)) {}

  const uint8_t* data() const { return keeper_ ? held_.data() : owned_.data(); }
  size_t size() const { return keeper_ ? held_.size() : owned_.size(); }
  bool empty() const { return size() == 0; }
  std::span<const uint8_t> span() const { return {data(), size()}; }
  // Borrowed: the bytes take no memory of ours.
  bool held() const { return keeper_ != nullptr; }

  // The vector when the bytes are owned (appending to it stays allowed); nullptr when held.
  std::vector<uint8_t>* owned() { return keeper_ ? nullptr : &owned_; }

 private:
  std::vector<uint8_t> owned_;
  std::span<const uint8_t> held_;
  std::shared_ptr<const void> keeper_;
};

}  // namespace vorel
