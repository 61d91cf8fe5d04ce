#include "bindings/python/glue/shared_arg.h"

#include "bindings/python/glue/bridge.h"

namespace vorel::py {

std::optional<SharedBytes> share_bytes(const ByteArg& bytes, PyObject* loop) {
  PyObject* source = bytes.immutable_source();
  if (source == nullptr || bytes.span().size() < kKeepWithoutCopy) return SharedBytes(bytes.to_vector());
  auto keeper = keep_for_loop(source, loop);
  if (!keeper) return std::nullopt;
  return SharedBytes(bytes.span(), std::move(keeper));
}

}  // namespace vorel::py
