// The file store after an interrupted run: temporary files go, rows whose files are gone or
// short go, files no row names go, and the downloads the database recorded are opened again
// with exactly the groups it claims.
#include <sys/stat.h>

#include <map>
#include <string>

#include "platform/blobs/file_store_backend.h"
#include "platform/blobs/file_store_schema.h"
#include "platform/blobs/hash_text.h"

namespace vorel::blobs {
namespace {

namespace fs = std::filesystem;
using sqlite::SqliteTransaction;

// The hash a data file is named after; only the exact lower-case form we write names one.
std::optional<Hash> hash_of_file_name(std::string_view text) {
  auto hash = parse_hash(text);
  if (!hash || hash_to_hex(*hash) != text) return std::nullopt;
  return *hash;
}

// Whether `path` is a regular file of at least `size` bytes.
bool holds(const fs::path& path, uint64_t size) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<uint64_t>(st.st_size) >= size;
}

}  // namespace

Status FileStoreBackend::recover() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data_dir_ / "tmp", ec)) {
    fs::remove_all(entry.path(), ec);
    if (ec) return fail(fs_error("removing", entry.path(), ec));
  }
  if (ec) return fail(fs_error("listing", data_dir_ / "tmp", ec));

  // A row whose files are gone or short claims bytes that are not there.
  std::map<Hash, int64_t> locations;
  std::vector<Hash> dropped;
  {
    auto rows = writer_.prepare(
        "SELECT hash, location, complete, size, hash IN (SELECT hash FROM partial) FROM blobs");
    if (!rows) return fail(rows.error());
    for (;;) {
      auto row = rows->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      const auto hash = hash_column(rows->blob(0));
      if (!hash) continue;
      const int64_t location = rows->integer(1);
      const bool complete = rows->integer(2) != 0;
      const auto size = static_cast<uint64_t>(rows->integer(3));
      const bool has_partial = rows->integer(4) != 0;
      const bool intact =
          (complete || has_partial) &&
          (!(location & kDataInFile) || holds(blob_path(*hash, ".data"), complete ? size : 0)) &&
          (!(location & kOutboardInFile) ||
           holds(blob_path(*hash, ".obao"), complete ? outboard_size(size) : 0));
      if (intact) {
        locations[*hash] = location;
      } else {
        dropped.push_back(*hash);
      }
    }
  }
  auto tx = SqliteTransaction::begin(writer_);
  if (!tx) return fail(tx.error());
  for (const Hash& hash : dropped) {
    if (auto deleted = delete_rows(hash); !deleted) return deleted;
  }
  if (auto done = writer_.exec(
          "DELETE FROM partial WHERE hash NOT IN (SELECT hash FROM blobs WHERE complete = 0)");
      !done) {
    return done;
  }
  if (auto committed = tx->commit(); !committed) return committed;

  // Files no row names: left by an import or a collection that stopped half-way.
  for (const auto& dir : fs::directory_iterator(data_dir_, ec)) {
    if (dir.path().filename() == "tmp") continue;
    std::error_code inner;
    for (const auto& file : fs::directory_iterator(dir.path(), inner)) {
      const std::string name = file.path().filename().string();
      const auto dot = name.find('.');
      const auto hash = hash_of_file_name(std::string_view(name).substr(0, dot));
      const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
      const auto it = hash ? locations.find(*hash) : locations.end();
      const bool named =
          it != locations.end() && ((extension == ".data" && (it->second & kDataInFile)) ||
                                    (extension == ".obao" && (it->second & kOutboardInFile)));
      if (!named) fs::remove_all(file.path(), inner);
      if (inner) return fail(fs_error("removing", file.path(), inner));
    }
    if (inner) return fail(fs_error("listing", dir.path(), inner));
  }
  if (ec) return fail(fs_error("listing", data_dir_, ec));
  return {};
}

Result<std::vector<RecoveredPartial>> FileStoreBackend::load_partials() {
  std::vector<RecoveredPartial> partials;
  auto rows = writer_.prepare(
      "SELECT b.hash, b.size, b.size_verified, p.groups, p.parents FROM blobs b "
      "JOIN partial p ON p.hash = b.hash WHERE b.complete = 0");
  if (!rows) return fail(rows.error());
  for (;;) {
    auto row = rows->step();
    if (!row) return fail(row.error());
    if (!*row) return partials;
    const auto hash = hash_column(rows->blob(0));
    auto groups_bytes = rows->blob(3);
    auto parents_bytes = rows->blob(4);
    auto groups = RangeSet::decode(groups_bytes);
    auto parents = RangeSet::decode(parents_bytes);
    if (!hash || !groups || !parents) {
      return fail(Error::io(db_path_.string() + ": unreadable partial blob row"));
    }
    PartialState state;
    state.size = static_cast<uint64_t>(rows->integer(1));
    state.size_verified = rows->integer(2) != 0;
    state.groups = std::move(*groups);
    state.parents = std::move(*parents);
    auto data = BlobFile::open(blob_path(*hash, ".data"), true);
    if (!data) return fail(data.error());
    auto outboard = BlobFile::open(blob_path(*hash, ".obao"), true);
    if (!outboard) return fail(outboard.error());
    partials.push_back(
        {*hash, std::move(state), partial_bytes(*hash, std::move(*data), std::move(*outboard))});
  }
}

}  // namespace vorel::blobs
