// The HTTP/1.1 a relay speaks before its frames: a client's request head, where it is routed,
// and the response heads the relay writes. Header names match in any case.
//
// Values; pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace vorel::relay {

// The most a request head may take; a longer one is refused (400).
inline constexpr size_t kMaxRequestHead = 8 * 1024;

struct HttpRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased

  // The value of the first header of this (lower-case) name.
  std::optional<std::string_view> header(std::string_view lower_name) const;
};

// The length of the head at the front of `buffered` (through its blank line: "\r\n\r\n", or a
// bare "\n\n"), or nullopt while it is incomplete.
std::optional<size_t> find_head_end(std::string_view buffered);

// Errors (kProtocol): no request line of three parts, a header line without a colon, a version
// other than HTTP/1.x.
[[nodiscard]] Result<HttpRequest> parse_request_head(std::string_view head);

enum class Route {
  kUpgrade,        // GET /vorel-relay with Upgrade: vorel-relay/1
  kProbe,          // GET (or HEAD) /vorel-relay/probe
  kMetrics,        // GET /metrics (answered on the metrics listener only)
  kUpgradeMissing, // GET /vorel-relay without the upgrade: 400
  kNotFound,       // anything else: 404
};
Route route(const HttpRequest& request);

// Complete response heads (and bodies).
std::string switching_protocols_response();
std::string no_content_response();
// A plain-text error with `reason` as its body, the connection closed after it.
std::string error_response(int status, std::string_view reason);
// 200 with a body of `content_type`.
std::string ok_response(std::string_view content_type, std::string_view body);

}  // namespace vorel::relay
