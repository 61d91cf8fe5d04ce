/*
 * Runs SQL through one SQLite connection. prepare first looks for an idle statement in the
 * StatementCache and compiles only on a miss; the statement's destructor hands it back there.
 * Connection and statements share the cache, so it outlives whichever goes first, and its open
 * flag tells late statements to be finalised. Binding errors are stored in the statement and
 * surface when it is stepped. Transactions are plain SQL sent through exec.
 */
#include "platform/sqlite/database.h"

#include <sqlite3.h>

#include <utility>

namespace vorel::sqlite {
namespace {

Error sqlite_error(sqlite3* db, std::string_view what) {
  return Error::io(std::string(what) + ": " + sqlite3_errmsg(db));
}

}  // namespace

struct StatementCache {
  // Enough for every statement a store runs; more are finalised when dropped.
  static constexpr size_t kMostIdle = 64;

  bool open = true;
  // Keyed by each statement's own copy of its SQL (sqlite3_sql), valid while it is here.
  std::unordered_map<std::string_view, sqlite3_stmt*> idle;

  // Removes the entry, so a second prepare of the same SQL while this one is out compiles its own.
  // When both come back, give_back keeps the first and finalises the other.
  sqlite3_stmt* take(std::string_view sql) {
    auto it = idle.find(sql);
    if (it == idle.end()) return nullptr;
    sqlite3_stmt* stmt = it->second;
    idle.erase(it);
    return stmt;
  }

  // Keeps `stmt` for the next prepare of its SQL, or finalises it.
  void give_back(sqlite3_stmt* stmt) {
    if (open && idle.size() < kMostIdle) {
      // A statement left mid-way would hold its read snapshot; bindings may hold bytes.
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
      if (idle.emplace(std::string_view(sqlite3_sql(stmt)), stmt).second) return;
    }
    sqlite3_finalize(stmt);
  }

  void close() {
    open = false;
    for (auto& [sql, stmt] : idle) sqlite3_finalize(stmt);
    idle.clear();
  }
};

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(std::move(other.cache_)),
      bind_status_(std::move(other.bind_status_)) {}

SqliteStatement::~SqliteStatement() {
  if (stmt_ == nullptr) return;
  if (cache_) {
    cache_->give_back(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

SqliteStatement& SqliteStatement::bind(int index, std::span<const uint8_t> bytes) {
  // SQLite binds NULL when the blob pointer is null, as it may be for an empty span, so empty
  // input takes the zeroblob call.
  const int rc = bytes.empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                               : sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(),
                                                     SQLITE_TRANSIENT);
  // Only the first failure is kept, so step reports the original cause even after a chain of
  // further binds.
  if (rc != SQLITE_OK && bind_status_) bind_status_ = fail(sqlite_error(db_, "binding"));
  return *this;
}

SqliteStatement& SqliteStatement::bind(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK && bind_status_) {
    bind_status_ = fail(sqlite_error(db_, "binding"));
  }
  return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::string_view text) {
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
          SQLITE_OK &&
      bind_status_) {
    bind_status_ = fail(sqlite_error(db_, "binding"));
  }
  return *this;
}

SqliteStatement& SqliteStatement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK && bind_status_) {
    bind_status_ = fail(sqlite_error(db_, "binding"));
  }
  return *this;
}

Result<bool> SqliteStatement::step() {
  // A failed bind stops the statement here, before it can run with a parameter missing.
  if (!bind_status_) return fail(bind_status_.error());
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite_error(db_, sqlite3_sql(stmt_)));
}

Status SqliteStatement::run() {
  for (;;) {
    auto row = step();
    if (!row) return fail(row.error());
    if (!*row) return {};
  }
}

// An SQL NULL and an empty BLOB both come out as an empty span, since SQLite gives a null pointer
// for either; is_null tells them apart.
std::span<const uint8_t> SqliteStatement::blob(int column) const {
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, column));
  const auto size = static_cast<size_t>(sqlite3_column_bytes(stmt_, column));
  if (data == nullptr) return {};
  return {data, size};
}

int64_t SqliteStatement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

bool SqliteStatement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

SqliteDb::SqliteDb(sqlite3* db) : db_(db), cache_(std::make_shared<StatementCache>()) {}

SqliteDb::SqliteDb(SqliteDb&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

SqliteDb::~SqliteDb() {
  // Idle statements are finalised and the cache is marked closed before the connection goes, so
  // statements still out are finalised later instead of joining a dead cache. After a move cache_
  // is null, and closing a null connection does nothing.
  if (cache_) cache_->close();
  sqlite3_close_v2(db_);  // closes once the statements still out are finalised
}

Result<SqliteDb> SqliteDb::open(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Takes ownership before the check because SQLite usually hands back a connection even when
  // opening fails, and that one must be closed too. It still lives while the error message is
  // built from raw.
  SqliteDb db(raw);
  if (rc != SQLITE_OK) {
    return fail(Error::io("opening " + path.string() + ": " +
                          (raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc))));
  }
  // A reader may meet the writer's checkpoint; waiting beats failing.
  sqlite3_busy_timeout(raw, 10'000);
  return db;
}

Status SqliteDb::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(sqlite_error(db_, sql));
  }
  return {};
}

Result<SqliteStatement> SqliteDb::prepare(std::string_view sql) {
  if (sqlite3_stmt* kept = cache_->take(sql)) return SqliteStatement(db_, kept, cache_);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    return fail(sqlite_error(db_, sql));
  }
  return SqliteStatement(db_, stmt, cache_);
}

int64_t SqliteDb::changes() const { return sqlite3_changes64(db_); }

// Reads the connection's latest result code, so ask before another call on the connection replaces
// it.
bool SqliteDb::last_failure_was_busy() const { return sqlite3_errcode(db_) == SQLITE_BUSY; }

Result<SqliteTransaction> SqliteTransaction::begin(SqliteDb& db) {
  // IMMEDIATE takes the write lock now, so a competing writer shows up here and not at the first
  // write inside the transaction.
  if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return fail(begun.error());
  return SqliteTransaction(&db);
}

SqliteTransaction::SqliteTransaction(SqliteTransaction&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)) {}

SqliteTransaction::~SqliteTransaction() {
  if (db_ != nullptr) (void)db_->exec("ROLLBACK");
}

Status SqliteTransaction::commit() {
  auto committed = db_->exec("COMMIT");
  // A failed COMMIT keeps db_, so the destructor still rolls back. After a successful one db_ is
  // null, and commit must not be called again.
  if (committed) db_ = nullptr;
  return committed;
}

}  // namespace vorel::sqlite
