// The group tree against BLAKE3 itself: same root for every size, and the inner values of a
// three-group blob.
#include "platform/blobs/tree.h"

#include <gtest/gtest.h>

#include <bit>

#include "platform/blobs/group_tree.h"
#include "platform/blobs/outboard.h"
#include "platform/crypto/blake3_hash.h"
#include "tests/platform/blobs/blob_test_util.h"
#include "tests/support/testdata.h"

namespace vorel::blobs {
namespace {

using test::hex;
using test::pattern;

// Compares the group tree with independent ways of getting the same hashes: fixed values, BLAKE3
// over the whole input, and subtree_cv run directly over a span of bytes. Pattern data goes
// through build_tree or OutboardBuilder, and both the root and the stored parents are checked.
// subtree_cv takes the position of its data as a chunk number, since that position is part of the
// hash, and a flag for whether the result is the root.
Hash subtree_cv(std::span<const uint8_t> data, uint64_t first_chunk, bool root) {
  Hash out;
  vorel_blobs_subtree_cv(data.data(), data.size(), first_chunk, root, out.data());
  return out;
}

TEST(GroupTree, InnerValuesOfThreeGroups) {
  // Two full groups and a third of one byte, the smallest blob with a parent below the root.
  const auto data = pattern(32769);
  const std::span<const uint8_t> all(data);
  const Hash g0 = group_cv(all.subspan(0, kGroupSize), 0, false);
  const Hash g1 = group_cv(all.subspan(kGroupSize, kGroupSize), 1, false);
  const Hash g2 = group_cv(all.subspan(2 * kGroupSize), 2, false);
  EXPECT_EQ(hex(g0), "5384f9b342c6cb86badedcbe662b0e980476a8db17db3cc1f13b19329749ab1f");
  EXPECT_EQ(hex(g1), "406632eceb31aa6735f072ad0554f5963f4082b5139978455b44f67732cf949d");
  EXPECT_EQ(hex(g2), "837c33e2a2f96da5c3650b94192fe74638ffe422668c3ff95a3a610155b3288a");
  // Only the top join sets the root flag. The first two groups are joined as an inner node, and
  // that value is then the left child of the root.
  const Hash left = parent_cv(g0, g1, false);
  EXPECT_EQ(hex(left), "1e03bf3657c5076623059f21d92f2ec634dd276b07e3760625c73416f343d857");
  EXPECT_EQ(hex(parent_cv(left, g2, true)),
            "da589428d9b32c97658a04a21c0c8a38aad2ac402120819d956fd6d62bbfa36e");

  Hash chunk;
  vorel_blobs_chunk_cv(data.data(), kChunkSize, 0, false, chunk.data());
  EXPECT_EQ(hex(chunk), "5c9e654411e393d1f4bec710ccd5bc5669ab177d610a0eb691fcfee92fb4e8b1");
  // The same chunk gives a different value with the root flag set, so an inner value cannot stand
  // in for a root.
  vorel_blobs_chunk_cv(data.data(), kChunkSize, 0, true, chunk.data());
  EXPECT_EQ(hex(chunk), "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7");

  // The outboard holds exactly these parents, in leaf order.
  const BlobTree tree = build_tree(data);
  // Three groups have two parents. Slot 0 holds g0 and g1, slot 1 holds left and g2, so the root's
  // parent is stored last here, not first.
  ASSERT_EQ(tree.outboard.size(), 2 * kParentSize);
  EXPECT_TRUE(std::equal(g0.begin(), g0.end(), tree.outboard.begin()));
  EXPECT_TRUE(std::equal(g1.begin(), g1.end(), tree.outboard.begin() + 32));
  EXPECT_TRUE(std::equal(left.begin(), left.end(), tree.outboard.begin() + 64));
  EXPECT_TRUE(std::equal(g2.begin(), g2.end(), tree.outboard.begin() + 96));
}

TEST(GroupTree, RootIsBlake3) {
  // The sizes sit on and around the edges of 64-byte blocks, 1024-byte chunks and 16384-byte
  // groups, where a tree builder takes another branch. Size 0 is included.
  for (const uint64_t size : {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 2049, 16383, 16384, 16385,
                              32768, 32769, 49152, 65536 + 1, (1 << 20) + 7, (5 << 20) + 12345}) {
    const auto data = pattern(size);
    const BlobTree tree = build_tree(data);
    EXPECT_EQ(tree.root, crypto::blake3(data)) << size;
    EXPECT_EQ(tree.outboard.size(), outboard_size(size)) << size;
  }
}

TEST(GroupTree, RootMatchesSharedVectors) {
  VOREL_LOAD_TESTDATA_OR_SKIP(doc, "blake3.json");
  for (const auto& c : doc["cases"]) {
    // The vectors give only a length, so pattern must produce the same input the hashes were made
    // from.
    const auto data = pattern(c["input_len"].get<uint64_t>());
    EXPECT_EQ(hex(build_tree(data).root), c["hash"].get<std::string>()) << data.size();
  }
}

TEST(GroupTree, OutboardSize) {
  struct Case {
    uint64_t size;
    uint64_t groups;
  };
  // n groups have n - 1 parents, and an empty blob still counts as one group, so the subtraction
  // cannot go below zero. 1,000,000 bytes give 62 groups and 61 * 64 = 3904 bytes.
  for (const auto [size, groups] : {Case{0, 1}, Case{1, 1}, Case{16384, 1}, Case{16385, 2},
                                    Case{1'000'000, 62}, Case{uint64_t{1} << 30, 65536}}) {
    EXPECT_EQ(group_count(size), groups) << size;
    EXPECT_EQ(outboard_size(size), 64 * (groups - 1)) << size;
  }
}

TEST(GroupTree, SimdGroupEqualsOneCompressionAtATime) {
  const auto data = pattern(40 * kGroupSize);
  for (const uint64_t group : {0, 1, 2, 7, 39}) {
    const auto bytes = std::span(data).subspan(group * kGroupSize, kGroupSize);
    Hash fast;
    // Takes the number of the group's first chunk and has no root flag, so it is compared with a
    // non-root value.
    vorel_blobs_full_group_cv(bytes.data(), group * kChunksPerGroup, fast.data());
    EXPECT_EQ(fast, subtree_cv(bytes, group * kChunksPerGroup, false)) << group;
  }
  // Chunk counters far beyond 32 bits go into the high counter word.
  const uint64_t far = (uint64_t{1} << 34) + 3;
  Hash fast;
  vorel_blobs_full_group_cv(data.data(), far * kChunksPerGroup, fast.data());
  EXPECT_EQ(fast, subtree_cv(std::span(data).first(kGroupSize), far * kChunksPerGroup, false));
}

// Slot k is in-order node 2k + 1 of the tree over the leaves: its level is the number of
// trailing ones, and it joins the 2^(level-1) leaves from its first one with what follows, cut
// at the blob's end. Checked here from the bytes alone, without the builder's own bookkeeping.
TEST(GroupTree, OutboardSlotsFollowInOrderNumbering) {
  for (uint64_t groups = 2; groups <= 40; ++groups) {
    // The last group has just 100 bytes, so the right edge of each tree ends in a partial group.
    const uint64_t size = (groups - 1) * kGroupSize + 100;
    const auto data = pattern(size);
    const BlobTree tree = build_tree(data);
    for (uint64_t slot = 0; slot + 1 < groups; ++slot) {
      const uint64_t node = 2 * slot + 1;
      // For 7 groups, slot 5 is node 11, binary 1011, so level is 2, first is 4 and half is 2.
      // right_end is cut from 8 to 7, and the slot joins groups 4 and 5 with group 6.
      const uint64_t level = std::countr_one(node);
      const uint64_t first = (node + 1 - (uint64_t{1} << level)) / 2;
      // first + half works out to slot + 1, which the loop keeps below groups, so the right side
      // has at least one group.
      const uint64_t half = uint64_t{1} << (level - 1);
      const uint64_t right_end = std::min(first + 2 * half, groups);
      const auto bytes = [&](uint64_t begin, uint64_t end) {
        return std::span(data).subspan(begin * kGroupSize,
                                       std::min(end * kGroupSize, size) - begin * kGroupSize);
      };
      // Both halves are children of the slot's node, so neither is hashed as a root, not even
      // under the top parent.
      const Hash left = subtree_cv(bytes(first, first + half), first * kChunksPerGroup, false);
      const Hash right =
          subtree_cv(bytes(first + half, right_end), (first + half) * kChunksPerGroup, false);
      const auto stored = std::span(tree.outboard).subspan(slot * kParentSize, kParentSize);
      EXPECT_TRUE(std::equal(left.begin(), left.end(), stored.begin()))
          << groups << " groups, slot " << slot;
      EXPECT_TRUE(std::equal(right.begin(), right.end(), stored.begin() + 32))
          << groups << " groups, slot " << slot;
    }
  }
}

TEST(GroupTree, PiecesOfAnySizeGiveTheSameTree) {
  // One size ends exactly on a group edge, where the builder cannot tell that a full group is the
  // last until finish. The other ends inside a group.
  for (const uint64_t size : {4 * kGroupSize, 5 * kGroupSize + 333}) {
    const auto data = pattern(size);
    const BlobTree whole = build_tree(data);
    // From single bytes to pieces that cover more than two groups, with both neighbours of the
    // group size.
    for (const size_t piece : {1, 1000, 16383, 16384, 16385, 40000}) {
      std::vector<uint8_t> outboard(whole.outboard.size());
      OutboardBuilder builder([&](uint64_t slot, std::span<const uint8_t, kParentSize> node) {
        // Each node is placed by its slot, so the order in which the builder completes parents
        // does not matter.
        std::copy(node.begin(), node.end(), outboard.begin() + slot * kParentSize);
      });
      for (size_t at = 0; at < data.size(); at += piece) {
        builder.update(std::span(data).subspan(at, std::min(piece, data.size() - at)));
      }
      // finish has to come before the outboard is compared, because parents over the end of the
      // data need the last group.
      EXPECT_EQ(builder.finish(), whole.root) << size << " in pieces of " << piece;
      EXPECT_EQ(outboard, whole.outboard) << size << " in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace vorel::blobs
