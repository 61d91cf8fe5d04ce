/*
 * Folds a download's events into counters per provider, a list of error texts and a byte total,
 * then turns them into one status. A whole report goes through the single-event overload one event
 * at a time, and that overload looks up or creates the provider's entry. Nothing is reset, so
 * several reports fed to one object add up and outcome judges them together.
 */
#include "core/src/lib/blob_service/download_report.h"

#include <algorithm>

namespace vorel::blob_service {
namespace {

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string joined;
  for (const auto& part : parts) {
    if (!joined.empty()) joined += separator;
    joined += part;
  }
  return joined;
}

}  // namespace

// Linear search that appends a zeroed entry for an unknown id. The reference holds until a new
// provider makes the vector grow, so callers use it at once.
FetchAccumulator::Provider& FetchAccumulator::provider(const net::EndpointId& id) {
  auto it = std::find_if(providers_.begin(), providers_.end(),
                         [&](const Provider& p) { return p.id == id; });
  if (it != providers_.end()) return *it;
  return providers_.emplace_back(Provider{id});
}

void FetchAccumulator::add(const DownloadEvent& event) {
  switch (event.kind) {
    case DownloadEvent::Kind::kTried:
      ++provider(event.provider).tried;
      break;
    case DownloadEvent::Kind::kFailed:
      ++provider(event.provider).failed;
      errors_.push_back(event.message);
      break;
    case DownloadEvent::Kind::kPartCompleted:
      ++provider(event.provider).completed;
      break;
    case DownloadEvent::Kind::kBytes:
      bytes_ += event.bytes;
      break;
  }
}

void FetchAccumulator::add(const DownloadReport& report) {
  for (const auto& event : report.events) add(event);
  incomplete_ = incomplete_ || report.incomplete;
}

Status FetchAccumulator::outcome(const std::string& hash) const {
  // One recorded error is enough to fail, even if a later provider supplied the rest: A failing
  // with "x" and B succeeding gives details "x", tried [A, B], failed [A].
  if (errors_.empty() && !incomplete_) return {};
  std::vector<std::string> tried;
  std::vector<std::string> failed;
  for (const auto& p : providers_) {
    if (p.tried > 0) tried.push_back(net::to_hex(p.id));
    if (p.failed > 0) failed.push_back(net::to_hex(p.id));
  }
  const std::string details =
      errors_.empty() ? "one or more parts of the request could not be fetched"
                      : join(errors_, "; ");
  return fail(Error::io("download of " + hash + " failed: " + details + " (tried: [" +
                        join(tried, ", ") + "], failed: [" + join(failed, ", ") + "])"));
}

}  // namespace vorel::blob_service
