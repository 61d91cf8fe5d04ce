// The frames of a sync run on "mesh-docs/1": one bidirectional stream per run, each frame a u32
// little-endian length, a type byte and its body.
//
//   Open     u8 version | namespace id[32]   the initiator names the document
//   OpenOk                                   the responder holds it and takes the run
//   Abort    u8 code | UTF-8 reason          either side gives up (kAbortNotFound, kAbortBusy, ...)
//   Part     bytes of a reconciliation message, more to come
//   End      the last bytes of a reconciliation message
//
// A frame is at most kMaxSyncFrameSize bytes after its length; a reconciliation message is cut
// into Parts and an End, and a reader assembling one refuses it past the message size cap before
// buffering more.
//
// Pure functions and a value; single-threaded.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/docs/entry.h"

namespace vorel::docs {

inline constexpr std::string_view kDocsAlpn = "mesh-docs/1";
inline constexpr uint8_t kSyncVersion = 1;
inline constexpr size_t kMaxSyncFrameSize = 1024 * 1024;

inline constexpr uint8_t kAbortNotFound = 1;
inline constexpr uint8_t kAbortBusy = 2;
inline constexpr uint8_t kAbortFailed = 3;  // the run broke a rule or a cap

enum class SyncFrameType : uint8_t { kOpen = 1, kOpenOk = 2, kAbort = 3, kPart = 4, kEnd = 5 };

struct SyncFrame {
  SyncFrameType type = SyncFrameType::kPart;
  uint8_t code = 0;         // kOpen: the version; kAbort: the reason's code
  NamespaceId namespace_id{};  // kOpen
  std::string reason;       // kAbort
  Bytes body;               // kPart, kEnd
};

// With its length prefix. The body of a Part or End must fit kMaxSyncFrameSize.
Bytes encode_sync_frame(const SyncFrame& frame);
// The frames carrying `message`: Parts then one End (an End alone for the empty message).
std::vector<Bytes> message_frames(std::span<const uint8_t> message);

// The length prefix; errors (kProtocol) past kMaxSyncFrameSize or for an empty frame.
Result<uint32_t> decode_sync_frame_length(std::span<const uint8_t, 4> prefix);
// A frame's bytes after its length. Errors (kProtocol): an unknown type, a short Open or Abort.
Result<SyncFrame> decode_sync_frame(std::span<const uint8_t> bytes);

// Gathers a reconciliation message from its frames.
class MessageAssembler {
 public:
  explicit MessageAssembler(size_t max_message_size) : max_(max_message_size) {}
  // The whole message once `frame` was its End; nullopt while Parts come. Errors (kProtocol):
  // a frame of another type, a message over the cap.
  Result<std::optional<Bytes>> add(SyncFrame frame);

 private:
  size_t max_;
  Bytes message_;
};

}  // namespace vorel::docs
