/*
 * Gathers a source into a fixed buffer and passes each piece through the tree builder, then to the
 * data sink. Parents that a piece completes therefore reach their sink before the piece itself,
 * and finish can still emit more.
 */
#include "platform/blobs/import_stream.h"

#include <algorithm>
#include <vector>

#include "platform/blobs/outboard.h"

namespace vorel::blobs {

Result<StreamedBlob> stream_import(const ByteSource& source, size_t buffer_size,
                                   const ImportDataSink& on_data,
                                   const ImportParentSink& on_parent) {
  // The builder's sink cannot fail, so the first error waits here until the piece is done.
  Status parent_status;
  OutboardBuilder builder([&](uint64_t slot, std::span<const uint8_t, kParentSize> node) {
    if (parent_status) parent_status = on_parent(slot, node);
  });

  StreamedBlob blob;
  std::vector<uint8_t> buffer(buffer_size);
  for (bool end = false; !end;) {
    size_t filled = 0;
    // Short reads are gathered, so every piece but the last fills the buffer.
    while (filled < buffer.size()) {
      auto n = source(std::span(buffer).subspan(filled));
      if (!n) return fail(Error::io("import: reading the source failed").caused_by(n.error()));
      if (*n == 0) {
        end = true;
        break;
      }
      filled += std::min(*n, buffer.size() - filled);
    }
    // Reached when the source is empty or ends on a buffer boundary; it keeps an empty piece from
    // the sink.
    if (filled == 0) break;
    if (blob.size + filled > kMaxBlobSize) {
      return fail(Error::invalid_argument("import: blob larger than 2^48 bytes"));
    }
    const std::span<const uint8_t> piece(buffer.data(), filled);
    builder.update(piece);
    if (!parent_status) return fail(parent_status.error());
    if (auto taken = on_data(piece); !taken) return fail(taken.error());
    blob.size += filled;
  }
  blob.hash = builder.finish();
  // finish may have called the parent sink too, so its status is checked once more.
  if (!parent_status) return fail(parent_status.error());
  return blob;
}

}  // namespace vorel::blobs
