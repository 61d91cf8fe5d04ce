// A thin owner of one SQLite connection and its prepared statements, reporting failures as
// Error::io with SQLite's own message.
//
// A statement goes back to its connection when dropped, reset and without bindings, and the
// next `prepare` of the same SQL takes it up again: a store that runs the same few statements
// for every entry compiles each once, not once per entry.
//
// A connection is used by one thread at a time; the caller serialises.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vorel::sqlite {

// A connection's statements that nobody holds, by their SQL; shared with the statements out, so
// that one dropped after its connection closed is finalised instead.
struct StatementCache;

class SqliteStatement {
 public:
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&&) = delete;
  ~SqliteStatement();

  // Parameters are numbered from 1; bytes are copied, and empty bytes are an empty BLOB, not NULL.
  SqliteStatement& bind(int index, std::span<const uint8_t> bytes);
  SqliteStatement& bind(int index, int64_t value);
  SqliteStatement& bind(int index, std::string_view text);
  SqliteStatement& bind_null(int index);

  // True while a row is ready.
  Result<bool> step();
  // Steps to the end, ignoring rows.
  Status run();

  // Columns are numbered from 0; the bytes stay valid until the next step.
  std::span<const uint8_t> blob(int column) const;
  int64_t integer(int column) const;
  bool is_null(int column) const;

 private:
  friend class SqliteDb;
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<StatementCache> cache)
      : db_(db), stmt_(stmt), cache_(std::move(cache)) {}

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  std::shared_ptr<StatementCache> cache_;
  Status bind_status_;
};

class SqliteDb {
 public:
  SqliteDb(SqliteDb&& other) noexcept;
  SqliteDb& operator=(SqliteDb&&) = delete;
  ~SqliteDb();

  static Result<SqliteDb> open(const std::filesystem::path& path);

  Status exec(const char* sql);
  Result<SqliteStatement> prepare(std::string_view sql);
  // Rows changed by the last statement that finished.
  int64_t changes() const;
  // True when the last call failed because another connection holds the database's lock
  // (after the busy time-out).
  bool last_failure_was_busy() const;

 private:
  explicit SqliteDb(sqlite3* db);

  sqlite3* db_;
  std::shared_ptr<StatementCache> cache_;
};

// Rolls back unless committed.
class SqliteTransaction {
 public:
  static Result<SqliteTransaction> begin(SqliteDb& db);
  SqliteTransaction(SqliteTransaction&& other) noexcept;
  SqliteTransaction& operator=(SqliteTransaction&&) = delete;
  ~SqliteTransaction();

  Status commit();

 private:
  explicit SqliteTransaction(SqliteDb* db) : db_(db) {}

  SqliteDb* db_;
};

}  // namespace vorel::sqlite
