/*
 * Reads a signature text such as "f(a, b=0)" at run time, for two uses: the table of names that
 * argument parsing works from, and the docstring that carries the signature to the interpreter.
 * Both rely on the text having its parentheses.
 */
#include "bindings/python/glue/method.h"

#include <deque>
#include <string_view>

namespace vorel::py::detail {
namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// The text between the parentheses of "name(params)".
std::string_view parameter_text(std::string_view signature) {
  const size_t open = signature.find('(');
  return signature.substr(open + 1, signature.rfind(')') - open - 1);
}

}  // namespace

// Splits at every comma, so a default's text cannot contain one. For "f(a, b=0)" the name is "f",
// the names are "a" and "b", and `required` is 1.
ParameterTable::ParameterTable(const char* signature) {
  const std::string_view text(signature);
  name = std::string(text.substr(0, text.find('(')));
  std::string_view rest = parameter_text(text);
  bool defaults_seen = false;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view token = trimmed(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (token.empty() || token == "/") continue;
    const size_t equals = token.find('=');
    names.emplace_back(trimmed(token.substr(0, equals)));
    // Only parameters ahead of the first default count as required, because `required` is the
    // length of a leading run.
    if (equals == std::string_view::npos && !defaults_seen) {
      ++required;
    } else {
      defaults_seen = true;
    }
  }
  // Taken after the loop, since growing `names` can move the strings and leave earlier pointers
  // dangling.
  for (const std::string& parameter : names) name_pointers.push_back(parameter.c_str());
}

const char* signature_doc(const char* signature, bool with_self, const char* doc) {
  // Never shrinks nor is destroyed: method tables hold the pointers for the process.
  static auto& texts = *new std::deque<std::string>;
  const std::string_view text(signature);
  const std::string_view parameters = parameter_text(text);
  std::string out(text.substr(0, text.find('(')));
  out += '(';
  if (with_self) out += parameters.empty() ? "$self" : "$self, ";
  out += parameters;
  out += ")\n--\n\n";
  out += doc;
  // A deque keeps its elements in place when it grows at the end, so pointers handed out earlier
  // stay valid.
  return texts.emplace_back(std::move(out)).c_str();
}

}  // namespace vorel::py::detail
