// Error values shared by every layer below the Python bindings.
//
// Operations return `Result<T>` (a `std::expected<T, Error>`); an `Error` carries a kind, for the
// binding layer's exception mapping, a human-readable message and an optional cause. Its display
// text is the outermost message only; `chain()` appends the causes for diagnostics.
//
// Thread safety: values; copies share their (immutable) cause chain.
#pragma once

#include "platform/base/expected_compat.h"
#include <memory>
#include <string>

namespace vorel {

enum class ErrorKind {
  kInvalidArgument,  // a caller-supplied value is unusable
  kProtocol,         // a peer or a byte stream broke the rules of a format or protocol
  kClosed,           // the object or its peer was closed
  kCancelled,        // the operation was cancelled
  kTimedOut,         // a bounded wait ran out
  kIo,               // the operating system reported a failure
  kInternal,         // a fault of this library
};

class Error {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static Error invalid_argument(std::string message) {
    return {ErrorKind::kInvalidArgument, std::move(message)};
  }
  static Error protocol(std::string message) { return {ErrorKind::kProtocol, std::move(message)}; }
  static Error closed(std::string message) { return {ErrorKind::kClosed, std::move(message)}; }
  static Error cancelled(std::string message = "operation cancelled") {
    return {ErrorKind::kCancelled, std::move(message)};
  }
  static Error timed_out(std::string message = "timed out") {
    return {ErrorKind::kTimedOut, std::move(message)};
  }
  static Error io(std::string message) { return {ErrorKind::kIo, std::move(message)}; }
  static Error internal(std::string message) { return {ErrorKind::kInternal, std::move(message)}; }

  // Returns a copy of this error with `cause` as the next link of its chain.
  [[nodiscard]] Error caused_by(Error cause) const;

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // The plain display form: the outermost message, without causes.
  const std::string& display() const { return message_; }
  // "outer: cause: cause ..." for logs and debugging.
  std::string chain() const;

 private:
  ErrorKind kind_;
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for `return fail(Error::...)` in functions returning a Result.
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace vorel
