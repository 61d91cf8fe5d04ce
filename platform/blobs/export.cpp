/*
 * Copies complete blobs out of the store, one to a file or a collection into a folder.
 * export_collection checks every name in a first pass, then hands each entry in turn to
 * export_blob, which takes the size from the store's status and moves pieces from read_data to
 * write_all. A collection is not atomic as a whole: when one entry fails, the files already
 * exported stay.
 */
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
  // Kept in the target's own folder because rename cannot cross file systems. In process 42,
  // "out/a.bin" is written as "out/.a.bin.vorel-partial-42".
  return target.parent_path() / ("." + target.filename().string() + ".vorel-partial-" +
                                 std::to_string(::getpid()));
}

// Whether `name` stays inside the folder it is written under.
bool is_safe_relative(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  // A NUL would cut the path short at c_str(), so the file opened would not be the name checked
  // here.
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return false;
  }
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    // For the last part `slash` is npos and substr clamps the huge count to the end. "a//b" and
    // "a/" both yield an empty part and are refused.
    const std::string_view part = name.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Status write_all(int fd, const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    // write may take fewer bytes than given, so the loop goes on with the rest.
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
  // Gathers every failure in one status, so that the close and the unlink below run on each path.
  auto written = [&]() -> Status {
    std::vector<uint8_t> piece(std::min<uint64_t>(size, kPiece));
    for (uint64_t offset = 0; offset < size;) {
      // A blob of 2.5 MiB moves as 1, 1 and 0.5 MiB; an empty one skips the loop and still yields
      // an empty file.
      const auto length = size_t(std::min<uint64_t>(kPiece, size - offset));
      if (auto read = store.read_data(hash, offset, std::span(piece).first(length)); !read) {
        return read;
      }
      if (auto put = write_all(fd, partial, std::span(piece).first(length)); !put) return put;
      offset += length;
    }
    // Must precede the rename, or a crash could leave the target's name on missing contents.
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
  // A bare file name has an empty parent path, which stands for the current directory.
  const std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
  // The rename has already happened, so an error here leaves the new file under the target's name.
  if (auto synced = sync_directory(dir); !synced) return fail(synced.error());
  return size;
}

Result<uint64_t> export_collection(const BlobStore& store,
                                   std::span<const CollectionEntry> entries,
                                   const std::filesystem::path& target) {
  for (const auto& entry : entries) {
    if (!is_safe_relative(entry.name)) {
      return fail(Error::invalid_argument("collection entry name \"" + entry.name +
                                          "\" is not a relative path inside the folder"));
    }
  }
  uint64_t total = 0;
  for (const auto& entry : entries) {
    const std::filesystem::path file = target / entry.name;
    std::error_code made;
    std::filesystem::create_directories(file.parent_path(), made);
    if (made) return fail(file_error("creating the folder", file.parent_path(), made.value()));
    auto written = export_blob(store, entry.hash, file);
    if (!written) return fail(written.error());
    total += *written;
  }
  return total;
}

}  // namespace vorel::blobs
