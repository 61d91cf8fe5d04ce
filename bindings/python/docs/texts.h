// The text forms Python sees of the docs client's typed values: ids and hashes, event kinds,
// download-policy modes and share modes. The core takes and returns typed values; these are
// the only places they become text or are read from it, each parser with the message users
// have always seen.
//
// Pure functions; any thread.
#pragma once

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "core/src/lib/docs_service/docs_client.h"
#include "platform/base/error.h"
#include "platform/crypto/hex.h"
#include "platform/net/identity.h"

namespace vorel::py {

// An author, endpoint or namespace id, or a content hash: 64 lower-case hex characters.
inline std::string id_text(std::span<const uint8_t, 32> id) { return net::to_hex(id); }

// Author ids are endpoint ids in form: hex or base32 text of an Ed25519 public key.
inline Result<docs::AuthorId> parse_author(const std::string& text) {
  return net::parse_endpoint_id(text);
}

// Errors: the hex decoder's message; "namespace_id must be 32 bytes (64 hex chars)".
inline Result<docs::NamespaceId> parse_namespace_hex(const std::string& text) {
  auto bytes = crypto::from_hex(text);
  if (!bytes) return fail(bytes.error());
  docs::NamespaceId ns{};
  if (bytes->size() != ns.size()) {
    return fail(Error::invalid_argument("namespace_id must be 32 bytes (64 hex chars)"));
  }
  std::copy(bytes->begin(), bytes->end(), ns.begin());
  return ns;
}

// A namespace id given as bytes. Errors: "namespace id must be 32 bytes".
inline Result<docs::NamespaceId> namespace_id_of(std::span<const uint8_t> bytes) {
  docs::NamespaceId ns{};
  if (bytes.size() != ns.size()) {
    return fail(Error::invalid_argument("namespace id must be 32 bytes"));
  }
  std::copy(bytes.begin(), bytes.end(), ns.begin());
  return ns;
}

// "read" or "write", in either case of the first letter. Errors: "mode must be 'read' or 'write'".
inline Result<docs_service::DocCapability::Kind> parse_share_mode(const std::string& text) {
  using Kind = docs_service::DocCapability::Kind;
  if (text == "read" || text == "Read") return Kind::kRead;
  if (text == "write" || text == "Write") return Kind::kWrite;
  return fail(Error::invalid_argument("mode must be 'read' or 'write'"));
}

inline const char* download_mode_text(docs_service::DownloadMode mode) {
  switch (mode) {
    case docs_service::DownloadMode::kEverything:
      return "everything";
    case docs_service::DownloadMode::kNothingExcept:
      return "nothing_except";
    case docs_service::DownloadMode::kEverythingExcept:
      break;
  }
  return "everything_except";
}

// nullopt for a text that names no mode (see download_mode_error).
inline std::optional<docs_service::DownloadMode> parse_download_mode(const std::string& text) {
  using docs_service::DownloadMode;
  for (DownloadMode mode :
       {DownloadMode::kEverything, DownloadMode::kNothingExcept, DownloadMode::kEverythingExcept}) {
    if (text == download_mode_text(mode)) return mode;
  }
  return std::nullopt;
}

inline std::string download_mode_error(const std::string& text) {
  return "mode must be 'everything', 'nothing_except', or 'everything_except', got '" + text + "'";
}

// One overload per kind, so that a new kind without a text does not compile.
struct EventKindText {
  const char* operator()(const docs_service::doc_event::InsertLocal&) const {
    return "insert_local";
  }
  const char* operator()(const docs_service::doc_event::InsertRemote&) const {
    return "insert_remote";
  }
  const char* operator()(const docs_service::doc_event::ContentReady&) const {
    return "content_ready";
  }
  const char* operator()(const docs_service::doc_event::PendingContentReady&) const {
    return "pending_content_ready";
  }
  const char* operator()(const docs_service::doc_event::NeighborUp&) const { return "neighbor_up"; }
  const char* operator()(const docs_service::doc_event::NeighborDown&) const {
    return "neighbor_down";
  }
  const char* operator()(const docs_service::doc_event::SyncFinished&) const {
    return "sync_finished";
  }
};

inline const char* event_kind_text(const docs_service::CoreDocEvent& event) {
  return std::visit(EventKindText{}, event);
}

}  // namespace vorel::py
