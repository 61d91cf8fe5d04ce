// The file store's tags: one row each, by bytewise name, so a prefix is one range of the key.
#include <chrono>
#include <string>

#include "platform/blobs/file_store_backend.h"
#include "platform/blobs/file_store_schema.h"

namespace vorel::blobs {
namespace {

using sqlite::SqliteDb;
using sqlite::SqliteStatement;

// Wall-clock time, so a row written later can carry a smaller value if the system clock is set
// back.
int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The names in [?1, ?2). The empty name sorts first, so an empty `from` bounds nothing.
std::string name_range(const TagName& from, const std::optional<TagName>& to) {
  // The placeholders keep their numbers even when only one appears, so ?2 means `to` in each form
  // and bind_name_range need not know which text was chosen.
  if (from.empty()) return to ? " WHERE name < ?2" : "";
  return to ? " WHERE name >= ?1 AND name < ?2" : " WHERE name >= ?1";
}

// Tests the same conditions as name_range, so both must change together: without `to` the text has
// no ?2, and binding it would be out of range.
void bind_name_range(SqliteStatement& statement, const TagName& from,
                     const std::optional<TagName>& to) {
  if (!from.empty()) statement.bind(1, from);
  if (to) statement.bind(2, *to);
}

}  // namespace

// OR REPLACE swaps the whole row when the name exists, so created_ns is the time of the last
// write, not the first.
Status FileStoreBackend::insert_tag(const TagName& name, const HashAndFormat& value) {
  auto tag = writer_.prepare("INSERT OR REPLACE INTO tags VALUES(?1, ?2, ?3, ?4)");
  if (!tag) return fail(tag.error());
  return tag->bind(1, name)
      .bind(2, value.hash)
      .bind(3, static_cast<int64_t>(value.format))
      .bind(4, now_ns())
      .run();
}

Status FileStoreBackend::put_tag(const TagName& name, const HashAndFormat& value) {
  return insert_tag(name, value);
}

Result<std::optional<HashAndFormat>> FileStoreBackend::find_tag(const TagName& name) const {
  return with_reader([&](SqliteDb& db) -> Result<std::optional<HashAndFormat>> {
    auto query = db.prepare("SELECT hash, format FROM tags WHERE name = ?1");
    if (!query) return fail(query.error());
    auto row = query->bind(1, name).step();
    if (!row) return fail(row.error());
    // Column 0 is read only when there is a row. A hash column of the wrong length gives the same
    // answer as a missing tag.
    auto hash = *row ? hash_column(query->blob(0)) : std::nullopt;
    if (!hash) return std::optional<HashAndFormat>();
    return std::optional<HashAndFormat>({*hash, static_cast<BlobFormat>(query->integer(1))});
  });
}

Result<bool> FileStoreBackend::erase_tag(const TagName& name) {
  auto del = writer_.prepare("DELETE FROM tags WHERE name = ?1");
  if (!del) return fail(del.error());
  if (auto run = del->bind(1, name).run(); !run) return fail(run.error());
  // The count belongs to the connection's latest write, so it is read before anything else runs on
  // writer_.
  return writer_.changes() > 0;
}

// The range is half-open: from "a/" to "a0" yields just the names that begin with "a/", since "0"
// is the byte after "/".
Result<std::vector<Tag>> FileStoreBackend::tags_in(const TagName& from,
                                                   const std::optional<TagName>& to) const {
  return with_reader([&](SqliteDb& db) -> Result<std::vector<Tag>> {
    auto query =
        db.prepare("SELECT name, hash, format FROM tags" + name_range(from, to) + " ORDER BY name");
    if (!query) return fail(query.error());
    bind_name_range(*query, from, to);
    std::vector<Tag> out;
    for (;;) {
      auto row = query->step();
      if (!row) return fail(row.error());
      if (!*row) return out;
      const auto name = query->blob(0);
      const auto hash = hash_column(query->blob(1));
      // Rows without a proper hash are left out, so this list can be shorter than the count
      // erase_tags_in returns for the same range.
      if (!hash) continue;
      out.push_back(
          {TagName(name.begin(), name.end()), {*hash, static_cast<BlobFormat>(query->integer(2))}});
    }
  });
}

// An empty `from` with no `to` leaves the statement without a WHERE clause, so it removes every
// tag.
Result<uint64_t> FileStoreBackend::erase_tags_in(const TagName& from,
                                                 const std::optional<TagName>& to) {
  auto del = writer_.prepare("DELETE FROM tags" + name_range(from, to));
  if (!del) return fail(del.error());
  bind_name_range(*del, from, to);
  if (auto run = del->run(); !run) return fail(run.error());
  return static_cast<uint64_t>(writer_.changes());
}

}  // namespace vorel::blobs
