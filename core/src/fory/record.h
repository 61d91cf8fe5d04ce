// Named compatible struct records of the cross-language (xlang) object format, for records whose
// fields are all VARINT32, STRING or BINARY: the schema with its type meta, the record prefix
// for writers and a reader that matches fields by id and skips unknown ones by their type.
//
// A record is: root header 0x01 | not-null marker 0xFF | type id 30 | meta marker 0 | type meta
// (8-byte header with size and hash, then namespace, type name and field infos) | field values
// in the order of the type meta.
//
// Schemas are immutable after construction and may be shared between threads; the functions
// are pure.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/fory/varint.h"
#include "platform/base/error.h"

namespace vorel::fory {

inline constexpr uint8_t kVarint32 = 5;
inline constexpr uint8_t kString = 21;
inline constexpr uint8_t kBinary = 41;
inline constexpr uint8_t kNamedCompatibleStruct = 30;

// A field identified by its id (below 15), non-nullable, without reference tracking.
struct FieldSpec {
  uint32_t id;
  uint8_t type_id;  // kVarint32, kString or kBinary
};

class RecordSchema {
 public:
  // REQUIRES: fewer than 31 fields, listed in the format's field order (for these field types:
  // VARINT32 fields first, then the others, each group by id).
  RecordSchema(std::string_view name_space, std::string_view type_name,
               std::vector<FieldSpec> fields);

  const std::string& name_space() const { return name_space_; }
  const std::string& type_name() const { return type_name_; }
  const std::vector<FieldSpec>& fields() const { return fields_; }
  // The type meta: 8-byte header followed by the body.
  const std::vector<uint8_t>& type_def() const { return type_def_; }
  uint64_t type_def_header() const { return header_; }

 private:
  std::string name_space_;
  std::string type_name_;
  std::vector<FieldSpec> fields_;
  std::vector<uint8_t> type_def_;
  uint64_t header_;
};

// The record up to its first field value; append the values with `write_varint32`,
// `write_string` and `write_binary` in the schema's field order.
std::vector<uint8_t> begin_record(const RecordSchema& schema);
void write_string(std::vector<uint8_t>& out, std::string_view utf8);
void write_binary(std::vector<uint8_t>& out, std::span<const uint8_t> bytes);

// The 52-bit hash part of a type meta header for `body` (the low 12 bits are left zero).
uint64_t type_def_hash(std::span<const uint8_t> body, uint16_t low12);

using FieldValue = std::variant<int32_t, std::string, std::vector<uint8_t>>;

// The schema's fields present in the record (absent and null fields are left out), by id.
// Errors (kProtocol): any departure from the format or from the schema's name and field types,
// truncation, fields that cannot be skipped, a repeated field id, bytes after the record.
[[nodiscard]] Result<std::map<uint32_t, FieldValue>> read_record(std::span<const uint8_t> data,
                                                                 const RecordSchema& schema);

}  // namespace vorel::fory
