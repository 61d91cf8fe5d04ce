// The document sync's decoders on arbitrary bytes: signed entries read one after another, a
// reconciliation message, and a sync frame. What each accepts must encode and decode again to
// the same value. Signatures are not checked by these decoders, so none need to verify here.
#include <cstdlib>

#include "platform/docs/entry.h"
#include "platform/docs/reconcile_message.h"
#include "platform/docs/sync_frames.h"

namespace {

using namespace vorel::docs;

void check_entries(std::span<const uint8_t> in) {
  while (!in.empty()) {
    const size_t before = in.size();
    auto entry = decode_entry(in);
    if (!entry) return;
    if (in.size() >= before) std::abort();  // an accepted entry consumes bytes
    Bytes encoded;
    encode_entry(*entry, encoded);
    std::span<const uint8_t> view(encoded);
    auto again = decode_entry(view);
    if (!again || !view.empty() || !(*again == *entry)) std::abort();
  }
}

void check_message(std::span<const uint8_t> data) {
  auto message = decode_message(data);
  if (!message) return;
  auto again = decode_message(encode_message(*message));
  if (!again || !(*again == *message)) std::abort();
}

void check_sync_frame(std::span<const uint8_t> data) {
  auto frame = decode_sync_frame(data);
  if (!frame) return;
  const Bytes encoded = encode_sync_frame(*frame);
  if (encoded.size() < 4) std::abort();
  auto again = decode_sync_frame(std::span<const uint8_t>(encoded).subspan(4));
  if (!again || again->type != frame->type || again->code != frame->code ||
      again->namespace_id != frame->namespace_id || again->reason != frame->reason ||
      again->body != frame->body) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  check_entries(bytes);
  check_message(bytes);
  check_sync_frame(bytes);
  return 0;
}
