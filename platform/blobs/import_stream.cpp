#include "platform/blobs/import_stream.h"

#include <algorithm>
#include <memory>

#include "platform/blobs/outboard.h"

namespace vorel::blobs {
namespace {

constexpr size_t kFirstBuffer = 16 * 1024;

}  // namespace

Result<StreamedBlob> stream_import(const ByteSource& source, size_t buffer_size,
                                   const ImportDataSink& on_data,
                                   const ImportParentSink& on_parent) {
  // The builder's sink cannot fail, so the first error waits here until the piece is done.
  Status parent_status;
  OutboardBuilder builder([&](uint64_t slot, std::span<const uint8_t, kParentSize> node) {
    if (parent_status) parent_status = on_parent(slot, node);
  });

  StreamedBlob blob;
  // The buffer starts small and doubles while the source fills it: a small blob (a document's
  // value, say) costs a small buffer, not `buffer_size` bytes taken and touched. Left
  // uninitialised: only what the source wrote is read.
  size_t capacity = std::min(buffer_size, kFirstBuffer);
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity]);
  for (bool end = false; !end;) {
    size_t filled = 0;
    while (filled < capacity) {
      auto n = source(std::span(buffer.get(), capacity).subspan(filled));
      if (!n) return fail(Error::io("import: reading the source failed").caused_by(n.error()));
      if (*n == 0) {
        end = true;
        break;
      }
      filled += std::min(*n, capacity - filled);
    }
    if (filled == 0) break;
    if (blob.size + filled > kMaxBlobSize) {
      return fail(Error::invalid_argument("import: blob larger than 2^48 bytes"));
    }
    const std::span<const uint8_t> piece(buffer.get(), filled);
    builder.update(piece);
    if (!parent_status) return fail(parent_status.error());
    if (auto taken = on_data(piece); !taken) return fail(taken.error());
    blob.size += filled;
    if (!end && capacity < buffer_size) {
      capacity = std::min(buffer_size, capacity * 2);
      buffer.reset(new uint8_t[capacity]);
    }
  }
  blob.hash = builder.finish();
  if (!parent_status) return fail(parent_status.error());
  return blob;
}

}  // namespace vorel::blobs
