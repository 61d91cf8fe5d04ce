#include "platform/blobs/file_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>

#include "platform/blobs/hash_seq.h"
#include "platform/blobs/hash_text.h"
#include "platform/blobs/outboard.h"

namespace vorel::blobs {
namespace {

namespace fs = std::filesystem;

// Rows hold what fits a page or two; anything larger is a file, so rows stay cheap to copy.
constexpr uint64_t kInlineMax = 16 * 1024;
// Bounds what a crash can cost a download: at most this much is re-fetched.
constexpr uint64_t kSyncEvery = 4 * 1024 * 1024;
constexpr size_t kImportBuffer = 1 << 20;
// How much a download writes before the disk is asked to start on it, so that the sync that
// makes a batch durable finds most of it written already.
constexpr uint64_t kWritebackEvery = 1 << 20;

// `location` bits: which of a row's parts live in files rather than in the row.
constexpr int64_t kDataInFile = 1;
constexpr int64_t kOutboardInFile = 2;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value);
CREATE TABLE IF NOT EXISTS blobs(hash BLOB PRIMARY KEY, size INTEGER, size_verified INTEGER,
  complete INTEGER, data BLOB, outboard BLOB, location INTEGER) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS partial(hash BLOB PRIMARY KEY, groups BLOB, parents BLOB) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS tags(name BLOB PRIMARY KEY, hash BLOB, format INTEGER,
  created_ns INTEGER) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS tags_by_hash ON tags(hash);
INSERT OR IGNORE INTO meta VALUES('schema_version', 1);
INSERT OR IGNORE INTO meta VALUES('group_log', 4);
)sql";

RangeSet one(uint64_t index) { return RangeSet::range(index, index + 1); }

bool covers(const RangeSet& set, uint64_t begin, uint64_t end) {
  return RangeSet::range(begin, end).subtract(set).empty();
}

// Present ranges are always closed, since they are built from single groups.
template <typename F>
void for_each_range(const RangeSet& set, F f) {
  const auto& b = set.boundaries();
  for (size_t i = 0; i + 1 < b.size(); i += 2) f(b[i], b[i + 1]);
}

std::vector<uint8_t> encoded(const RangeSet& set) {
  std::vector<uint8_t> out;
  set.encode(out);
  return out;
}

// The hash a data file is named after; only the exact lower-case form we write names one.
std::optional<Hash> hash_of_file_name(std::string_view text) {
  auto hash = parse_hash(text);
  if (!hash || hash_to_hex(*hash) != text) return std::nullopt;
  return *hash;
}

std::optional<Hash> to_hash(std::span<const uint8_t> bytes) {
  Hash hash;
  if (bytes.size() != hash.size()) return std::nullopt;
  std::copy(bytes.begin(), bytes.end(), hash.begin());
  return hash;
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Unique across threads and processes sharing the directory.
std::string temp_name() {
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  return std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(random());
}

Error fs_error(std::string_view what, const fs::path& path, const std::error_code& ec) {
  return Error::io(std::string(what) + " " + path.string() + ": " + ec.message());
}

// Whether `path` is a regular file of at least `size` bytes.
bool holds(const fs::path& path, uint64_t size) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<uint64_t>(st.st_size) >= size;
}

}  // namespace

bool FileStore::Partial::complete() const {
  return size_verified && covers(groups, 0, group_count(size));
}

// The temporary files of one import; whatever was not renamed into place goes with it.
struct FileStore::ImportFiles {
  uint64_t size = 0;
  std::vector<uint8_t> data;      // the whole blob, while it fits in a row
  std::vector<uint8_t> outboard;  // likewise
  BlobFile data_file;
  BlobFile outboard_file;

  ~ImportFiles() {
    for (BlobFile* file : {&data_file, &outboard_file}) {
      if (file->is_open()) ::unlink(file->path().c_str());
    }
  }
};

FileStore::FileStore(fs::path db_path, SqliteDb writer, FileStoreOptions options)
    : db_path_(std::move(db_path)),
      data_dir_(db_path_.parent_path() / "blobs.data"),
      options_(std::move(options)),
      writer_(std::move(writer)),
      temp_tags_(TempTags::create()) {}

FileStore::~FileStore() {
  std::lock_guard lock(write_mutex_);
  for (auto& [hash, partial] : partials_) (void)flush(hash, partial);
}

