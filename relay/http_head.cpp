/*
 * Turns the raw head of an HTTP/1.x request into a route and builds responses as strings.
 * find_head_end tells how much of the buffer is the head, parse_request_head splits that part into
 * method, target and headers, and route picks the destination from them. Header names are lowered
 * at parsing, which the exact comparison in header relies on.
 */
#include "relay/http_head.h"

#include <algorithm>
#include <cctype>

#include "platform/relay/frame.h"

namespace vorel::relay {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes an unsigned char because tolower is undefined for most negative values a
  // plain char can hold.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // A carriage return is cut only at the back, where splitting at the line feed leaves it.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// True when the comma-separated `list` holds `token`, in any case.
bool has_token(std::string_view list, std::string_view token) {
  const std::string wanted = lower(token);
  // For the list "a, Foo" and the token "foo", the first round compares "a"; the second trims and
  // lowers " Foo" and matches.
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (lower(trim(list.substr(0, comma))) == wanted) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::string_view status_text(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

}  // namespace

// Gives the first match when a name occurs more than once; lower_name must already be in lower
// case.
std::optional<std::string_view> HttpRequest::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<size_t> find_head_end(std::string_view buffered) {
  const size_t crlf = buffered.find("\r\n\r\n");
  const size_t lf = buffered.find("\n\n");
  std::optional<size_t> end;
  if (crlf != std::string_view::npos) end = crlf + 4;
  // The earlier ending wins, so a blank line in the body cannot stretch the head. For
  // "A\n\nB\r\n\r\n" the candidates are 3 and 8, and 3 is returned.
  if (lf != std::string_view::npos && (!end || lf + 2 < *end)) end = lf + 2;
  return end;
}

Result<HttpRequest> parse_request_head(std::string_view head) {
  HttpRequest request;
  size_t line_end = head.find('\n');
  const std::string_view request_line = trim(head.substr(0, line_end));
  const size_t first = request_line.find(' ');
  const size_t last = request_line.rfind(' ');
  if (first == std::string_view::npos || first == last) {
    return fail(Error::protocol("HTTP: malformed request line"));
  }
  request.method = std::string(request_line.substr(0, first));
  request.target = std::string(trim(request_line.substr(first + 1, last - first - 1)));
  const std::string_view version = request_line.substr(last + 1);
  // Two spaces in a row, as in "GET  HTTP/1.1", pass the check above but leave the target empty,
  // so they are refused here.
  if (!version.starts_with("HTTP/1.") || request.target.empty()) {
    return fail(Error::protocol("HTTP: expected an HTTP/1.x request"));
  }
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 1);
    line_end = head.find('\n');
    const std::string_view line = trim(head.substr(0, line_end));
    // A blank line is skipped and does not end the loop, so the caller must pass only the bytes up
    // to find_head_end, or body lines would be read as headers.
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return fail(Error::protocol("HTTP: malformed header line"));
    }
    // The split is at the first colon, so "Host: a:80" becomes "host" with the value "a:80".
    request.headers.emplace_back(lower(trim(line.substr(0, colon))),
                                 std::string(trim(line.substr(colon + 1))));
  }
  return request;
}

// The query is cut off before paths are compared, and methods match by exact case. A known path
// with an unsupported method ends as kNotFound.
Route route(const HttpRequest& request) {
  std::string_view path = request.target;
  path = path.substr(0, path.find('?'));
  const bool get = request.method == "GET";
  if (get && path == kUpgradePath) {
    auto upgrade = request.header("upgrade");
    return upgrade && has_token(*upgrade, kUpgradeProtocol) ? Route::kUpgrade
                                                            : Route::kUpgradeMissing;
  }
  if ((get || request.method == "HEAD") && path == kProbePath) return Route::kProbe;
  if (get && path == "/metrics") return Route::kMetrics;
  return Route::kNotFound;
}

std::string switching_protocols_response() {
  return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: " +
         std::string(kUpgradeProtocol) + "\r\n\r\n";
}

std::string no_content_response() {
  return "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
}

std::string error_response(int status, std::string_view reason) {
  // The newline joins the body before its size is taken, so the reason "gone" gives a
  // Content-Length of 5.
  std::string body = std::string(reason) + "\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(status_text(status)) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string ok_response(std::string_view content_type, std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(content_type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

}  // namespace vorel::relay
