/*
 * Builds and prints chains of causes: a new cause replaces the copy's link, and printing walks
 * from the outermost message inwards.
 */
#include "platform/base/error.h"

namespace vorel {

Error Error::caused_by(Error cause) const {
  Error copy = *this;
  copy.cause_ = std::make_shared<const Error>(std::move(cause));
  return copy;
}

std::string Error::chain() const {
  std::string text = message_;
  for (const Error* link = cause(); link != nullptr; link = link->cause()) {
    text += ": ";
    text += link->message();
  }
  return text;
}

}  // namespace vorel