Result<std::unique_ptr<FileStore>> FileStore::open(fs::path db_path, FileStoreOptions options) {
  auto writer = SqliteDb::open(db_path);
  if (!writer) return fail(writer.error());
  std::unique_ptr<FileStore> store(
      new FileStore(std::move(db_path), std::move(*writer), std::move(options)));
  std::error_code ec;
  fs::create_directories(store->data_dir_ / "tmp", ec);
  if (ec) return fail(fs_error("creating", store->data_dir_ / "tmp", ec));
  if (auto created = store->create_schema(); !created) return fail(created.error());
  if (auto recovered = store->recover(); !recovered) return fail(recovered.error());
  if (auto loaded = store->load_partials(); !loaded) return fail(loaded.error());
  return store;
}

Status FileStore::create_schema() {
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
                          "PRAGMA foreign_keys=ON", kSchema}) {
    if (auto done = writer_.exec(sql); !done) return done;
  }
  auto version = writer_.prepare("SELECT value FROM meta WHERE key = 'schema_version'");
  if (!version) return fail(version.error());
  auto row = version->step();
  if (!row) return fail(row.error());
  if (!*row || version->integer(0) != 1) {
    return fail(Error::io(db_path_.string() + ": unknown schema version"));
  }
  return {};
}

fs::path FileStore::blob_path(const Hash& hash, std::string_view extension) const {
  const std::string name = hash_to_hex(hash);
  return data_dir_ / name.substr(0, 2) / (name + std::string(extension));
}

void FileStore::step(std::string_view name) const {
  if (options_.on_step) options_.on_step(name);
}

