// Pieces of compact JSON output where the byte form is fixed: string quoting and doubles.
//
// Strings: '"' and '\' are backslash-escaped; 0x08, 0x09, 0x0A, 0x0C, 0x0D become \b \t \n \f \r;
// other bytes below 0x20 become \u00XX (lower-case hex); everything else, "/" and 0x7F and
// non-ASCII included, is written as its own bytes.
// Doubles: the shortest text that reads back to the same value; fixed notation with at least one
// digit after the point for decimal exponents -5..15 ("30.0", "0.25"), otherwise exponent
// notation with a signed exponent ("1e+16", "1.5e-7"); non-finite values are "null".
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vorel::json {

void append_quoted(std::string& out, std::string_view text);
std::string quote(std::string_view text);
void append_double(std::string& out, double value);

}  // namespace vorel::json
