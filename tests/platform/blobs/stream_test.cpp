// The verified range stream: what the encoder writes for a set of groups, and a decoder that
// hands out only what verified against the root hash, however the stream was cut or altered.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "platform/blobs/decode.h"
#include "platform/blobs/encode.h"
#include "platform/blobs/outboard.h"
#include "platform/crypto/blake3_hash.h"
#include "tests/platform/blobs/blob_test_util.h"

namespace vorel::blobs {
namespace {

using test::pattern;

// Builds blobs with their hash trees, turns chosen groups into a range stream and checks what a
// decoder hands out. Blob is the reference: encode reads its bytes and outboard, decode feeds the
// stream piece by piece, and the callbacks of Received store what comes out. expect_genuine then
// compares that store with the Blob. The store is sized from the true blob, whatever size the
// decoder is told, and it can gather several transfers.
struct Blob {
  explicit Blob(uint64_t size) : data(pattern(size)), tree(build_tree(data)) {}
  uint64_t size() const { return data.size(); }
  uint64_t groups() const { return group_count(data.size()); }

  // Declared before tree because members are initialised in declaration order, and build_tree
  // reads data.
  std::vector<uint8_t> data;
  BlobTree tree;
};

// An encoder error is recorded as a test failure but does not stop the caller, which then gets
// whatever bytes the sink had taken.
std::vector<uint8_t> encode(const Blob& blob, const RangeSet& ranges) {
  std::vector<uint8_t> stream;
  auto status = encode_ranges(blob.size(), ranges, memory_reader(blob.data, blob.tree.outboard),
                              [&](std::span<const uint8_t> bytes) -> Status {
                                stream.insert(stream.end(), bytes.begin(), bytes.end());
                                return {};
                              });
  EXPECT_TRUE(status) << status.error().message();
  return stream;
}

// A receiving store: what the decoder handed out, and whether each piece was already present.
struct Received {
  // Both buffers start zeroed at full length, so a group or parent that never arrives shows as a
  // difference when whole buffers are compared.
  explicit Received(uint64_t size) : data(size), outboard(outboard_size(size)) {}

  // The callbacks capture this, so the Received must stay in place and outlive the decoder that
  // uses them.
  DecodeEvents events() {
    return {
        [this](uint64_t slot, std::span<const uint8_t, kParentSize> node) -> Status {
          // A decoder told a larger size can name a slot this outboard does not have. The check
          // turns that into an error instead of a write past the buffer.
          if ((slot + 1) * kParentSize > outboard.size()) {
            return fail(Error::internal("slot " + std::to_string(slot) + " past the outboard"));
          }
          std::copy(node.begin(), node.end(), outboard.begin() + slot * kParentSize);
          // Counts deliveries per slot. One transfer must deliver a parent once, but a second
          // transfer into the same store may deliver it again.
          ++parents[slot];
          return {};
        },
        [this](uint64_t group, std::span<const uint8_t> bytes) -> Status {
          // The end of the piece is tested, not just its start, so an overlong last group is
          // refused too.
          if (group * kGroupSize + bytes.size() > data.size()) {
            return fail(Error::internal("group " + std::to_string(group) + " past the data"));
          }
          std::copy(bytes.begin(), bytes.end(), data.begin() + group * kGroupSize);
          // An entry is made even for zero bytes, which is how the single group of an empty blob
          // becomes visible.
          groups[group].assign(bytes.begin(), bytes.end());
          present = present.union_with(RangeSet::range(group, group + 1));
          return {};
        },
    };
  }

