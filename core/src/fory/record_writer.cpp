/*
 * Builds a record's type definition once, when its schema is constructed, and then writes records
 * against it. The constructor lays out a body from the two encoded names and the fields, hashes it
 * and puts an 8-byte header in front. begin_record copies those bytes after four leading ones, and
 * the caller then appends the values itself.
 */
#include <algorithm>

#include "core/src/fory/meta_string.h"
#include "core/src/fory/murmur3.h"
#include "core/src/fory/record.h"
#include "core/src/fory/varint.h"

namespace vorel::fory {
namespace {

constexpr uint8_t kRootHeaderXlang = 0x01;
constexpr uint8_t kNotNull = 0xFF;
constexpr uint8_t kInlineMeta = 0x00;
constexpr uint8_t kStructCompatibleNamed = 0xE0;  // meta header bits 7, 6, 5
constexpr uint8_t kFieldById = 0xC0;              // field header bits 7-6 = 3
constexpr uint32_t kTypeDefHashSeed = 47;
constexpr uint8_t kUtf8Encoding = 2;

}  // namespace

uint64_t type_def_hash(std::span<const uint8_t> body, uint16_t low12) {
  std::vector<uint8_t> input(body.begin(), body.end());
  input.push_back(static_cast<uint8_t>(low12 & 0xFF));
  input.push_back(static_cast<uint8_t>(low12 >> 8));
  // The shift leaves the low 12 bits zero and negation keeps them zero, so the constructor can OR
  // the body size into them.
  const uint64_t shifted = murmur3_x64_128(input, kTypeDefHashSeed)[0] << 12;
  // The absolute value as a signed number; the most negative value has none and stays.
  const bool negative = static_cast<int64_t>(shifted) < 0 && shifted != (uint64_t(1) << 63);
  return (negative ? 0 - shifted : shifted) & 0xFFFFFFFFFFFFF000ull;
}

RecordSchema::RecordSchema(std::string_view name_space, std::string_view type_name,
                           std::vector<FieldSpec> fields)
    : name_space_(name_space), type_name_(type_name), fields_(std::move(fields)) {
  // The field count sits below the three marker bits: four fields give 0xE0 | 4 = 0xE4.
  std::vector<uint8_t> body{static_cast<uint8_t>(kStructCompatibleNamed | fields_.size())};
  const auto ns = encode_meta_name(name_space_, NameRole::kNamespace);
  const auto name = encode_meta_name(type_name_, NameRole::kTypeName);
  body.insert(body.end(), ns.begin(), ns.end());
  body.insert(body.end(), name.begin(), name.end());
  for (const FieldSpec& field : fields_) {
    // Id 3 gives 0xC0 | 3 << 2 = 0xCC.
    body.push_back(static_cast<uint8_t>(kFieldById | field.id << 2));
    body.push_back(field.type_id);
  }
  const auto low12 = static_cast<uint16_t>(body.size());
  // The size must stay below 4096, or it would reach into the hash bits.
  header_ = type_def_hash(body, low12) | low12;
  for (int i = 0; i < 8; ++i) type_def_.push_back(static_cast<uint8_t>(header_ >> (8 * i)));
  type_def_.insert(type_def_.end(), body.begin(), body.end());
}

std::vector<uint8_t> begin_record(const RecordSchema& schema) {
  std::vector<uint8_t> out{kRootHeaderXlang, kNotNull, kNamedCompatibleStruct, kInlineMeta};
  out.insert(out.end(), schema.type_def().begin(), schema.type_def().end());
  return out;
}

void write_string(std::vector<uint8_t>& out, std::string_view utf8) {
  // The length counts bytes, not characters, and sits above the two encoding bits: 5 bytes give 5
  // << 2 | 2 = 22.
  write_varuint(out, uint64_t(utf8.size()) << 2 | kUtf8Encoding);
  out.insert(out.end(), utf8.begin(), utf8.end());
}

void write_binary(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  write_varuint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace vorel::fory