Status FileStore::recover() {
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
      const auto hash = to_hash(rows->blob(0));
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
    for (const char* sql :
         {"DELETE FROM blobs WHERE hash = ?1", "DELETE FROM partial WHERE hash = ?1"}) {
      auto del = writer_.prepare(sql);
      if (!del) return fail(del.error());
      if (auto done = del->bind(1, hash).run(); !done) return done;
    }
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

Status FileStore::load_partials() {
  std::vector<Hash> finished;
  {
    auto rows = writer_.prepare(
        "SELECT b.hash, b.size, b.size_verified, p.groups, p.parents FROM blobs b "
        "JOIN partial p ON p.hash = b.hash WHERE b.complete = 0");
    if (!rows) return fail(rows.error());
    for (;;) {
      auto row = rows->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      const auto hash = to_hash(rows->blob(0));
      auto groups_bytes = rows->blob(3);
      auto parents_bytes = rows->blob(4);
      auto groups = RangeSet::decode(groups_bytes);
      auto parents = RangeSet::decode(parents_bytes);
      if (!hash || !groups || !parents) {
        return fail(Error::io(db_path_.string() + ": unreadable partial blob row"));
      }
      Partial partial;
      partial.size = static_cast<uint64_t>(rows->integer(1));
      partial.size_verified = rows->integer(2) != 0;
      partial.groups = std::move(*groups);
      partial.parents = std::move(*parents);
      auto data = BlobFile::open(blob_path(*hash, ".data"), true);
      if (!data) return fail(data.error());
      auto outboard = BlobFile::open(blob_path(*hash, ".obao"), true);
      if (!outboard) return fail(outboard.error());
      partial.data = std::move(*data);
      partial.outboard = std::move(*outboard);
      if (partial.complete()) finished.push_back(*hash);
      partials_.emplace(*hash, std::move(partial));
    }
  }
  for (const Hash& hash : finished) {
    if (auto done = finish_partial(hash, partials_.at(hash)); !done) return done;
  }
  return {};
}

template <typename F>
auto FileStore::with_reader(F f) const -> decltype(f(std::declval<SqliteDb&>())) {
  std::optional<SqliteDb> db;
  {
    std::lock_guard lock(readers_mutex_);
    if (!readers_.empty()) {
      db.emplace(std::move(readers_.back()));
      readers_.pop_back();
    }
  }
  if (!db) {
    auto opened = SqliteDb::open(db_path_);
    if (!opened) return fail(opened.error());
    db.emplace(std::move(*opened));
  }
  auto result = f(*db);
  std::lock_guard lock(readers_mutex_);
  readers_.push_back(std::move(*db));
  return result;
}

Result<std::optional<FileStore::Row>> FileStore::complete_row(SqliteDb& db,
                                                              const Hash& hash) const {
  auto query = db.prepare(
      "SELECT size, location, data, outboard FROM blobs WHERE hash = ?1 AND complete = 1");
  if (!query) return fail(query.error());
  auto found = query->bind(1, hash).step();
  if (!found) return fail(found.error());
  if (!*found) return std::optional<Row>();
  Row row;
  row.size = static_cast<uint64_t>(query->integer(0));
  row.location = query->integer(1);
  const auto data = query->blob(2);
  const auto outboard = query->blob(3);
  row.data.assign(data.begin(), data.end());
  row.outboard.assign(outboard.begin(), outboard.end());
  return std::optional<Row>(std::move(row));
}

Status FileStore::read_row_data(const Hash& hash, const Row& row, uint64_t offset,
                                std::span<uint8_t> out) const {
  if (row.location & kDataInFile) {
    auto file = BlobFile::open_read(blob_path(hash, ".data"));
    if (!file) return fail(file.error());
    return file->read_at(offset, out);
  }
  std::copy_n(row.data.begin() + static_cast<ptrdiff_t>(offset), out.size(), out.begin());
  return {};
}

Result<Hash> FileStore::stream_to_tmp(const ByteSource& source, ImportFiles& files) {
  const fs::path tmp = data_dir_ / "tmp";
  Status sink_status;
  OutboardBuilder builder([&](uint64_t slot, std::span<const uint8_t, kParentSize> node) {
    if (!sink_status) return;
    const uint64_t offset = slot * kParentSize;
    if (!files.outboard_file.is_open() && offset + kParentSize <= kInlineMax) {
      if (files.outboard.size() < offset + kParentSize) files.outboard.resize(offset + kParentSize);
      std::copy(node.begin(), node.end(), files.outboard.begin() + static_cast<ptrdiff_t>(offset));
      return;
    }
    if (!files.outboard_file.is_open()) {
      auto opened = BlobFile::open(tmp / (temp_name() + ".obao"), false);
      if (!opened) {
        sink_status = fail(opened.error());
        return;
      }
      files.outboard_file = std::move(*opened);
      sink_status = files.outboard_file.write_at(0, files.outboard);
      files.outboard.clear();
      if (!sink_status) return;
    }
    sink_status = files.outboard_file.write_at(offset, node);
  });

  std::vector<uint8_t> buffer(kImportBuffer);
  for (bool end = false; !end;) {
    size_t filled = 0;
    while (filled < buffer.size()) {
      auto n = source(std::span(buffer).subspan(filled));
      if (!n) return fail(Error::io("import: reading the source failed").caused_by(n.error()));
      if (*n == 0) {
        end = true;
        break;
      }
      filled += std::min(*n, buffer.size() - filled);
    }
    if (files.size + filled > kMaxBlobSize) {
      return fail(Error::invalid_argument("import: blob larger than 2^48 bytes"));
    }
    const std::span<const uint8_t> piece(buffer.data(), filled);
    builder.update(piece);
    if (!sink_status) return fail(sink_status.error());
    if (!files.data_file.is_open() && files.size + filled <= kInlineMax) {
      files.data.insert(files.data.end(), piece.begin(), piece.end());
    } else {
      if (!files.data_file.is_open()) {
        auto opened = BlobFile::open(tmp / (temp_name() + ".data"), false);
        if (!opened) return fail(opened.error());
        files.data_file = std::move(*opened);
        if (auto written = files.data_file.write_at(0, files.data); !written) {
          return fail(written.error());
        }
        files.data.clear();
      }
      if (auto written = files.data_file.write_at(files.size, piece); !written) {
        return fail(written.error());
      }
      files.data_file.start_writeback(files.size, filled);
    }
    files.size += filled;
  }
  const Hash hash = builder.finish();
  if (!sink_status) return fail(sink_status.error());
  files.outboard.resize(files.outboard_file.is_open() ? 0 : outboard_size(files.size));
  step("tmp-written");
  for (const BlobFile* file : {&files.data_file, &files.outboard_file}) {
    if (!file->is_open()) continue;
    if (auto synced = file->sync_data(); !synced) return fail(synced.error());
  }
  step("tmp-synced");
  return hash;
}

Result<ImportResult> FileStore::import(const ByteSource& source, BlobFormat format,
                                       Tagging tagging) {
  ImportFiles files;
  auto hash = stream_to_tmp(source, files);
  if (!hash) return fail(hash.error());
  ImportResult result{*hash, files.size,
                      tagging == Tagging::kAutomatic ? namer_.next() : TagName(), {}};
  if (auto committed = commit_import(*hash, format, files, result); !committed) {
    return fail(committed.error());
  }
  notify_changed(*hash);
  return result;
}

Status FileStore::commit_import(const Hash& hash, BlobFormat format, ImportFiles& files,
                                ImportResult& result) {
  std::lock_guard lock(write_mutex_);
  // Taken before the blob is visible, so a collection cannot slip in between.
  result.temp_tag = temp_tags_->take({hash, format});
  auto existing = complete_row(writer_, hash);
  if (!existing) return fail(existing.error());
  const bool replace = !existing->has_value();
  const int64_t location = (files.data_file.is_open() ? kDataInFile : 0) |
                           (files.outboard_file.is_open() ? kOutboardInFile : 0);
  const bool had_partial = partials_.contains(hash);

  if (replace && location != 0) {
    const fs::path dir = blob_path(hash, "").parent_path();
    std::error_code ec;
    if (fs::create_directories(dir, ec)) {
      if (auto synced = sync_directory(data_dir_); !synced) return synced;
    }
    if (ec) return fail(fs_error("creating", dir, ec));
    // A partial blob of the same hash is replaced whole: its bytes can only be the same.
    for (auto [file, extension] :
         {std::pair{&files.data_file, ".data"}, std::pair{&files.outboard_file, ".obao"}}) {
      if (!file->is_open()) continue;
      const fs::path target = blob_path(hash, extension);
      if (::rename(file->path().c_str(), target.c_str()) != 0) {
        return fail(file_error("renaming", file->path(), errno));
      }
      *file = BlobFile();
    }
    if (auto synced = sync_directory(dir); !synced) return synced;
    step("renamed");
  }

  auto write_rows = [&]() -> Status {
    auto tx = SqliteTransaction::begin(writer_);
    if (!tx) return fail(tx.error());
    if (replace) {
      auto row = writer_.prepare("INSERT OR REPLACE INTO blobs VALUES(?1, ?2, 1, 1, ?3, ?4, ?5)");
      if (!row) return fail(row.error());
      row->bind(1, hash).bind(2, static_cast<int64_t>(result.size)).bind(5, location);
      if (location & kDataInFile) {
        row->bind_null(3);
      } else {
        row->bind(3, files.data);
      }
      if (location & kOutboardInFile) {
        row->bind_null(4);
      } else {
        row->bind(4, files.outboard);
      }
      if (auto done = row->run(); !done) return done;
      auto partial = writer_.prepare("DELETE FROM partial WHERE hash = ?1");
      if (!partial) return fail(partial.error());
      if (auto done = partial->bind(1, hash).run(); !done) return done;
    }
    if (result.tag.empty()) return tx->commit();
    auto tag = writer_.prepare("INSERT OR REPLACE INTO tags VALUES(?1, ?2, ?3, ?4)");
    if (!tag) return fail(tag.error());
    if (auto done = tag->bind(1, result.tag)
                        .bind(2, hash)
                        .bind(3, static_cast<int64_t>(format))
                        .bind(4, now_ns())
                        .run();
        !done) {
      return done;
    }
    return tx->commit();
  };
  if (auto written = write_rows(); !written) {
    if (replace && !had_partial) remove_files(hash);
    return written;
  }
  step("committed");

  if (replace && had_partial) {
    // Files the new row does not name are the partial blob's leftovers.
    if (!(location & kDataInFile)) ::unlink(blob_path(hash, ".data").c_str());
    if (!(location & kOutboardInFile)) ::unlink(blob_path(hash, ".obao").c_str());
    forget_partial(hash);
  }
  return {};
}

Result<std::vector<uint8_t>> FileStore::read_all(const Hash& hash) const {
  return with_reader([&](SqliteDb& db) -> Result<std::vector<uint8_t>> {
    auto row = complete_row(db, hash);
    if (!row) return fail(row.error());
    if (!*row) return fail(Error::invalid_argument("blob is not complete"));
    if (!((*row)->location & kDataInFile)) return std::move((*row)->data);
    auto file = BlobFile::open_read(blob_path(hash, ".data"));
    if (!file) return fail(file.error());
    // Appended a piece at a time rather than zero-filled first: a large blob is touched once.
    std::vector<uint8_t> out;
    out.reserve((*row)->size);
    std::vector<uint8_t> piece(std::min<uint64_t>((*row)->size, kImportBuffer));
    for (uint64_t offset = 0; offset < (*row)->size; offset += piece.size()) {
      const auto length = std::min<uint64_t>(piece.size(), (*row)->size - offset);
      const std::span<uint8_t> into(piece.data(), length);
      if (auto read = file->read_at(offset, into); !read) return fail(read.error());
      out.insert(out.end(), into.begin(), into.end());
    }
    return out;
  });
}

Status FileStore::read_data(const Hash& hash, uint64_t offset, std::span<uint8_t> out) const {
  const uint64_t end = offset + out.size();
  auto absent = [&] {
    return fail(Error::invalid_argument("blob read of absent bytes at " + std::to_string(offset)));
  };
  {
    std::lock_guard lock(partials_mutex_);
    auto it = partials_.find(hash);
    if (it != partials_.end()) {
      const Partial& partial = it->second;
      if (out.empty()) return {};
      // Every group but a verified last one is whole, so covering groups means covering bytes.
      if (end < offset || (partial.size_verified && end > partial.size) ||
          !covers(partial.groups, offset / kGroupSize, (end - 1) / kGroupSize + 1)) {
        return absent();
      }
      return partial.data.read_at(offset, out);
    }
  }
  return with_reader([&](SqliteDb& db) -> Status {
    auto row = complete_row(db, hash);
    if (!row) return fail(row.error());
    if (!*row) return fail(Error::invalid_argument("blob not found"));
    if (out.empty()) return {};
    if (end < offset || end > (*row)->size) return absent();
    return read_row_data(hash, **row, offset, out);
  });
}

Status FileStore::read_parent(const Hash& hash, uint64_t slot,
                              std::span<uint8_t, kParentSize> out) const {
  auto absent = [&] {
    return fail(Error::invalid_argument("blob has no parent at slot " + std::to_string(slot)));
  };
  {
    std::lock_guard lock(partials_mutex_);
    auto it = partials_.find(hash);
    if (it != partials_.end()) {
      if (!it->second.parents.contains(slot)) return absent();
      return it->second.outboard.read_at(slot * kParentSize, out);
    }
  }
  return with_reader([&](SqliteDb& db) -> Status {
    auto row = complete_row(db, hash);
    if (!row) return fail(row.error());
    if (!*row || slot + 1 >= group_count((*row)->size)) return absent();
    if (!((*row)->location & kOutboardInFile)) {
      std::copy_n((*row)->outboard.begin() + static_cast<ptrdiff_t>(slot * kParentSize),
                  kParentSize, out.begin());
      return {};
    }
    auto file = BlobFile::open_read(blob_path(hash, ".obao"));
    if (!file) return fail(file.error());
    return file->read_at(slot * kParentSize, out);
  });
}

BlobStatus FileStore::status(const Hash& hash) const {
  {
    std::lock_guard lock(partials_mutex_);
    auto it = partials_.find(hash);
    if (it != partials_.end()) {
      return {BlobState::kPartial, it->second.size, it->second.size_verified};
    }
  }
  auto row = with_reader([&](SqliteDb& db) { return complete_row(db, hash); });
  if (!row || !*row) return {};
  return {BlobState::kComplete, (*row)->size, true};
}

uint64_t FileStore::local_bytes(const Hash& hash) const {
  {
    std::lock_guard lock(partials_mutex_);
    auto it = partials_.find(hash);
    if (it != partials_.end()) {
      const Partial& partial = it->second;
      uint64_t total = 0;
      // Every stored group is whole except a verified last one.
      for_each_range(partial.groups, [&](uint64_t begin, uint64_t end) {
        total += (end - begin - 1) * kGroupSize;
        total += partial.size_verified ? group_length(partial.size, end - 1) : kGroupSize;
      });
      return total;
    }
  }
  const BlobStatus found = status(hash);
  return found.state == BlobState::kComplete ? *found.size : 0;
}

RangeSet FileStore::present_groups(const Hash& hash) const {
  {
    std::lock_guard lock(partials_mutex_);
    auto it = partials_.find(hash);
    if (it != partials_.end()) return it->second.groups;
  }
  const BlobStatus found = status(hash);
  if (found.state != BlobState::kComplete) return {};
  return RangeSet::range(0, group_count(*found.size));
}

Status FileStore::begin_partial(const Hash& hash, uint64_t claimed_size) {
  if (claimed_size > kMaxBlobSize) {
    return fail(Error::invalid_argument("claimed size larger than 2^48 bytes"));
  }
  auto begun = [&]() -> Status {
    std::lock_guard lock(write_mutex_);
    auto it = partials_.find(hash);
    if (it != partials_.end()) {
      std::lock_guard partials_lock(partials_mutex_);
      if (!it->second.size_verified) it->second.size = claimed_size;
      it->second.dirty = true;
      return {};
    }
    auto existing = complete_row(writer_, hash);
    if (!existing) return fail(existing.error());
    if (existing->has_value()) return {};

    const fs::path dir = blob_path(hash, "").parent_path();
    std::error_code ec;
    if (fs::create_directories(dir, ec)) {
      if (auto synced = sync_directory(data_dir_); !synced) return synced;
    }
    if (ec) return fail(fs_error("creating", dir, ec));
    Partial partial;
    partial.size = claimed_size;
    auto data = BlobFile::open(blob_path(hash, ".data"), false);
    if (!data) return fail(data.error());
    partial.data = std::move(*data);
    auto outboard = BlobFile::open(blob_path(hash, ".obao"), false);
    if (!outboard) {
      remove_files(hash);
      return fail(outboard.error());
    }
    partial.outboard = std::move(*outboard);

    auto write_rows = [&]() -> Status {
      if (auto synced = sync_directory(dir); !synced) return synced;
      auto tx = SqliteTransaction::begin(writer_);
      if (!tx) return fail(tx.error());
      auto row =
          writer_.prepare("INSERT OR REPLACE INTO blobs VALUES(?1, ?2, 0, 0, NULL, NULL, ?3)");
      if (!row) return fail(row.error());
      if (auto done = row->bind(1, hash)
                          .bind(2, static_cast<int64_t>(claimed_size))
                          .bind(3, kDataInFile | kOutboardInFile)
                          .run();
          !done) {
        return done;
      }
      auto sets = writer_.prepare("INSERT OR REPLACE INTO partial VALUES(?1, ?2, ?2)");
      if (!sets) return fail(sets.error());
      if (auto done = sets->bind(1, hash).bind(2, encoded({})).run(); !done) return done;
      return tx->commit();
    };
    if (auto written = write_rows(); !written) {
      remove_files(hash);
      return written;
    }
    std::lock_guard partials_lock(partials_mutex_);
    partials_.emplace(hash, std::move(partial));
    return {};
  }();
  if (!begun) return begun;
  notify_changed(hash);
  return {};
}

Status FileStore::put_parent(const Hash& hash, uint64_t slot,
                             std::span<const uint8_t, kParentSize> node) {
  std::lock_guard lock(write_mutex_);
  auto it = partials_.find(hash);
  if (it == partials_.end()) {
    auto existing = complete_row(writer_, hash);
    if (existing && existing->has_value()) return {};
    return fail(Error::invalid_argument("no partial blob for this parent"));
  }
  if (slot >= group_count(kMaxBlobSize) - 1) {
    return fail(Error::invalid_argument("parent slot past the largest blob"));
  }
  Partial& partial = it->second;
  if (partial.complete()) return {};
  if (auto written = partial.outboard.write_at(slot * kParentSize, node); !written) {
    return written;
  }
  std::lock_guard partials_lock(partials_mutex_);
  partial.parents = partial.parents.union_with(one(slot));
  partial.dirty = true;
  return {};
}

Status FileStore::put_group(const Hash& hash, uint64_t group, std::span<const uint8_t> bytes,
                            bool last) {
  bool changed = false;
  Status stored;
  {
    std::lock_guard lock(write_mutex_);
    stored = store_group(hash, group, bytes, last, changed);
  }
  if (stored || changed) notify_changed(hash);
  return stored;
}

Status FileStore::store_group(const Hash& hash, uint64_t group, std::span<const uint8_t> bytes,
                              bool last, bool& changed) {
  auto it = partials_.find(hash);
  std::optional<Row> complete;
  if (it == partials_.end()) {
    auto existing = complete_row(writer_, hash);
    if (!existing) return fail(existing.error());
    if (!*existing) return fail(Error::invalid_argument("no partial blob for this group"));
    complete = std::move(**existing);
  }
  if (bytes.size() > kGroupSize || (!last && bytes.size() != kGroupSize) ||
      group >= group_count(kMaxBlobSize)) {
    return fail(Error::invalid_argument("group " + std::to_string(group) + " of " +
                                        std::to_string(bytes.size()) + " bytes cannot be stored"));
  }
  if (complete) return {};
  Partial& partial = it->second;
  if (partial.complete()) return {};
  const uint64_t offset = group * kGroupSize;
  if ((last && bytes.empty() && group != 0) ||
      (partial.size_verified &&
       (group >= group_count(partial.size) || (last && offset + bytes.size() != partial.size)))) {
    return fail(Error::invalid_argument("group " + std::to_string(group) +
                                        " does not fit the verified size"));
  }
  if (auto written = partial.data.write_at(offset, bytes); !written) return written;
  step("group-written");
  const bool verifies = last && !partial.size_verified;
  {
    std::lock_guard partials_lock(partials_mutex_);
    partial.groups = partial.groups.union_with(one(group));
    if (verifies) {
      partial.size = offset + bytes.size();
      partial.size_verified = true;
      // Anything beyond the verified end came from a false size and cannot belong to this blob.
      const uint64_t count = group_count(partial.size);
      partial.groups = partial.groups.intersect(RangeSet::range(0, count));
      partial.parents = partial.parents.intersect(RangeSet::range(0, count - 1));
    }
  }
  changed = true;
  partial.dirty = true;
  partial.unsynced_bytes += bytes.size();
  if (partial.unsynced_bytes % kWritebackEvery < bytes.size()) {
    partial.data.start_writeback(0, 0);
    partial.outboard.start_writeback(0, 0);
  }
  if (verifies) {
    if (auto cut = partial.data.truncate(partial.size); !cut) return cut;
    if (auto cut = partial.outboard.truncate(outboard_size(partial.size)); !cut) return cut;
  }
  if (partial.complete()) return finish_partial(hash, partial);
  if (partial.unsynced_bytes >= kSyncEvery) return flush(hash, partial);
  return {};
}

Status FileStore::flush(const Hash& hash, Partial& partial) {
  if (!partial.dirty) return {};
  // The bytes first: the database must never claim a group the disk may not have.
  if (auto synced = partial.data.sync_data(); !synced) return synced;
  if (auto synced = partial.outboard.sync_data(); !synced) return synced;
  step("groups-synced");
  auto tx = SqliteTransaction::begin(writer_);
  if (!tx) return fail(tx.error());
  auto row = writer_.prepare("UPDATE blobs SET size = ?2, size_verified = ?3 WHERE hash = ?1");
  if (!row) return fail(row.error());
  if (auto done = row->bind(1, hash)
                      .bind(2, static_cast<int64_t>(partial.size))
                      .bind(3, int64_t{partial.size_verified})
                      .run();
      !done) {
    return done;
  }
  auto sets = writer_.prepare("UPDATE partial SET groups = ?2, parents = ?3 WHERE hash = ?1");
  if (!sets) return fail(sets.error());
  if (auto done = sets->bind(1, hash)
                      .bind(2, encoded(partial.groups))
                      .bind(3, encoded(partial.parents))
                      .run();
      !done) {
    return done;
  }
  if (auto committed = tx->commit(); !committed) return committed;
  step("partial-committed");
  partial.unsynced_bytes = 0;
  partial.dirty = false;
  return {};
}

Status FileStore::finish_partial(const Hash& hash, Partial& partial) {
  if (auto synced = partial.data.sync_data(); !synced) return synced;
  if (auto synced = partial.outboard.sync_data(); !synced) return synced;
  auto tx = SqliteTransaction::begin(writer_);
  if (!tx) return fail(tx.error());
  auto row = writer_.prepare(
      "UPDATE blobs SET size = ?2, size_verified = 1, complete = 1 WHERE hash = ?1");
  if (!row) return fail(row.error());
  if (auto done = row->bind(1, hash).bind(2, static_cast<int64_t>(partial.size)).run(); !done) {
    return done;
  }
  auto sets = writer_.prepare("DELETE FROM partial WHERE hash = ?1");
  if (!sets) return fail(sets.error());
  if (auto done = sets->bind(1, hash).run(); !done) return done;
  if (auto committed = tx->commit(); !committed) return committed;
  step("completed");
  forget_partial(hash);
  return {};
}

void FileStore::forget_partial(const Hash& hash) {
  std::lock_guard partials_lock(partials_mutex_);
  partials_.erase(hash);
}

void FileStore::remove_files(const Hash& hash) {
  ::unlink(blob_path(hash, ".data").c_str());
  ::unlink(blob_path(hash, ".obao").c_str());
}

Status FileStore::sync() {
  std::lock_guard lock(write_mutex_);
  for (auto& [hash, partial] : partials_) {
    if (auto flushed = flush(hash, partial); !flushed) return flushed;
  }
  return writer_.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

TempTag FileStore::protect(const HashAndFormat& value) { return temp_tags_->take(value); }

Status FileStore::set_tag(const TagName& name, const HashAndFormat& value) {
  std::lock_guard lock(write_mutex_);
  auto tag = writer_.prepare("INSERT OR REPLACE INTO tags VALUES(?1, ?2, ?3, ?4)");
  if (!tag) return fail(tag.error());
  return tag->bind(1, name)
      .bind(2, value.hash)
      .bind(3, static_cast<int64_t>(value.format))
      .bind(4, now_ns())
      .run();
}

Result<std::optional<HashAndFormat>> FileStore::get_tag(const TagName& name) const {
  return with_reader([&](SqliteDb& db) -> Result<std::optional<HashAndFormat>> {
    auto query = db.prepare("SELECT hash, format FROM tags WHERE name = ?1");
    if (!query) return fail(query.error());
    auto row = query->bind(1, name).step();
    if (!row) return fail(row.error());
    auto hash = *row ? to_hash(query->blob(0)) : std::nullopt;
    if (!hash) return std::optional<HashAndFormat>();
    return std::optional<HashAndFormat>({*hash, static_cast<BlobFormat>(query->integer(1))});
  });
}

Result<bool> FileStore::delete_tag(const TagName& name) {
  std::lock_guard lock(write_mutex_);
  auto del = writer_.prepare("DELETE FROM tags WHERE name = ?1");
  if (!del) return fail(del.error());
  if (auto run = del->bind(1, name).run(); !run) return fail(run.error());
  return writer_.changes() > 0;
}

Result<std::vector<Tag>> FileStore::query_tags(SqliteDb& db, std::string_view where,
                                               const TagName& prefix) const {
  const auto end = prefix_end(prefix);
  std::string sql = "SELECT name, hash, format FROM tags WHERE ";
  sql += where.empty() ? (end ? "name >= ?1 AND name < ?2" : "name >= ?1") : where;
  sql += " ORDER BY name";
  auto query = db.prepare(sql);
  if (!query) return fail(query.error());
  if (where.empty()) {
    query->bind(1, prefix);
    if (end) query->bind(2, *end);
  }
  std::vector<Tag> out;
  for (;;) {
    auto row = query->step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    const auto name = query->blob(0);
    const auto hash = to_hash(query->blob(1));
    if (!hash) continue;
    out.push_back(
        {TagName(name.begin(), name.end()), {*hash, static_cast<BlobFormat>(query->integer(2))}});
  }
}

Result<std::vector<Tag>> FileStore::list_tags(const TagName& prefix) const {
  return with_reader([&](SqliteDb& db) { return query_tags(db, "", prefix); });
}

Result<uint64_t> FileStore::delete_tags(const TagName& prefix) {
  std::lock_guard lock(write_mutex_);
  const auto end = prefix_end(prefix);
  auto del = writer_.prepare(end ? "DELETE FROM tags WHERE name >= ?1 AND name < ?2"
                                 : "DELETE FROM tags WHERE name >= ?1");
  if (!del) return fail(del.error());
  del->bind(1, prefix);
  if (end) del->bind(2, *end);
  if (auto run = del->run(); !run) return fail(run.error());
  return static_cast<uint64_t>(writer_.changes());
}

Result<std::vector<Tag>> FileStore::list_hash_seqs() const {
  return with_reader([&](SqliteDb& db) {
    return query_tags(db, "format = " + std::to_string(int(BlobFormat::kHashSeq)), {});
  });
}

void FileStore::mark_children(SqliteDb& db, const Hash& hash, std::set<Hash>& live) const {
  auto mark = [&](std::span<const uint8_t> bytes) {
    auto children = parse_hash_seq(bytes);
    if (children) live.insert(children->begin(), children->end());
  };
  auto it = partials_.find(hash);
  if (it == partials_.end()) {
    auto row = complete_row(db, hash);
    if (!row || !*row) return;
    std::vector<uint8_t> data((*row)->size);
    if (read_row_data(hash, **row, 0, data)) mark(data);
    return;
  }
  const Partial& partial = it->second;
  for_each_range(partial.groups, [&](uint64_t begin, uint64_t end) {
    const uint64_t from = begin * kGroupSize;
    const uint64_t to =
        partial.size_verified ? std::min(end * kGroupSize, partial.size) : end * kGroupSize;
    // A group holds whole hashes; only a blob's ragged end can cut one.
    std::vector<uint8_t> data((to - from) / sizeof(Hash) * sizeof(Hash));
    if (partial.data.read_at(from, data)) mark(data);
  });
}

Result<std::vector<Hash>> FileStore::collect_garbage(std::span<const Hash> keep) {
  std::lock_guard lock(write_mutex_);
  std::vector<HashAndFormat> roots = temp_tags_->live();
  auto tags = query_tags(writer_, "1", {});
  if (!tags) return fail(tags.error());
  for (const Tag& tag : *tags) roots.push_back(tag.value);
  for (const Hash& hash : keep) roots.push_back({hash, BlobFormat::kRaw});

  std::set<Hash> live;
  for (const HashAndFormat& root : roots) {
    live.insert(root.hash);
    if (root.format == BlobFormat::kHashSeq) mark_children(writer_, root.hash, live);
  }

  std::vector<Hash> dead;
  {
    auto all = writer_.prepare("SELECT hash FROM blobs");
    if (!all) return fail(all.error());
    for (;;) {
      auto row = all->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      const auto hash = to_hash(all->blob(0));
      if (hash && !live.contains(*hash)) dead.push_back(*hash);
    }
  }
  if (dead.empty()) return dead;
  auto tx = SqliteTransaction::begin(writer_);
  if (!tx) return fail(tx.error());
  for (const Hash& hash : dead) {
    for (const char* sql :
         {"DELETE FROM blobs WHERE hash = ?1", "DELETE FROM partial WHERE hash = ?1"}) {
      auto del = writer_.prepare(sql);
      if (!del) return fail(del.error());
      if (auto run = del->bind(1, hash).run(); !run) return fail(run.error());
    }
  }
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  // Files outlive their rows only until here, or until the next open if this stops half-way.
  for (const Hash& hash : dead) {
    forget_partial(hash);
    remove_files(hash);
  }
  return dead;
}

}  // namespace vorel::blobs
