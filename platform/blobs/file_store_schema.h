// The file store's database: its tables, and how a row holds a blob, a download's bookkeeping
// and a tag.
//
//   blobs(hash, size, size_verified, complete, data, outboard, location): one row per blob,
//     complete or partial; `location` says which of data and outboard live in files instead.
//   partial(hash, groups, parents): a download's present groups and parents, as range sets.
//   tags(name, hash, format, created_ns): the tags, by bytewise name.
//   meta(key, value): schema_version 1, group_log 4.
//
// Pure functions but create_schema, which needs the writer connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "platform/base/error.h"
#include "platform/blobs/range_set.h"
#include "platform/blobs/tree.h"
#include "platform/sqlite/database.h"

namespace vorel::blobs {

// `location` bits.
inline constexpr int64_t kDataInFile = 1;
inline constexpr int64_t kOutboardInFile = 2;

// Creates what is missing and checks the version of what is there; sets the connection's
// journal (WAL) and sync modes. Errors: SQLite's, or "<db_path>: unknown schema version".
Status create_schema(sqlite::SqliteDb& db, const std::filesystem::path& db_path);

// A range set as a column holds it.
std::vector<uint8_t> range_set_column(const RangeSet& set);
// A hash column; none unless it holds exactly a hash's bytes.
std::optional<Hash> hash_column(std::span<const uint8_t> bytes);

}  // namespace vorel::blobs
