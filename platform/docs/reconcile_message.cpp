#include "platform/docs/reconcile_message.h"

#include "platform/base/try.h"
#include "platform/docs/byte_io.h"

namespace vorel::docs {
namespace {

enum Mode : uint8_t { kSkip = 0, kFingerprint = 1, kItems = 2 };

void put_bound(Bytes& out, const Bound& bound) {
  if (bound.is_infinite()) {
    out.push_back(1);
    return;
  }
  const Position& p = *bound.position;
  out.push_back(0);
  io::put_bytes(out, p.author);
  io::put_varint(out, p.key.size());
  io::put_bytes(out, p.key);
  out.push_back(static_cast<uint8_t>(p.kind));
}

Result<Bound> read_bound(io::Reader& r) {
  VOREL_TRY(uint8_t infinite, r.u8());
  if (infinite == 1) return Bound::infinity();
  if (infinite != 0) return fail(Error::protocol("docs: bad bound"));
  Position p;
  VOREL_TRY(p.author, r.array<32>());
  VOREL_TRY(uint64_t key_size, r.varint());
  if (key_size > kMaxKeySize) return fail(Error::protocol("docs: bound key too long"));
  VOREL_TRY(p.key, r.bytes(key_size));
  VOREL_TRY(uint8_t kind, r.u8());
  if (kind > 1) return fail(Error::protocol("docs: bad bound kind"));
  p.kind = static_cast<Kind>(kind);
  return Bound::at(std::move(p));
}

Result<ItemsRange> read_items(io::Reader& r) {
  ItemsRange items;
  VOREL_TRY(uint8_t want, r.u8());
  if (want > 1) return fail(Error::protocol("docs: bad want_response"));
  items.want_response = want == 1;
  VOREL_TRY(uint64_t n, r.varint());
  if (n > r.left() / kMinWireEntrySize) return fail(Error::protocol("docs: item count too large"));
  items.entries.reserve(static_cast<size_t>(n));
  std::span<const uint8_t> rest = r.rest();
  for (uint64_t i = 0; i < n; ++i) {
    VOREL_TRY(SignedEntry e, decode_entry(rest));
    items.entries.push_back(std::move(e));
  }
  r.skip(r.left() - rest.size());
  return items;
}

}  // namespace

Bytes encode_message(const ReconcileMessage& message) {
  Bytes out;
  for (const Range& range : message) {
    put_bound(out, range.upper);
    if (std::holds_alternative<SkipRange>(range.payload)) {
      out.push_back(kSkip);
    } else if (const auto* fp = std::get_if<FingerprintRange>(&range.payload)) {
      out.push_back(kFingerprint);
      io::put_bytes(out, fp->fingerprint);
      io::put_varint(out, fp->count);
    } else {
      const auto& items = std::get<ItemsRange>(range.payload);
      out.push_back(kItems);
      out.push_back(items.want_response ? 1 : 0);
      io::put_varint(out, items.entries.size());
      for (const SignedEntry& e : items.entries) encode_entry(e, out);
    }
  }
  return out;
}

Result<ReconcileMessage> decode_message(std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxMessageSize) return fail(Error::protocol("docs: message too large"));
  io::Reader r(bytes);
  ReconcileMessage message;
  while (!r.done()) {
    if (!message.empty() && message.back().upper.is_infinite()) {
      return fail(Error::protocol("docs: range after the end"));
    }
    Range range;
    VOREL_TRY(range.upper, read_bound(r));
    if (!message.empty() && !below(message.back().upper, range.upper)) {
      return fail(Error::protocol("docs: range bounds out of order"));
    }
    VOREL_TRY(uint8_t mode, r.u8());
    switch (mode) {
      case kSkip:
        range.payload = SkipRange{};
        break;
      case kFingerprint: {
        FingerprintRange fp;
        VOREL_TRY(fp.fingerprint, r.array<32>());
        VOREL_TRY(fp.count, r.varint());
        range.payload = fp;
        break;
      }
      case kItems: {
        VOREL_TRY(ItemsRange items, read_items(r));
        range.payload = std::move(items);
        break;
      }
      default:
        return fail(Error::protocol("docs: unknown range mode"));
    }
    message.push_back(std::move(range));
  }
  return message;
}

}  // namespace vorel::docs
