/*
 * Turns reconciliation messages into bytes and back. A message is a run of ranges, each written as
 * its upper bound, a mode byte and the payload of that mode, with no count in front: the decoder
 * reads until the bytes run out. An author id is left out when it repeats the last one written, so
 * encoder and decoder must carry the same previous author from bound to bound. The decoder checks
 * bounds, sizes and counts as it reads and gives up at the first that does not fit.
 */
#include "platform/docs/reconcile_message.h"

#include <algorithm>

#include "platform/base/try.h"
#include "platform/docs/byte_io.h"

namespace vorel::docs {
namespace {

// These numbers travel in messages, so both peers must agree on them.
enum Mode : uint8_t { kSkip = 0, kFingerprint = 1, kIds = 2, kAnswer = 3, kDeliver = 4 };
// kInfinite stands alone, while the other two combine: a tombstone bound of the same author is 6.
enum BoundFlag : uint8_t { kInfinite = 1, kSameAuthor = 2, kTombstone = 4 };

void put_bound(Bytes& out, const Bound& bound, AuthorId& previous_author) {
  if (bound.is_infinite()) {
    out.push_back(kInfinite);
    return;
  }
  const Position& p = *bound.position;
  const bool same_author = p.author == previous_author;
  out.push_back(static_cast<uint8_t>((same_author ? kSameAuthor : 0) |
                                     (p.kind == Kind::kTombstone ? kTombstone : 0)));
  if (!same_author) {
    io::put_bytes(out, p.author);
    previous_author = p.author;
  }
  io::put_varint(out, p.key.size());
  io::put_bytes(out, p.key);
}

Result<Bound> read_bound(io::Reader& r, AuthorId& previous_author) {
  VOREL_TRY(uint8_t flags, r.u8());
  // Infinity has to be the exact value: 3 fails this test and the next one too, whose mask admits
  // only bits 2 and 4.
  if (flags == kInfinite) return Bound::infinity();
  if ((flags & ~(kSameAuthor | kTombstone)) != 0) return fail(Error::protocol("docs: bad bound"));
  Position p;
  if ((flags & kSameAuthor) == 0) {
    // Assigns through the reference, so later bounds that omit their author get this one.
    VOREL_TRY(previous_author, r.array<32>());
  }
  p.author = previous_author;
  VOREL_TRY(uint64_t key_size, r.varint());
  // Checked before the key is read, so an overlong claimed length is turned down at once.
  if (key_size > kMaxKeySize) return fail(Error::protocol("docs: bound key too long"));
  VOREL_TRY(p.key, r.bytes(key_size));
  p.kind = (flags & kTombstone) != 0 ? Kind::kTombstone : Kind::kValue;
  return Bound::at(std::move(p));
}

void put_fingerprint(Bytes& out, const Hash& fingerprint, uint64_t count) {
  io::put_bytes(out, std::span(fingerprint).first(kFingerprintSize));
  io::put_varint(out, count);
}

Status read_fingerprint(io::Reader& r, Hash& fingerprint, uint64_t& count) {
  VOREL_TRY(auto head, r.array<kFingerprintSize>());
  // Clears the bytes past the short fingerprint, so that it compares equal to a hash cut by
  // truncated().
  fingerprint = Hash{};
  std::copy(head.begin(), head.end(), fingerprint.begin());
  VOREL_TRY(count, r.varint());
  return {};
}

void put_ids(Bytes& out, uint8_t id_size, const std::vector<Hash>& ids) {
  io::put_varint(out, ids.size());
  for (const Hash& id : ids) io::put_bytes(out, std::span(id).first(id_size));
}

Result<uint8_t> read_id_size(io::Reader& r) {
  VOREL_TRY(uint8_t id_size, r.u8());
  // read_ids() divides by this size and copies that many bytes into a Hash, so the limits must
  // hold before it is called.
  if (id_size < kMinIdSize || id_size > kMaxIdSize) {
    return fail(Error::protocol("docs: bad id size"));
  }
  return id_size;
}

Result<std::vector<Hash>> read_ids(io::Reader& r, uint8_t id_size) {
  VOREL_TRY(uint64_t n, r.varint());
  // Refuses a count the remaining bytes cannot hold before memory is set aside for it: 100 bytes
  // left and ids of 4 bytes allow 25 at most.
  if (n > r.left() / id_size) return fail(Error::protocol("docs: id count too large"));
  std::vector<Hash> ids(static_cast<size_t>(n));
  for (Hash& id : ids) {
    VOREL_TRY(Bytes head, r.bytes(id_size));
    // The rest of each hash stays zero, as truncated() leaves it, so received and local ids can be
    // compared whole.
    std::copy(head.begin(), head.end(), id.begin());
  }
  return ids;
}

void put_entries(Bytes& out, const std::vector<SignedEntry>& entries) {
  io::put_varint(out, entries.size());
  for (const SignedEntry& e : entries) encode_entry(e, out);
}

Result<std::vector<SignedEntry>> read_entries(io::Reader& r) {
  VOREL_TRY(uint64_t n, r.varint());
  if (n > r.left() / kMinWireEntrySize) return fail(Error::protocol("docs: item count too large"));
  std::vector<SignedEntry> entries;
  entries.reserve(static_cast<size_t>(n));
  std::span<const uint8_t> rest = r.rest();
  for (uint64_t i = 0; i < n; ++i) {
    VOREL_TRY(SignedEntry e, decode_entry(rest));
    entries.push_back(std::move(e));
  }
  // decode_entry() moves `rest` forward while the reader stands still, so the reader catches up by
  // the difference: 500 bytes left and 380 in `rest` means a skip of 120.
  r.skip(r.left() - rest.size());
  return entries;
}

}  // namespace

// The result keeps the full width with zeros past `size`; a size beyond the hash returns it whole.
Hash truncated(const Hash& hash, size_t size) {
  Hash out{};
  std::copy_n(hash.begin(), std::min(size, hash.size()), out.begin());
  return out;
}

Bytes encode_message(const ReconcileMessage& message) {
  Bytes out;
  AuthorId previous_author{};
  for (const Range& range : message) {
    put_bound(out, range.upper, previous_author);
    if (std::holds_alternative<SkipRange>(range.payload)) {
      out.push_back(kSkip);
    } else if (const auto* fp = std::get_if<FingerprintRange>(&range.payload)) {
      out.push_back(kFingerprint);
      put_fingerprint(out, fp->fingerprint, fp->count);
    } else if (const auto* ids = std::get_if<IdsRange>(&range.payload)) {
      out.push_back(kIds);
      out.push_back(ids->id_size);
      put_ids(out, ids->id_size, ids->ids);
    } else if (const auto* answer = std::get_if<AnswerRange>(&range.payload)) {
      out.push_back(kAnswer);
      out.push_back(answer->id_size);
      put_ids(out, answer->id_size, answer->wanted);
      put_entries(out, answer->entries);
    } else {
      // The one alternative left. A new payload type needs its own branch above, or std::get
      // throws here.
      const auto& deliver = std::get<DeliverRange>(range.payload);
      out.push_back(kDeliver);
      put_entries(out, deliver.entries);
      put_fingerprint(out, deliver.fingerprint, deliver.count);
    }
  }
  return out;
}

Result<ReconcileMessage> decode_message(std::span<const uint8_t> bytes) {
  // This cap is fixed and applies whatever max_message_size a session was given.
  if (bytes.size() > kMaxMessageSize) return fail(Error::protocol("docs: message too large"));
  io::Reader r(bytes);
  ReconcileMessage message;
  AuthorId previous_author{};
  while (!r.done()) {
    if (!message.empty() && message.back().upper.is_infinite()) {
      return fail(Error::protocol("docs: range after the end"));
    }
    Range range;
    VOREL_TRY(range.upper, read_bound(r, previous_author));
    // Bounds must rise strictly, so that no range after the first is empty or runs backwards;
    // on_message() relies on this when it takes each upper bound as the next lower one.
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
        VOREL_TRY_STATUS(read_fingerprint(r, fp.fingerprint, fp.count));
        range.payload = fp;
        break;
      }
      case kIds: {
        IdsRange ids;
        VOREL_TRY(ids.id_size, read_id_size(r));
        VOREL_TRY(ids.ids, read_ids(r, ids.id_size));
        range.payload = std::move(ids);
        break;
      }
      case kAnswer: {
        AnswerRange answer;
        // The id size comes first because the ids cannot be read without it; the order of the
        // fields has to match encode_message().
        VOREL_TRY(answer.id_size, read_id_size(r));
        VOREL_TRY(answer.wanted, read_ids(r, answer.id_size));
        VOREL_TRY(answer.entries, read_entries(r));
        range.payload = std::move(answer);
        break;
      }
      case kDeliver: {
        DeliverRange deliver;
        VOREL_TRY(deliver.entries, read_entries(r));
        VOREL_TRY_STATUS(read_fingerprint(r, deliver.fingerprint, deliver.count));
        range.payload = std::move(deliver);
        break;
      }
      default:
        return fail(Error::protocol("docs: unknown range mode"));
    }
    message.push_back(std::move(range));
  }
  // Zero bytes decode to the empty message, which on_message() takes as the peer's end of the
  // exchange.
  return message;
}

}  // namespace vorel::docs
