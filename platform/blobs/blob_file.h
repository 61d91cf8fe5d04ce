// An open file of the file store: positioned reads and writes that either move every byte or
// fail with the system's message, and the syncs that make them durable.
//
// Single-owner value; concurrent positioned reads and writes of one file are safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "platform/base/error.h"

namespace vorel::blobs {

// Error::io of "<what> <path>: <the system's message for err>".
Error file_error(std::string_view what, const std::filesystem::path& path, int err);

class BlobFile {
 public:
  BlobFile() = default;
  BlobFile(BlobFile&& other) noexcept;
  BlobFile& operator=(BlobFile&& other) noexcept;
  BlobFile(const BlobFile&) = delete;
  BlobFile& operator=(const BlobFile&) = delete;
  ~BlobFile();

  // Read and write; created when absent unless `must_exist`.
  static Result<BlobFile> open(const std::filesystem::path& path, bool must_exist);
  static Result<BlobFile> open_read(const std::filesystem::path& path);

  bool is_open() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }

  Status write_at(uint64_t offset, std::span<const uint8_t> bytes) const;
  // Errors: fewer bytes than asked before the end of the file.
  Status read_at(uint64_t offset, std::span<uint8_t> out) const;
  Status truncate(uint64_t size) const;
  Status sync_data() const;
  // Asks the kernel to begin writing a range to disk now (a length of 0: to the file's end), so that a large write overlaps the
  // work that produced it and the final sync has little left to wait for.
  void start_writeback(uint64_t offset, uint64_t length) const;
  void close();

 private:
  BlobFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::filesystem::path path_;
};

// Makes the names created or renamed in `dir` durable.
Status sync_directory(const std::filesystem::path& dir);

}  // namespace vorel::blobs
