/*
 * Sets up the tables on a connection and turns range sets and hashes into column bytes or back.
 * Each schema statement tolerates what is already there, so a new database and an existing one
 * take the same path, and the version is read back only afterwards.
 */
#include "platform/blobs/file_store_schema.h"

#include <algorithm>

namespace vorel::blobs {
namespace {

// OR IGNORE keeps a stored version: a database marked 2 still reads 2 after this, and
// create_schema refuses it.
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

}  // namespace

Status create_schema(sqlite::SqliteDb& db, const std::filesystem::path& db_path) {
  // synchronous and foreign_keys belong to the connection, not the database file, so they are set
  // on every open.
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
                          "PRAGMA foreign_keys=ON", kSchema}) {
    if (auto done = db.exec(sql); !done) return done;
  }
  auto version = db.prepare("SELECT value FROM meta WHERE key = 'schema_version'");
  if (!version) return fail(version.error());
  auto row = version->step();
  if (!row) return fail(row.error());
  if (!*row || version->integer(0) != 1) {
    return fail(Error::io(db_path.string() + ": unknown schema version"));
  }
  return {};
}

std::vector<uint8_t> range_set_column(const RangeSet& set) {
  std::vector<uint8_t> out;
  set.encode(out);
  return out;
}

std::optional<Hash> hash_column(std::span<const uint8_t> bytes) {
  Hash hash;
  // Checked before the copy, which would otherwise run past the fixed-size array on a longer
  // column.
  if (bytes.size() != hash.size()) return std::nullopt;
  std::copy(bytes.begin(), bytes.end(), hash.begin());
  return hash;
}

}  // namespace vorel::blobs
