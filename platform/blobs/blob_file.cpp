/*
 * Wraps a POSIX file descriptor that closes itself, and turns failed system calls into errors
 * naming the action and the path. Reads and writes carry their own offset and loop until the whole
 * span has moved, so they share no file position. Making a new file durable takes two steps:
 * sync_data for its content and sync_directory for its name.
 */
#include "platform/blobs/blob_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vorel::blobs {

Error file_error(std::string_view what, const std::filesystem::path& path, int err) {
  return Error::io(std::string(what) + " " + path.string() + ": " + std::strerror(err));
}

// The source is left at -1, so its destructor cannot close the descriptor that now belongs here.
BlobFile::BlobFile(BlobFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

BlobFile& BlobFile::operator=(BlobFile&& other) noexcept {
  // Without this test a self-move would close the very descriptor it should keep.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

BlobFile::~BlobFile() { close(); }

// Resetting to -1 makes a second close, or the destructor after an explicit one, do nothing.
void BlobFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<BlobFile> BlobFile::open(const std::filesystem::path& path, bool must_exist) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (must_exist ? 0 : O_CREAT), 0644);
  if (fd < 0) return fail(file_error("opening", path, errno));
  return BlobFile(fd, path);
}

Result<BlobFile> BlobFile::open_read(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(file_error("opening", path, errno));
  return BlobFile(fd, path);
}

Status BlobFile::write_at(uint64_t offset, std::span<const uint8_t> bytes) const {
  // pwrite may accept only part: if 6 of 10 bytes at offset 100 are written, the next pass writes
  // 4 at 106.
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      // A signal arrived before anything was transferred, so the same range is tried again.
      if (errno == EINTR) continue;
      return fail(file_error("writing", path_, errno));
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

Status BlobFile::read_at(uint64_t offset, std::span<uint8_t> out) const {
  while (!out.empty()) {
    const ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(file_error("reading", path_, errno));
    }
    // Zero with room left in the buffer means end of file; without this exit the loop would never
    // finish.
    if (n == 0) return fail(Error::io("reading " + path_.string() + ": file ends early"));
    out = out.subspan(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

Status BlobFile::truncate(uint64_t size) const {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    return fail(file_error("truncating", path_, errno));
  }
  return {};
}

Status BlobFile::sync_data() const {
  if (::fdatasync(fd_) != 0) return fail(file_error("syncing", path_, errno));
  return {};
}

Status sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(file_error("opening", dir, errno));
  const int rc = ::fsync(fd);
  // Saved before the close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fail(file_error("syncing", dir, err));
  return {};
}

}  // namespace vorel::blobs
