// The first half of every import: a byte source read to its end through the BLAKE3 tree, each
// piece of the blob and each parent handed on as soon as it is known, so that no store has to
// hold a blob whole to hash it.
//
// A plain function; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "platform/base/error.h"
#include "platform/blobs/store.h"
#include "platform/blobs/tree.h"

namespace vorel::blobs {

// Receives the blob's bytes in order, one non-empty piece at a time.
using ImportDataSink = std::function<Status(std::span<const uint8_t> piece)>;
// Receives every parent of the blob's tree once, in no particular slot order.
using ImportParentSink =
    std::function<Status(uint64_t slot, std::span<const uint8_t, kParentSize> node)>;

struct StreamedBlob {
  Hash hash{};
  uint64_t size = 0;
};

// Reads `source` into a buffer of up to `buffer_size` bytes, refilled until the source yields 0,
// and hands on each filled buffer and every parent. Errors: the source's (kIo "import: reading
// the source failed", caused by it), kInvalidArgument "import: blob larger than 2^48 bytes",
// and the first error a sink returns; nothing more is read after an error.
Result<StreamedBlob> stream_import(const ByteSource& source, size_t buffer_size,
                                   const ImportDataSink& on_data,
                                   const ImportParentSink& on_parent);

}  // namespace vorel::blobs
