/*
 * Decodes one struct record into a map of field values keyed by id. `read_record` checks the fixed
 * preamble, obtains the field list from the type meta, and then walks the values in that order,
 * keeping the fields the schema knows and stepping over the others by type. The helpers share a
 * cursor `pos` that each moves past what it consumed, so values can only be found by reading or
 * skipping everything before them. The first error ends the whole read.
 */
#include <set>

#include "core/src/canonical/utf8_check.h"
#include "core/src/fory/meta_string.h"
#include "core/src/fory/record.h"
#include "core/src/fory/varint.h"
#include "platform/base/try.h"

namespace vorel::fory {
namespace {

using Input = std::span<const uint8_t>;

// Bounds the size that the input may declare for its type meta, checked before the body is cut
// out.
constexpr size_t kMaxTypeDefSize = 4096;
// Bounds the recursion of `read_type_tail`, whose depth is set by the input. The outermost type is
// depth 0, and a type at depth 9 is refused.
constexpr int kMaxTypeNesting = 8;
constexpr uint8_t kList = 22, kSet = 23, kMap = 24;
constexpr uint8_t kNull = 0xFD, kRefValue = 0xFE, kNotNullValue = 0xFF, kRefFirst = 0x00;

Error invalid(std::string message) { return Error::protocol(std::move(message)); }
Error truncated() { return invalid("truncated input"); }

// A field as the received type meta describes it.
struct ReceivedField {
  bool by_id;
  // For a field sent by name this holds the length bits of the name instead, so test `by_id`
  // before using it.
  uint32_t id;
  uint32_t type_id;
  bool nullable;
  bool ref_tracked;
};

std::string hex_byte(uint8_t byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return std::string("0x") + kDigits[byte >> 4] + kDigits[byte & 0x0F];
}

// `pos` must not exceed the input size, or the subtraction would wrap. Comparing with the
// remainder keeps a huge `count` from overflowing a sum.
Status skip(Input data, size_t& pos, uint64_t count) {
  if (data.size() - pos < count) return fail(truncated());
  pos += count;
  return {};
}

Result<uint8_t> read_u8(Input data, size_t& pos) {
  if (pos >= data.size()) return fail(truncated());
  return data[pos++];
}

// Reads the nested element types of collection types (which are only checked, not used).
Status read_type_tail(Input data, size_t& pos, uint32_t type_id, int depth) {
  if (depth > kMaxTypeNesting) return fail(invalid("field type nesting too deep"));
  // Lists and sets have one element type and maps have two, for key and value.
  const int nested = type_id == kList || type_id == kSet ? 1 : type_id == kMap ? 2 : 0;
  for (int i = 0; i < nested; ++i) {
    VOREL_TRY(uint32_t raw, read_varuint32(data, pos));
    // Nested types carry two extra low bits, which are dropped: 84 >> 2 gives 21, a string. The
    // outer type id has no such bits, because the field header holds its flags.
    VOREL_TRY_STATUS(read_type_tail(data, pos, raw >> 2, depth + 1));
  }
  return {};
}

Result<std::vector<ReceivedField>> parse_type_def_body(Input body, const RecordSchema& schema) {
  size_t pos = 0;
  VOREL_TRY(uint8_t meta, read_u8(body, pos));
  // The top three bits must all be set and the low five hold the field count, so 0xE3 announces
  // three fields. A count of 31 means that more is added from a varint.
  if ((meta & 0xE0) != 0xE0) return fail(invalid("type meta is not a named compatible struct"));
  uint32_t count = meta & 0x1F;
  if (count == 31) {
    VOREL_TRY(uint32_t extra, read_varuint32(body, pos));
    count += extra;
  }
  VOREL_TRY(std::string name_space, decode_meta_name(body, pos, NameRole::kNamespace));
  VOREL_TRY(std::string type_name, decode_meta_name(body, pos, NameRole::kTypeName));
  if (name_space != schema.name_space() || type_name != schema.type_name()) {
    return fail(invalid("record type " + name_space + "." + type_name + " is not " +
                        schema.name_space() + "." + schema.type_name()));
  }
  std::vector<ReceivedField> fields;
  // No space is reserved from `count`, which comes from the input. Each round consumes bytes of
  // the body, so a false count ends in a truncation error.
  for (uint32_t i = 0; i < count; ++i) {
    VOREL_TRY(uint8_t header, read_u8(body, pos));
    // These four bits are the field id or, for a field sent by name, the name's length less one.
    // Header 0xC8 is id 2 without flags; 0x10 is a name of 5 bytes.
    uint32_t size = (header >> 2) & 0x0F;
    if (size == 15) {
      VOREL_TRY(uint32_t extra, read_varuint32(body, pos));
      size += extra;
    }
    VOREL_TRY(uint32_t type_id, read_varuint32(body, pos));
    VOREL_TRY_STATUS(read_type_tail(body, pos, type_id, 0));
    const bool by_id = header >> 6 == 3;
    // The name follows the type, so it can be passed over only after the type has been read.
    if (!by_id) VOREL_TRY_STATUS(skip(body, pos, uint64_t(size) + 1));  // the field's name
    fields.push_back({by_id, size, type_id, (header & 0x02) != 0, (header & 0x01) != 0});
  }
  if (pos != body.size()) return fail(invalid("type meta size does not match its content"));
  return fields;
}

// Reads the type meta at `pos` and returns the fields in the order their values follow.
Result<std::vector<ReceivedField>> read_type_def(Input data, size_t& pos,
                                                 const RecordSchema& schema) {
  if (data.size() - pos < 8) return fail(truncated());
  uint64_t header = 0;
  for (int i = 0; i < 8; ++i) header |= uint64_t(data[pos + i]) << (8 * i);
  pos += 8;
  // The low byte is the body size, and 255 means that a varint adds the rest: 300 is sent as 255
  // and then 45.
  uint64_t size = header & 0xFF;
  if (size == 0xFF) {
    VOREL_TRY(uint32_t extra, read_varuint32(data, pos));
    size += extra;
  }
  if (size > kMaxTypeDefSize) return fail(invalid("type meta too large"));
  if (data.size() - pos < size) return fail(truncated());
  const Input body = data.subspan(pos, size);
  pos += size;
  // The header carries the schema's fingerprint: a match means the known layout.
  if (header == schema.type_def_header()) {
    std::vector<ReceivedField> fields;
    // These fields are neither nullable nor tracked, so no flag byte is expected before their
    // values.
    for (const FieldSpec& f : schema.fields()) fields.push_back({true, f.id, f.type_id, false, false});
    return fields;
  }
  if (header & 0xF00) return fail(invalid("compressed or reserved type meta header bits"));
  // The low 12 header bits are passed to the hash but masked out of the comparison, since the
  // function returns them as zero.
  if (type_def_hash(body, static_cast<uint16_t>(header & 0xFFF)) != (header & ~0xFFFull)) {
    return fail(invalid("type meta hash mismatch"));
  }
  return parse_type_def_body(body, schema);
}

Result<std::string> utf16le_to_utf8(Input bytes) {
  if (bytes.size() % 2) return fail(invalid("odd UTF-16 string length"));
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    uint32_t unit = bytes[i] | bytes[i + 1] << 8;
    // A low surrogate is valid only as the second half of a pair, and that half is consumed below.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(invalid("invalid UTF-16 string"));
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // When no second unit is left, 0 stands in for it and fails the range check on the next
      // line.
      const uint32_t low = i + 3 < bytes.size() ? bytes[i + 2] | bytes[i + 3] << 8 : 0;
      if (low < 0xDC00 || low > 0xDFFF) return fail(invalid("invalid UTF-16 string"));
      // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    // Writes the code point as one to four UTF-8 bytes. For example, 0x20AC takes the three-byte
    // branch and becomes E2 82 AC.
    if (unit < 0x80) {
      out.push_back(static_cast<char>(unit));
    } else if (unit < 0x800) {
      out.push_back(static_cast<char>(0xC0 | unit >> 6));
      out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
    } else if (unit < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | unit >> 12));
      out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | unit >> 18));
      out.push_back(static_cast<char>(0x80 | ((unit >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
    }
  }
  return out;
}

// A string value in any of the three encodings writers use, as UTF-8.
Result<std::string> read_string(Input data, size_t& pos) {
  // The low two bits select the encoding and the rest is the length in bytes, also for UTF-16.
  // Header 22 means 5 bytes of UTF-8.
  VOREL_TRY(uint32_t header, read_varuint32(data, pos));
  const uint32_t length = header >> 2;
  if (data.size() - pos < length) return fail(truncated());
  const Input bytes = data.subspan(pos, length);
  pos += length;
  switch (header & 0x03) {
    case 0: {  // Latin-1
      std::string out;
      // Latin-1 bytes equal their code points, so two UTF-8 bytes are enough: 0xE9 becomes C3 A9.
      for (uint8_t b : bytes) {
        if (b < 0x80) {
          out.push_back(static_cast<char>(b));
        } else {
          out.push_back(static_cast<char>(0xC0 | b >> 6));
          out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
      }
      return out;
    }
    case 1:
      return utf16le_to_utf8(bytes);
    case 2: {
      std::string out(bytes.begin(), bytes.end());
      // UTF-8 is the one encoding copied through unchanged, so it has to be validated here.
      if (canonical::describe_invalid_utf8(out)) return fail(invalid("invalid UTF-8 string"));
      return out;
    }
    default:
      return fail(invalid("invalid string encoding 3"));
  }
}

// Steps over one value of an unknown field. Each case must consume exactly the bytes of its type,
// or every later field would be read from the wrong place.
Status skip_value(Input data, size_t& pos, uint32_t type_id) {
  switch (type_id) {
    case 1: case 2: case 9: case 16: return skip(data, pos, 1);
    case 3: case 10: case 17: case 18: return skip(data, pos, 2);
    case 4: case 11: case 19: return skip(data, pos, 4);
    case 6: case 13: case 20: return skip(data, pos, 8);
    case 38: return skip(data, pos, 12);
    case 5: case 12: case 25: return read_varuint32(data, pos) ? Status{} : fail(truncated());
    case 7: case 14: case 39: {
      VOREL_TRY_STATUS(read_varuint64(data, pos));
      return {};
    }
    case 8: case 15: {
      if (pos >= data.size()) return fail(truncated());
      // The low bit of the first byte tells the two forms apart: 9 bytes in total when set, 4 when
      // clear. The byte is only peeked at, so the count includes it.
      return skip(data, pos, (data[pos] & 1) ? 9 : 4);
    }
    case 37: {
      VOREL_TRY_STATUS(read_varuint64(data, pos));
      return skip(data, pos, 4);
    }
    case 40: {
      VOREL_TRY_STATUS(read_varuint32(data, pos));
      VOREL_TRY(uint64_t h, read_varuint64(data, pos));
      // With the low bit set, `h >> 2` more bytes follow; otherwise the value ends here.
      return (h & 1) ? skip(data, pos, h >> 2) : Status{};
    }
    case kString: {
      // The string is decoded and dropped, so malformed text fails the record even in an unknown
      // field.
      VOREL_TRY_STATUS(read_string(data, pos));
      return {};
    }
    case 36: return {};
    default:
      if (type_id == kBinary || (type_id >= 43 && type_id <= 51) || (type_id >= 53 && type_id <= 56)) {
        VOREL_TRY(uint32_t length, read_varuint32(data, pos));
        return skip(data, pos, length);
      }
      // Lists, sets and maps end up here too: their types parse in the type meta, but a present
      // value of an unknown field of such a type fails the record. A null one passes, as it has
      // nothing to skip.
      return fail(invalid("cannot skip a field of type " + std::to_string(type_id)));
  }
}

// Reads the null/ref flag of a nullable or ref-tracked field; true when a value follows.
Result<bool> read_presence(Input data, size_t& pos, const ReceivedField& field) {
  // Such fields have no flag byte, so nothing may be consumed.
  if (!field.nullable && !field.ref_tracked) return true;
  VOREL_TRY(uint8_t flag, read_u8(data, pos));
  if (flag == kNull) return false;
  if (flag == kRefValue && field.ref_tracked) {
    // The reference number is read to keep the cursor aligned, and the field then counts as
    // absent.
    VOREL_TRY_STATUS(read_varuint32(data, pos));
    return false;
  }
  if (flag == kNotNullValue || (flag == kRefFirst && field.ref_tracked)) return true;
  return fail(invalid("invalid null flag " + hex_byte(flag)));
}

Result<FieldValue> read_known_value(Input data, size_t& pos, uint8_t type_id) {
  if (type_id == kVarint32) {
    VOREL_TRY(int32_t value, read_varint32(data, pos));
    return value;
  }
  if (type_id == kString) {
    VOREL_TRY(std::string value, read_string(data, pos));
    return value;
  }
  // The schema allows only three field types, so what remains is binary: a length and then the raw
  // bytes, copied out of the input.
  VOREL_TRY(uint32_t length, read_varuint32(data, pos));
  if (data.size() - pos < length) return fail(truncated());
  std::vector<uint8_t> bytes(data.begin() + pos, data.begin() + pos + length);
  pos += length;
  return bytes;
}

Status read_preamble(Input data, size_t& pos) {
  VOREL_TRY(uint8_t root, read_u8(data, pos));
  if (root != 0x01) return fail(invalid("root header must be 0x01, got " + hex_byte(root)));
  VOREL_TRY(uint8_t marker, read_u8(data, pos));
  if (marker != kNotNullValue) {
    return fail(invalid("expected the not-null marker 0xff, got " + hex_byte(marker)));
  }
  VOREL_TRY(uint32_t type_id, read_varuint32(data, pos));
  if (type_id != kNamedCompatibleStruct) {
    return fail(invalid("expected a named compatible struct (type id 30), got type id " +
                        std::to_string(type_id)));
  }
  VOREL_TRY(uint32_t meta_marker, read_varuint32(data, pos));
  if (meta_marker != 0) return fail(invalid("expected inline type meta (marker 0)"));
  return {};
}

}  // namespace

Result<std::map<uint32_t, FieldValue>> read_record(Input data, const RecordSchema& schema) {
  size_t pos = 0;
  VOREL_TRY_STATUS(read_preamble(data, pos));
  VOREL_TRY(std::vector<ReceivedField> fields, read_type_def(data, pos, schema));
  std::map<uint32_t, FieldValue> values;
  // Kept apart from `values`, which leaves out null fields; a repeated id is thus caught even if
  // one occurrence was null.
  std::set<uint32_t> seen;
  for (const ReceivedField& field : fields) {
    // The flag is part of the input for unknown fields as well, so it is read before the field is
    // matched.
    VOREL_TRY(bool present, read_presence(data, pos, field));
    const FieldSpec* known = nullptr;
    for (const FieldSpec& spec : schema.fields()) {
      if (field.by_id && spec.id == field.id) known = &spec;
    }
    if (known == nullptr) {
      if (present) VOREL_TRY_STATUS(skip_value(data, pos, field.type_id));
      continue;
    }
    if (!seen.insert(field.id).second) {
      return fail(invalid("field id " + std::to_string(field.id) + " appears twice"));
    }
    // Checked before the null case, so a null field of the wrong type is refused too.
    if (field.type_id != known->type_id) {
      return fail(invalid("field id " + std::to_string(field.id) + " has type " +
                          std::to_string(field.type_id) + ", expected " +
                          std::to_string(known->type_id)));
    }
    if (!present) continue;  // a null value counts as missing
    VOREL_TRY(FieldValue value, read_known_value(data, pos, known->type_id));
    values.emplace(field.id, std::move(value));
  }
  if (pos != data.size()) {
    return fail(invalid(std::to_string(data.size() - pos) + " trailing bytes after the record"));
  }
  return values;
}

}  // namespace vorel::fory
