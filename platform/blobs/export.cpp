#include "platform/blobs/export.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/blobs/blob_file.h"
#include "platform/blobs/hash_text.h"

namespace vorel::blobs {
namespace {

constexpr size_t kPiece = 1 << 20;

// The temporary file beside `target`: hidden, and named for what it will become.
std::filesystem::path partial_path(const std::filesystem::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".vorel-partial-" +
                                 std::to_string(::getpid()));
}

Status write_all(int fd, const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(file_error("writing", path, errno));
    bytes = bytes.subspan(size_t(n));
  }
  return {};
}

}  // namespace

Result<uint64_t> export_blob(const BlobStore& store, const Hash& hash,
                             const std::filesystem::path& target) {
  const BlobStatus status = store.status(hash);
  if (status.state != BlobState::kComplete || !status.size) {
    return fail(Error::invalid_argument("blob " + hash_to_hex(hash) + " is not complete"));
  }
  const uint64_t size = *status.size;
  const std::filesystem::path partial = partial_path(target);
  // Read-write for whoever the umask lets, as a file the program wrote itself would be.
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(file_error("creating", partial, errno));
  auto written = [&]() -> Status {
    std::vector<uint8_t> piece(std::min<uint64_t>(size, kPiece));
    for (uint64_t offset = 0; offset < size;) {
      const auto length = size_t(std::min<uint64_t>(kPiece, size - offset));
      if (auto read = store.read_data(hash, offset, std::span(piece).first(length)); !read) {
        return read;
      }
      if (auto put = write_all(fd, partial, std::span(piece).first(length)); !put) return put;
      offset += length;
    }
    if (::fsync(fd) != 0) return fail(file_error("syncing", partial, errno));
    return {};
  }();
  ::close(fd);
  if (written && ::rename(partial.c_str(), target.c_str()) != 0) {
    written = fail(file_error("renaming " + partial.string() + " to", target, errno));
  }
  if (!written) {
    ::unlink(partial.c_str());
    return fail(written.error());
  }
  const std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
  if (auto synced = sync_directory(dir); !synced) return fail(synced.error());
  return size;
}

}  // namespace vorel::blobs