  std::vector<uint8_t> data;
  std::vector<uint8_t> outboard;
  // Keyed by slot. Only slots listed here hold delivered bytes in outboard; the others are still
  // zero.
  std::map<uint64_t, int> parents;
  std::map<uint64_t, std::vector<uint8_t>> groups;  // the latest bytes handed out per group
  RangeSet present;
};

// The outcome of one decode. consumed leaves out the feed call that failed, and verified_size
// stays empty if creation or a feed failed.
struct Decoded {
  Status status;
  size_t consumed = 0;
  std::optional<uint64_t> verified_size;
};

// Feeds the stream in pieces of the given size and then calls finish, which decides whether the
// stream was complete. An empty stream skips the loop and goes straight to finish.
Decoded decode(const Hash& root, uint64_t claimed_size, const RangeSet& ranges,
               std::span<const uint8_t> stream, Received& into, size_t piece = 4096) {
  auto decoder = RangeDecoder::create(root, claimed_size, ranges, into.events());
  if (!decoder) return {fail(decoder.error())};
  Decoded out;
  // Feeding goes on after the decoder has all it needs, so consumed shows whether it left later
  // bytes alone.
  for (size_t at = 0; at < stream.size(); at += piece) {
    auto used = decoder->feed(stream.subspan(at, std::min(piece, stream.size() - at)));
    if (!used) return {fail(used.error()), out.consumed};
    out.consumed += *used;
  }
  out.status = decoder->finish();
  // Read even when finish failed, so a test can check that an incomplete stream confirms no size.
  out.verified_size = decoder->verified_size();
  return out;
}

// Whatever a decode handed out is the blob's own.
void expect_genuine(const Blob& blob, const Received& got) {
  for (const auto& [group, bytes] : got.groups) {
    // group_length gives the shorter length of the last group, and the four-iterator std::equal
    // also compares lengths, so a genuine but cut group fails.
    const auto want =
        std::span(blob.data).subspan(group * kGroupSize, group_length(blob.size(), group));
    ASSERT_TRUE(std::equal(bytes.begin(), bytes.end(), want.begin(), want.end()))
        << "group " << group << " handed out altered";
  }
  for (const auto& [slot, count] : got.parents) {
    ASSERT_TRUE(std::equal(got.outboard.begin() + slot * kParentSize,
                           got.outboard.begin() + (slot + 1) * kParentSize,
                           blob.tree.outboard.begin() + slot * kParentSize))
        << "parent of slot " << slot << " handed out altered";
  }
}

// Picks each boundary with a chance of one in four. Boundaries alternate between start and end: 2,
// 5, 9 means groups 2 to 4 and everything from 9 on. Going up to groups + 1 yields sets that reach
// past the blob.
RangeSet random_ranges(std::mt19937_64& rng, uint64_t groups) {
  std::vector<uint64_t> points;
  for (uint64_t g = 0; g <= groups + 1; ++g) {
    if (rng() % 4 == 0) points.push_back(g);
  }
  // The points are collected in strictly increasing order, so the result can be dereferenced
  // unchecked.
  return *RangeSet::from_boundaries(points);
}

TEST(RangeStream, RandomRangesRoundTrip) {
  // A fixed seed gives the same ranges and piece sizes on each run, so a failure can be repeated.
  std::mt19937_64 rng(20261214);
  for (const uint64_t size : {uint64_t{0}, uint64_t{1}, kGroupSize, kGroupSize + 1,
                              uint64_t{100'000}, uint64_t{1'000'000}}) {
    const Blob blob(size);
    for (int round = 0; round < 12; ++round) {
      const RangeSet ranges = random_ranges(rng, blob.groups());
      const auto stream = encode(blob, ranges);
      Received got(size);
      // From 1 to 20000 bytes, so pieces can be smaller or larger than a 16384-byte group.
      const size_t piece = 1 + rng() % 20000;
      auto out = decode(blob.tree.root, size, ranges, stream, got, piece);
      ASSERT_TRUE(out.status) << size << ": " << out.status.error().message();
      EXPECT_EQ(out.consumed, stream.size());
      expect_genuine(blob, got);
      // Groups requested past the end are dropped, not reported as errors, so the request is
      // clipped before comparing.
      EXPECT_EQ(got.present, ranges.intersect(RangeSet::range(0, blob.groups()))) << size;
      for (const auto& [slot, count] : got.parents) EXPECT_EQ(count, 1) << slot;
      const bool has_last = ranges.contains(blob.groups() - 1);
      EXPECT_EQ(out.verified_size, has_last ? std::optional(size) : std::nullopt) << size;
    }
  }
}

TEST(RangeStream, CarriesOnlyThePathsToTheRequestedGroups) {
  const Blob blob(1'000'000);
  RangeSet ranges = RangeSet::range(3, 5).union_with(RangeSet::range(40, 41));
  // Groups 3, 4 and 40 of 62. Groups 3 and 4 share four parents from the root down and need two
  // more each. Group 40 shares only the root and adds five: 4 + 2 + 2 + 5 = 13.
  EXPECT_EQ(encode(blob, ranges).size(), 3 * kGroupSize + 13 * kParentSize);
  EXPECT_EQ(encode(blob, RangeSet::all()).size(), 1'000'000 + 61 * kParentSize);
  // The last group is 61, so a range from 62 selects nothing and not even the root parent is
  // written.
  EXPECT_TRUE(encode(blob, RangeSet::from(62)).empty());
}

TEST(RangeStream, StopsAtTheEndOfItsStream) {
  const Blob blob(100'000);
  auto stream = encode(blob, RangeSet::all());
  const size_t length = stream.size();
  stream.resize(length + 100, 0xab);
  Received got(blob.size());
  // The stream is 100,000 + 6 * 64 = 100,384 bytes. The last piece starts at 98,000 and holds
  // 2,484 bytes, of which the decoder may take only 2,384.
  auto out = decode(blob.tree.root, blob.size(), RangeSet::all(), stream, got, 7000);
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_EQ(out.consumed, length);
}

// Where each node of a genuine stream ends, and whether it is a parent. A group's parents come
// out just before it, and sit just before it in the stream.
std::vector<std::pair<size_t, bool>> node_ends(const Blob& blob, const RangeSet& ranges,
                                               std::span<const uint8_t> stream) {
  std::vector<std::pair<size_t, bool>> ends;
  size_t fed = 0;
  size_t parents = 0;
  DecodeEvents events{
      [&](uint64_t, std::span<const uint8_t, kParentSize>) -> Status {
        ++parents;
        return {};
      },
      [&](uint64_t, std::span<const uint8_t> bytes) -> Status {
        // Bytes are fed one at a time and counted before the call, so when a group comes out, fed
        // is exactly its end. Two parents and a full group give fed = 16512, a group start of 128
        // and parent ends at 64 and 128.
        const size_t group_start = fed - bytes.size();
        for (size_t i = parents; i > 0; --i) {
          ends.emplace_back(group_start - (i - 1) * kParentSize, true);
        }
        ends.emplace_back(fed, false);
        parents = 0;
        return {};
      },
  };
  auto decoder = RangeDecoder::create(blob.tree.root, blob.size(), ranges, events);
  for (const uint8_t byte : stream) {
    ++fed;
    EXPECT_TRUE(decoder->feed({&byte, 1}));
  }
  EXPECT_TRUE(decoder->finish());
  return ends;
}

TEST(RangeStream, EveryBitFlipFailsBeforeTheAlteredNodeIsHandedOut) {
  struct Case {
    uint64_t size;
    RangeSet ranges;
    size_t group_stride;  // every bit of a parent is flipped, group bits at this stride
  };
  const Case cases[] = {
      {50'000, RangeSet::all(), 101},
      {5 * kGroupSize + 9, *RangeSet::from_boundaries({1, 2, 3, 4, 5}), 97},
      {kGroupSize, RangeSet::all(), 29},
      {10, RangeSet::all(), 1},
  };
  for (const auto& c : cases) {
    const Blob blob(c.size);
    const auto stream = encode(blob, c.ranges);
    std::vector<size_t> bits;
    size_t begin = 0;
    for (const auto& [end, parent] : node_ends(blob, c.ranges, stream)) {
      const size_t stride = parent ? 1 : c.group_stride;
      for (size_t bit = 8 * begin; bit < 8 * end; bit += stride) bits.push_back(bit);
      // The stride can step over a node's final bit, so it is added explicitly. For a parent it is
      // a repeat, which does no harm.
      bits.push_back(8 * end - 1);
      begin = end;
    }
    // If the nodes did not cover the whole stream, some bytes would never be tested.
    ASSERT_EQ(begin, stream.size());
    for (const size_t bit : bits) {
      auto altered = stream;
      // Bits count from the lowest of each byte: bit 19 is byte 2, mask 0x08.
      altered[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      Received got(c.size);
      auto out = decode(blob.tree.root, c.size, c.ranges, altered, got, 3001);
      ASSERT_FALSE(out.status) << c.size << ": flip of bit " << bit << " went unnoticed";
      expect_genuine(blob, got);
      if (HasFatalFailure()) return;
    }
  }
}

// A false size gives the decoder another tree shape. Whatever it hands out must still be the
// blob's own, each parent at its own slot, and the size is never confirmed. A request for the
// whole blob must fail; a partial one may pass when the false shape agrees on its groups.
TEST(RangeStream, FalseSizeFailsAndHandsOutOnlyGenuineNodes) {
  const Blob blob(300'000);
  // 299,999 and 300,001 keep the true 19 groups and change only the last group's length. The
  // others in this list change the number of groups.
  std::vector<uint64_t> claims = {
      0, 1, 299'999, 300'001, 300'000 + kGroupSize, 1'000'000, uint64_t{1} << 40, kMaxBlobSize};
  // The steps pass from 299,947 to 304,946, so the true size is never among the claims.
  for (uint64_t claim = 7; claim < 700'000; claim += 4999) claims.push_back(claim);
  for (const RangeSet& ranges : {RangeSet::all(), *RangeSet::from_boundaries({2, 5, 9, 12, 17})}) {
    const auto stream = encode(blob, ranges);
    for (const uint64_t claim : claims) {
      // Sized by the true blob, so a node placed outside it is refused by the callbacks.
      Received got(blob.size());
      auto out = decode(blob.tree.root, claim, ranges, stream, got, 5000);
      if (ranges == RangeSet::all()) {
        EXPECT_FALSE(out.status) << claim;
      }
      EXPECT_FALSE(out.verified_size) << claim;
      expect_genuine(blob, got);
      if (HasFatalFailure()) return;
    }
  }
  // The size limit is checked at creation, before any stream byte is seen.
  EXPECT_FALSE(RangeDecoder::create(blob.tree.root, kMaxBlobSize + 1, RangeSet::all(), {}));
}

TEST(RangeStream, SizeIsVerifiedOnlyWithTheLastGroup) {
  const Blob blob(100'000);
  struct Case {
    RangeSet ranges;
    bool verified;
  };
  for (const auto& [ranges, verified] :
       {Case{RangeSet::range(0, 6), false}, Case{RangeSet::range(6, 7), true},
        Case{RangeSet::from(3), true}, Case{RangeSet::range(2, 3), false}}) {
    Received got(blob.size());
    auto out = decode(blob.tree.root, blob.size(), ranges, encode(blob, ranges), got);
    ASSERT_TRUE(out.status) << out.status.error().message();
    EXPECT_EQ(out.verified_size.has_value(), verified);
  }
}

TEST(RangeStream, ShortStreamFails) {
  const Blob blob(100'000);
  const auto stream = encode(blob, RangeSet::all());
  // The first four cuts fall within or right after the root parent. Three parents lead to group 0,
  // so 6 * 64 lands 192 bytes into that group. The last cut lacks a single byte.
  for (const size_t cut : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{6 * 64},
                           size_t{6 * 64 + kGroupSize}, stream.size() - 1}) {
    Received got(blob.size());
    auto out =
        decode(blob.tree.root, blob.size(), RangeSet::all(), std::span(stream).first(cut), got);
    EXPECT_FALSE(out.status) << cut;
    EXPECT_FALSE(out.verified_size) << cut;
    expect_genuine(blob, got);
  }
}

TEST(RangeStream, EmptyBlobIsVerified) {
  const Hash empty = crypto::blake3({});
  Received got(0);
  auto out = decode(empty, 0, RangeSet::all(), {}, got);
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_EQ(out.verified_size, 0u);
  // An empty blob still has one group, handed out with no bytes once the root matches.
  EXPECT_EQ(got.groups.size(), 1u);

  const uint8_t one = 'x';
  for (const Hash& other : {crypto::blake3({&one, 1}), Blob(100'000).tree.root}) {
    Received none(0);
    // No stream byte exists to fail on, so the claim of size 0 must itself be checked against the
    // root.
    EXPECT_FALSE(decode(other, 0, RangeSet::all(), {}, none).status);
    EXPECT_TRUE(none.groups.empty());
  }
}

TEST(RangeStream, ResumeFillsTheSameStoreAsOneTransfer) {
  const Blob blob(1'000'000);
  std::mt19937_64 rng(99);
  for (int round = 0; round < 8; ++round) {
    const RangeSet first = random_ranges(rng, blob.groups());
    Received got(blob.size());
    // The two requests split the groups between them without overlap, but parents above both
    // halves are sent twice.
    for (const RangeSet& ranges : {first, first.complement()}) {
      auto out = decode(blob.tree.root, blob.size(), ranges, encode(blob, ranges), got);
      ASSERT_TRUE(out.status) << out.status.error().message();
    }
    EXPECT_EQ(got.data, blob.data) << round;
    // Each parent lies on the path to some group, so having all groups means the outboard has no
    // gaps.
    EXPECT_EQ(got.outboard, blob.tree.outboard) << round;
    EXPECT_EQ(got.present, RangeSet::range(0, blob.groups())) << round;
  }
}

}  // namespace
}  // namespace vorel::blobs
