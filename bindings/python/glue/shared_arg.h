// Byte arguments handed to a writer that keeps them until the transport is done with them. A
// large `bytes` object is kept as it is, without a copy: it cannot change, and its reference
// goes back to the event loop's thread when the last byte is acknowledged. Other sources, and
// small bytes, are copied (for them a copy is cheaper than the hand-back).
// GIL: held.
#pragma once

#include <Python.h>

#include "bindings/python/glue/args.h"
#include "platform/base/shared_bytes.h"

namespace vorel::py {

// Bytes below this size are copied.
inline constexpr size_t kKeepWithoutCopy = 64 * 1024;

// `bytes` as SharedBytes; `loop` is the running loop, which releases a kept object. nullopt
// with an error set on failure.
std::optional<SharedBytes> share_bytes(const ByteArg& bytes, PyObject* loop);

}  // namespace vorel::py
