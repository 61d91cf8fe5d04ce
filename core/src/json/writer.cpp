/*
 * Appends strings and doubles to JSON output in a fixed byte form. append_double takes the digits
 * and exponent from std::to_chars and places the decimal point itself, so the notation follows the
 * ranges set here and not the library's choice.
 */
#include "core/src/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vorel::json {

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    // char may be signed; without the conversion a UTF-8 byte such as 0xC3 would be negative
    // there, count as below 0x20 and be escaped.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0x0F]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

std::string quote(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The shortest round-trip digits, taken from scientific form: "d[.ddd]e[+-]xx".
  char buffer[32];
  // The longest results, such as -1.7976931348623157e+308, have 24 characters, so the buffer
  // suffices.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, end - buffer);
  std::string sign;
  if (text.front() == '-') {
    sign = "-";
    text.remove_prefix(1);
  }
  const size_t e = text.find('e');
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  out += sign;
  if (exponent < -5 || exponent > 15) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    out += std::to_string(std::abs(exponent));
  } else if (exponent < 0) {
    // 0.00015 has digits 15 and exponent -4, so three zeros come first.
    out += "0.";
    out.append(size_t(-exponent - 1), '0');
    out += digits;
  } else {
    // 1234.5 has digits 12345 and exponent 3, so four go before the point. 30 has the single digit
    // 3 and exponent 1, so one zero is added, then .0.
    const size_t integer_digits = size_t(exponent) + 1;
    if (digits.size() <= integer_digits) {
      out += digits;
      out.append(integer_digits - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, integer_digits);
      out.push_back('.');
      out.append(digits, integer_digits);
    }
  }
}

}  // namespace vorel::json
