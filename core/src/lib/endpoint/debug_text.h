// Text in the debug renderings users see in messages and address dumps: double-quoted, with
// double quotes, backslashes and control characters escaped by a backslash.
#pragma once

#include <string>
#include <string_view>

namespace vorel::endpoint {

// "\"a\\\"b\"" for a"b; "\n", "\t", "\r", "\0" by name, other control characters as \u{XX}.
std::string quote_debug(std::string_view text);

}  // namespace vorel::endpoint
