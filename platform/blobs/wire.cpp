/*
 * Encodes and decodes the requests and response headers of the transfer protocol. Requests are
 * handled whole: decode_request() consumes a span field by field through small helpers that
 * advance it, in the order encode_request() wrote them. Response headers are decoded byte by byte
 * by a state machine that goes from status to size, boundary count and boundaries, so input may be
 * split anywhere. Limits are enforced on both sides, as invalid arguments when encoding and as
 * protocol errors when decoding. served_ranges() works out which groups answer a request.
 */
#include "platform/blobs/wire.h"

#include <algorithm>
#include <string>

#include "platform/base/try.h"

namespace vorel::blobs {
namespace {

constexpr uint8_t kKindBlob = 0;
constexpr uint8_t kKindHashSeq = 1;

void put_hash_and_ranges(std::vector<uint8_t>& out, const Hash& hash, const RangeSet& ranges) {
  out.insert(out.end(), hash.begin(), hash.end());
  ranges.encode(out);
}

// `what` only names the expected field in the error. On success `in` moves past the byte, so the
// next helper starts at the next field.
Result<uint8_t> get_u8(std::span<const uint8_t>& in, const char* what) {
  if (in.empty()) return fail(Error::protocol(std::string("request truncated before ") + what));
  const uint8_t value = in.front();
  in = in.subspan(1);
  return value;
}

Result<Hash> get_hash(std::span<const uint8_t>& in) {
  Hash hash;
  if (in.size() < hash.size()) return fail(Error::protocol("request truncated in hash"));
  std::copy_n(in.begin(), hash.size(), hash.begin());
  in = in.subspan(hash.size());
  return hash;
}

Result<std::vector<ChildRanges>> get_children(std::span<const uint8_t>& in) {
  VOREL_TRY(const uint64_t count, get_varint(in));
  // Each child takes at least two bytes (its delta and an empty set's count), so the input
  // bounds the count before anything is sized from it.
  if (count > kMaxChildren || count > in.size() / 2) {
    return fail(Error::protocol("request announces " + std::to_string(count) + " children"));
  }
  std::vector<ChildRanges> children;
  children.reserve(count);
  // Indices travel as differences from the one before: deltas 0, 2, 1 give children 0, 2 and 3.
  uint64_t index = 0;
  for (uint64_t i = 0; i < count; ++i) {
    VOREL_TRY(const uint64_t delta, get_varint(in));
    // Only the first child may sit at the running index: a zero delta later names one twice.
    if (i > 0 && delta == 0) return fail(Error::protocol("request names a child twice"));
    // `index` stays below kMaxChildren, so the subtraction cannot wrap, and testing before the
    // addition keeps a huge delta from overflowing. At index 5, a delta of 2^20 - 5 is the first
    // one refused.
    if (delta >= kMaxChildren - index) {
      return fail(Error::protocol("request child index beyond 2^20"));
    }
    index += delta;
    VOREL_TRY(RangeSet ranges, RangeSet::decode(in));
    children.push_back({index, std::move(ranges)});
  }
  return children;
}

}  // namespace

Result<std::vector<uint8_t>> encode_request(const Request& request) {
  std::vector<uint8_t> out;
  if (const auto* blob = std::get_if<GetBlob>(&request)) {
    out.push_back(kKindBlob);
    put_hash_and_ranges(out, blob->hash, blob->ranges);
  } else {
    const auto& seq = std::get<GetHashSeq>(request);
    // Child ranges are written in listed mode only, so accepting them in another mode would
    // silently lose them.
    if (seq.mode != ChildMode::kListed && !seq.children.empty()) {
      return fail(Error::invalid_argument("child ranges need the listed child mode"));
    }
    if (seq.children.size() > kMaxChildren) {
      return fail(Error::invalid_argument("more than 2^20 children requested"));
    }
    out.push_back(kKindHashSeq);
    put_hash_and_ranges(out, seq.hash, seq.ranges);
    out.push_back(static_cast<uint8_t>(seq.mode));
    if (seq.mode == ChildMode::kListed) {
      put_varint(out, seq.children.size());
      uint64_t previous = 0;
      for (size_t i = 0; i < seq.children.size(); ++i) {
        const ChildRanges& child = seq.children[i];
        // Strict order keeps the subtraction below from wrapping and avoids the later zero deltas
        // that get_children() refuses. Indices 3, 4, 9 are written as 3, 1, 5.
        if (child.index >= kMaxChildren || (i > 0 && child.index <= previous)) {
          return fail(Error::invalid_argument(
              "child indices must be strictly increasing and below 2^20"));
        }
        put_varint(out, child.index - previous);
        child.ranges.encode(out);
        previous = child.index;
      }
    }
  }
  // The encoded size depends on the varints and range sets, so it is measured once everything is
  // written.
  if (out.size() > kMaxRequestSize) {
    return fail(Error::invalid_argument("request of " + std::to_string(out.size()) +
                                        " bytes exceeds 64 KiB"));
  }
  return out;
}

Result<Request> decode_request(std::span<const uint8_t> data) {
  if (data.size() > kMaxRequestSize) {
    return fail(Error::protocol("request of " + std::to_string(data.size()) +
                                " bytes exceeds 64 KiB"));
  }
  std::span<const uint8_t> in = data;
  VOREL_TRY(const uint8_t kind, get_u8(in, "kind"));
  // The kind is checked first because it decides whether a child mode follows the hash and ranges
  // common to both requests.
  if (kind != kKindBlob && kind != kKindHashSeq) {
    return fail(Error::protocol("unknown request kind " + std::to_string(kind)));
  }
  VOREL_TRY(const Hash hash, get_hash(in));
  VOREL_TRY(RangeSet ranges, RangeSet::decode(in));
  Request request;
  if (kind == kKindBlob) {
    request = GetBlob{hash, std::move(ranges)};
  } else {
    VOREL_TRY(const uint8_t mode, get_u8(in, "child mode"));
    // This must precede the cast below; kListed is taken as the highest mode.
    if (mode > static_cast<uint8_t>(ChildMode::kListed)) {
      return fail(Error::protocol("unknown child mode " + std::to_string(mode)));
    }
    GetHashSeq seq{hash, std::move(ranges), static_cast<ChildMode>(mode), {}};
    if (seq.mode == ChildMode::kListed) {
      VOREL_TRY(seq.children, get_children(in));
    }
    request = std::move(seq);
  }
  // The span must hold exactly one request, so leftover bytes are an error rather than the start
  // of another.
  if (!in.empty()) {
    return fail(Error::protocol(std::to_string(in.size()) + " bytes after the request"));
  }
  return request;
}

Result<std::vector<uint8_t>> encode_response_header(const ResponseHeader& header) {
  std::vector<uint8_t> out{static_cast<uint8_t>(header.status)};
  // A not-found response is the status byte alone; the decoder likewise goes straight to kDone
  // after it.
  if (header.status == ResponseStatus::kNotFound) return out;
  if (header.size > kMaxBlobSize) {
    return fail(Error::invalid_argument("blob size above 2^48 bytes"));
  }
  const auto& boundaries = header.ranges.boundaries();
  // A boundary equal to the group count is allowed, since it ends a range after the last group.
  // Checking the last one is enough because boundaries increase.
  if (!boundaries.empty() && boundaries.back() > group_count(header.size)) {
    return fail(Error::invalid_argument("response ranges beyond the blob's last group"));
  }
  // The size is eight bytes, lowest first: 0x4000 goes out as 00 40 and six zero bytes.
  for (unsigned i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(header.size >> (8 * i)));
  header.ranges.encode(out);
  return out;
}

// Returns how many bytes belonged to the header; the rest of `in` is left to the caller. Once the
// decoder is done or failed, a call takes nothing and returns 0.
Result<size_t> ResponseHeaderDecoder::feed(std::span<const uint8_t> in) {
  size_t used = 0;
  while (used < in.size() && state_ != State::kDone && state_ != State::kFailed) {
    auto next = take(in[used]);
    if (!next) {
      state_ = State::kFailed;
      return fail(next.error());
    }
    state_ = *next;
    ++used;
  }
  return used;
}

Result<ResponseHeaderDecoder::State> ResponseHeaderDecoder::take(uint8_t byte) {
  switch (state_) {
    case State::kStatus:
      if (byte > static_cast<uint8_t>(ResponseStatus::kNotFound)) {
        return fail(Error::protocol("unknown response status " + std::to_string(byte)));
      }
      header_.status = static_cast<ResponseStatus>(byte);
      return header_.status == ResponseStatus::kNotFound ? State::kDone : State::kSize;
    case State::kSize:
      // Each byte lands above those before it, and the limit is tested only when all eight are in.
      header_.size |= uint64_t{byte} << (8 * size_bytes_);
      if (++size_bytes_ < 8) return State::kSize;
      if (header_.size > kMaxBlobSize) {
        return fail(Error::protocol("response size " + std::to_string(header_.size) +
                                    " above 2^48 bytes"));
      }
      return State::kCount;
    case State::kCount: {
      VOREL_TRY(const auto count, varint_.push(byte));
      if (!count) return State::kCount;
      // Refusing a large count here ends the header before any boundary is read.
      if (*count > RangeSet::kMaxBoundaries) {
        return fail(Error::protocol("response range set announces " + std::to_string(*count) +
                                    " boundaries"));
      }
      count_ = *count;
      return finish();
    }
    case State::kBoundaries: {
      VOREL_TRY(const auto boundary, varint_.push(byte));
      if (!boundary) return State::kBoundaries;
      // The size came earlier in the header, so each boundary can be checked against the group
      // count as soon as it is complete.
      if (*boundary > group_count(header_.size)) {
        return fail(Error::protocol("response ranges beyond the blob's last group"));
      }
      if (!boundaries_.empty() && *boundary <= boundaries_.back()) {
        return fail(Error::protocol("response range set not strictly increasing"));
      }
      // Grows only by what has arrived, never by the announced count.
      boundaries_.push_back(*boundary);
      return finish();
    }
    // feed() stops its loop in these two states, so the error below is reached only if take() is
    // called in spite of them.
    case State::kDone:
    case State::kFailed:
      break;
  }
  return fail(Error::internal("response header decoder fed after its end"));
}

// Runs after the count and after each boundary. A count of 0 finishes at once with an empty set;
// otherwise the set is built when the last announced boundary is in.
Result<ResponseHeaderDecoder::State> ResponseHeaderDecoder::finish() {
  if (boundaries_.size() < count_) return State::kBoundaries;
  VOREL_TRY(header_.ranges, RangeSet::from_boundaries(std::move(boundaries_)));
  return State::kDone;
}

// A request reaching past the end also asks for the last group, whatever else it names. With 40000
// bytes there are 3 groups, so a request for groups 10 to 12 becomes group 2 alone. The result is
// cut to `held` last, so that group is left out if it is not held.
RangeSet served_ranges(const RangeSet& requested, const RangeSet& held, uint64_t size) {
  const uint64_t groups = group_count(size);
  RangeSet wanted = requested.intersect(RangeSet::range(0, groups));
  if (!requested.subtract(RangeSet::range(0, groups)).empty()) {
    wanted = wanted.union_with(RangeSet::range(groups - 1, groups));
  }
  return wanted.intersect(held);
}

}  // namespace vorel::blobs
