/*
 * Converts names to and from their packed form. The encoder classifies the characters, picks an
 * encoding, packs the text and puts the length header in front; the decoder reads the header, cuts
 * out the body and undoes the encoding it names. Both sides share one five-bit alphabet, and
 * capitals survive it either through a separate encoding index for a single leading capital or
 * through a `|` escape.
 */
#include "core/src/fory/meta_string.h"

#include <cctype>

#include "core/src/fory/varint.h"

namespace vorel::fory {
namespace {

// The values are the low two bits of the header byte, so they are fixed by the format.
enum Encoding : uint8_t {
  kUtf8 = 0,
  kAllToLowerSpecial = 1,
  kLowerUpperDigitSpecial = 2,
  kFirstToLowerSpecial = 3,  // type names only
};

// A character's position is its code. There are 30 characters, so codes 30 and 31 are invalid when
// read.
constexpr std::string_view kFiveBitAlphabet = "abcdefghijklmnopqrstuvwxyz._$|";
// The largest value of the header's six length bits. It means that the excess follows as a varint:
// length 70 is sent as 63 and then 7, and length 63 as 63 and then 0.
constexpr size_t kLongNameEscape = 63;

std::string_view name_specials(NameRole role) { return role == NameRole::kNamespace ? "._" : "$_"; }

Error invalid(std::string message) { return Error::protocol(std::move(message)); }

bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_letter(char c) { return is_ascii_upper(c) || (c >= 'a' && c <= 'z'); }

// Packs 5-bit codes after a leading "strip last character" flag bit, which is set when the
// padding could hold one more character.
std::vector<uint8_t> pack5(std::string_view text) {
  const size_t total_bits = 5 * text.size() + 1;
  std::vector<uint8_t> out((total_bits + 7) / 8, 0);
  // Bit 0 of the first byte is kept for the strip flag.
  size_t bit = 1;
  for (char c : text) {
    // Callers must pass only characters of the alphabet, as a failed search is not checked;
    // `encode_meta_name` lower-cases and filters the text first.
    const size_t code = kFiveBitAlphabet.find(c);
    for (int i = 4; i >= 0; --i, ++bit) {
      if ((code >> i) & 1) out[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    }
  }
  // Two characters need 11 bits and get 16, which leaves room for a third, so the flag is set.
  // Three characters fill all 16 bits and leave it clear.
  if (out.size() * 8 >= total_bits + 5) out[0] |= 0x80;
  return out;
}

// Unpacks codes of `width` bits into characters of `alphabet`.
Result<std::string> unpack(std::span<const uint8_t> bytes, int width, std::string_view alphabet) {
  const size_t bits = bytes.size() * 8;
  // `bytes` must not be empty; `decode_meta_name` returns before this for an empty name.
  const bool strip = bytes[0] & 0x80;
  std::string text;
  // With the flag set, reading stops one character early. Otherwise the five zero padding bits of
  // a two-character name would decode as an extra `a`.
  for (size_t bit = 1; bit + width <= bits && !(strip && bit + 2 * width > bits);) {
    size_t code = 0;
    for (int i = 0; i < width; ++i, ++bit) code = code << 1 | ((bytes[bit / 8] >> (7 - bit % 8)) & 1);
    if (code >= alphabet.size()) return fail(invalid("invalid packed name character code"));
    text.push_back(alphabet[code]);
  }
  return text;
}

// "|x" stands for the upper-case letter X.
Result<std::string> unescape_upper(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '|') {
      out.push_back(text[i]);
    } else if (i + 1 < text.size()) {
      out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(text[++i]))));
    } else {
      return fail(invalid("dangling upper-case escape in packed name"));
    }
  }
  return out;
}

}  // namespace

std::vector<uint8_t> encode_meta_name(std::string_view name, NameRole role) {
  const std::string_view specials = name_specials(role);
  bool packable = true;
  size_t uppers = 0;
  for (char c : name) {
    packable = packable && (is_ascii_letter(c) || specials.find(c) != std::string_view::npos);
    uppers += is_ascii_upper(c);
  }
  Encoding encoding = kUtf8;
  std::vector<uint8_t> packed(name.begin(), name.end());
  // A type name whose only capital comes first is lowered and marked by its encoding. Other names
  // use escapes only if five bits per escaped character beat six bits per original one:
  // `OrderEntries` passes with 70 < 72, while `OrderItem` stays UTF-8 with 55 against 54.
  if (packable && !name.empty()) {
    if (role == NameRole::kTypeName && uppers == 1 && is_ascii_upper(name[0])) {
      std::string lowered(name);
      lowered[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lowered[0])));
      encoding = kFirstToLowerSpecial;
      packed = pack5(lowered);
    } else if ((name.size() + uppers) * 5 < name.size() * 6) {
      std::string escaped;
      for (char c : name) {
        if (is_ascii_upper(c)) escaped.push_back('|');
        escaped.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      }
      encoding = kAllToLowerSpecial;
      packed = pack5(escaped);
    }
  }
  std::vector<uint8_t> out;
  const size_t length = packed.size();
  // `Order` packs into 4 bytes with encoding 3, so its header is 4 << 2 | 3 = 19.
  out.push_back(static_cast<uint8_t>(std::min(length, kLongNameEscape) << 2 | encoding));
  if (length >= kLongNameEscape) write_varuint(out, length - kLongNameEscape);
  out.insert(out.end(), packed.begin(), packed.end());
  return out;
}

Result<std::string> decode_meta_name(std::span<const uint8_t> data, size_t& pos, NameRole role) {
  if (pos >= data.size()) return fail(invalid("truncated packed name"));
  const uint8_t header = data[pos++];
  size_t length = header >> 2;
  const uint8_t encoding = header & 0x03;
  if (length == kLongNameEscape) {
    auto extra = read_varuint32(data, pos);
    if (!extra) return fail(extra.error());
    length += *extra;
  }
  if (role == NameRole::kNamespace && encoding == kFirstToLowerSpecial) {
    return fail(invalid("invalid namespace encoding index 3"));
  }
  // Comparing with the remaining size avoids a sum of `pos` and `length` that could wrap.
  if (data.size() - pos < length) return fail(invalid("truncated packed name"));
  const auto bytes = data.subspan(pos, length);
  pos += length;
  if (bytes.empty()) return std::string();
  switch (encoding) {
    case kUtf8:
      return std::string(bytes.begin(), bytes.end());
    case kLowerUpperDigitSpecial: {
      // The 62 letters and digits plus the role's two special characters make 64, so every six-bit
      // code has a character.
      const std::string alphabet =
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789" +
          std::string(name_specials(role));
      return unpack(bytes, 6, alphabet);
    }
    case kFirstToLowerSpecial: {
      auto text = unpack(bytes, 5, kFiveBitAlphabet);
      if (text && !text->empty()) {
        (*text)[0] = static_cast<char>(std::toupper(static_cast<unsigned char>((*text)[0])));
      }
      return text;
    }
    // Two bits leave only index 1 here, the encoding with escaped capitals.
    default: {
      auto text = unpack(bytes, 5, kFiveBitAlphabet);
      if (!text) return text;
      return unescape_upper(*text);
    }
  }
}

}  // namespace vorel::fory
