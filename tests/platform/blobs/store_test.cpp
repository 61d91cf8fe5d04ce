// What every blob store does, run over each of them: imports against BLAKE3, tags and their
// bytewise prefixes, what garbage collection keeps, partial blobs filled by the verified stream
// from another store, and the watchers rung on each change.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "platform/blobs/decode.h"
#include "platform/blobs/encode.h"
#include "platform/blobs/file_store.h"
#include "platform/blobs/hash_seq.h"
#include "platform/blobs/memory_store.h"
#include "platform/blobs/outboard.h"
#include "platform/crypto/blake3_hash.h"
#include "tests/platform/blobs/blob_test_util.h"

namespace vorel::blobs {
namespace {

using test::filled;
using test::import;

using test::pattern;
using test::transfer;

// Distinct contents, so each names a different blob.
std::vector<uint8_t> content(uint8_t seed, uint64_t size = 100) {
  // The result is size + 1 bytes long: the appended seed keeps contents distinct even at size 0,
  // where the XOR has nothing to change.
  auto data = pattern(size);
  for (auto& byte : data) byte = static_cast<uint8_t>(byte ^ seed);
  data.push_back(seed);
  return data;
}

// Reads the parents one slot at a time into a flat buffer, slot n at byte n * kParentSize, the
// layout in which build_tree's outboard can be compared in one step. A slot that cannot be read
// fails the test but does not stop the loop, so each bad slot is named.
std::vector<uint8_t> outboard_of(const BlobStore& store, const Hash& hash, uint64_t size) {
  std::vector<uint8_t> out(outboard_size(size));
  for (uint64_t slot = 0; slot * kParentSize < out.size(); ++slot) {
    auto read = store.read_parent(
        hash, slot, std::span<uint8_t, kParentSize>(out.data() + slot * kParentSize, kParentSize));
    EXPECT_TRUE(read) << "slot " << slot;
  }
  return out;
}

enum class StoreKind { kMemory, kFile };

// Each test's stores are fresh: a file store gets a directory of its own.
class StoreTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  std::unique_ptr<BlobStore> make_store() {
    if (GetParam() == StoreKind::kMemory) return std::make_unique<MemoryStore>();
    // The counter gives each call its own directory, so cases looping within one test, or a source
    // and a target made side by side, do not share a database file.
    const auto dir = dir_.path() / std::to_string(stores_++);
    std::filesystem::create_directories(dir);
    auto opened = FileStore::open(dir / "blobs.db");
    EXPECT_TRUE(opened) << opened.error().message();
    return opened ? std::move(*opened) : nullptr;
  }

 private:
  test::TempDir dir_;
  int stores_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, ::testing::Values(StoreKind::kMemory, StoreKind::kFile),
                         [](const auto& info) {
                           return info.param == StoreKind::kMemory ? "Memory" : "File";
                         });

TEST_P(StoreTest, ImportedBlobReadsBackUnderItsBlake3Hash) {
  // The sizes cover an empty blob, a single byte, exactly one group, one byte into a second group,
  // and several groups with a short tail.
  for (uint64_t size : {uint64_t{0}, uint64_t{1}, kGroupSize, kGroupSize + 1, 5 * kGroupSize + 7}) {
    for (size_t piece : {size_t{1000}, size_t{kGroupSize + 3}}) {
      SCOPED_TRACE("size " + std::to_string(size) + " piece " + std::to_string(piece));
      auto owned = make_store();
      BlobStore& store = *owned;
      const auto data = pattern(size);
      size_t offset = 0;
      auto imported = store.import(
          [&](std::span<uint8_t> out) -> Result<size_t> {
            // The source hands over at most piece bytes a call, so with 1000 a full group of 16384
            // has to be gathered over many calls. Once offset reaches the end it returns 0, the
            // only sign of the end it gives; for an empty blob that is the very first answer.
            const size_t n = std::min({out.size(), piece, data.size() - offset});
            std::copy_n(data.begin() + static_cast<ptrdiff_t>(offset), n, out.begin());
            offset += n;
            return n;
          },
          BlobFormat::kRaw);
      ASSERT_TRUE(imported);
      EXPECT_EQ(imported->hash, crypto::blake3(data));
      EXPECT_EQ(imported->size, size);
      EXPECT_EQ(store.read_all(imported->hash), data);
      EXPECT_EQ(store.status(imported->hash), (BlobStatus{BlobState::kComplete, size, true}));
      EXPECT_EQ(store.local_bytes(imported->hash), size);
      EXPECT_EQ(store.present_groups(imported->hash), RangeSet::range(0, group_count(size)));
      // The store must have built the same tree while importing piecewise as build_tree makes from
      // the whole buffer.
      EXPECT_EQ(outboard_of(store, imported->hash, size), build_tree(data).outboard);
    }
  }
}

TEST_P(StoreTest, ImportFailsWithTheSourceAndStoresNothing) {
  auto owned = make_store();
  BlobStore& store = *owned;
  auto imported = store.import(
      [](std::span<uint8_t>) -> Result<size_t> { return fail(Error::io("disk gone")); },
      BlobFormat::kRaw);
  ASSERT_FALSE(imported);
  EXPECT_TRUE(store.list_tags({})->empty());
}

TEST_P(StoreTest, SameBytesTwiceKeepOneBlobUnderTwoIncreasingAutoTags) {
  auto owned = make_store();
  BlobStore& store = *owned;
  const auto data = content(1);
  auto first = store.import_bytes(data);
  auto second = store.import_bytes(data);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->hash, second->hash);
  EXPECT_LT(first->tag, second->tag);
  for (const TagName& name : {first->tag, second->tag}) {
    const std::string text(name.begin(), name.end());
    // 21 is the five bytes of "auto-" plus 16 hex digits. The fixed width makes the bytewise order
    // of the names follow the order of the numbers in them, which is what lets the second tag
    // compare greater than the first.
    ASSERT_EQ(text.size(), 21u) << text;
    EXPECT_EQ(text.substr(0, 5), "auto-");
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef", 5), std::string::npos) << text;
    EXPECT_EQ(store.get_tag(name), (HashAndFormat{first->hash, BlobFormat::kRaw}));
  }
  // Either tag, or either temporary handle, would keep the blob, so all four have to go before it
  // can be collected. The result then names the hash once, since both imports share one blob.
  EXPECT_EQ(store.delete_tags(tag_name("auto-")), 2u);
  first->temp_tag.release();
  second->temp_tag.release();
  EXPECT_EQ(store.collect_garbage({}), std::vector<Hash>{first->hash});
}

TEST_P(StoreTest, TemporaryTagProtectsUntilItsLastHandleIsDropped) {
  auto owned = make_store();
  BlobStore& store = *owned;
  auto imported = store.import_bytes(content(2));
  ASSERT_TRUE(imported);
  const Hash hash = imported->hash;
  store.delete_tags(tag_name(""));
  // Moving a handle passes its protection on instead of adding to it, so two handles are live
  // after the next line: moved and second. Releasing second must leave the blob protected by
  // moved.
  TempTag moved = std::move(imported->temp_tag);
  TempTag second = store.protect({hash, BlobFormat::kRaw});

  EXPECT_TRUE(store.collect_garbage({})->empty());
  second.release();
  EXPECT_TRUE(store.collect_garbage({})->empty());
  EXPECT_EQ(store.status(hash).state, BlobState::kComplete);
  // Assigning an empty handle drops the one held before, here the last, so the next collection
  // takes the blob.
  moved = TempTag();
  EXPECT_EQ(store.collect_garbage({}), std::vector<Hash>{hash});
  EXPECT_EQ(store.status(hash).state, BlobState::kNotFound);
}

TEST_P(StoreTest, ImportWithoutItsOwnTagIsKeptOnlyByItsTemporaryTag) {
  auto owned = make_store();
  BlobStore& store = *owned;
  // These 20001 bytes are only declared to be a hash sequence; they are a pattern. Any children
  // read out of them are not in this store, and collection must still succeed and delete nothing
  // while the temporary tag is held.
  auto imported = store.import_bytes(content(7, 20000), BlobFormat::kHashSeq,
                                     Tagging::kTemporaryOnly);
  ASSERT_TRUE(imported);
  EXPECT_TRUE(imported->tag.empty());
  EXPECT_TRUE(store.list_tags({})->empty());
  EXPECT_TRUE(store.collect_garbage({})->empty());
  imported->temp_tag.release();
  EXPECT_EQ(store.collect_garbage({}), std::vector<Hash>{imported->hash});
}

TEST_P(StoreTest, CollectionRacingImportsNeverTakesABlobWhoseTemporaryTagIsHeld) {
  auto owned = make_store();
  BlobStore& store = *owned;
  std::atomic<bool> stop{false};
  // Collects without pause while the importers run, so that a collection can fall between any two
  // steps of an import.
  std::thread collector([&] {
    while (!stop) store.collect_garbage({});
  });
  std::vector<std::thread> importers;
  for (uint8_t t = 0; t < 4; ++t) {
    importers.emplace_back([&store, t] {
      for (uint8_t i = 0; i < 50; ++i) {
        // t * 50 + i runs from 0 to 199, which fits in a byte without wrapping, so all 200
        // contents differ and no blob is protected by another import's handle.
        auto imported = store.import_bytes(content(static_cast<uint8_t>(t * 50 + i)));
        ASSERT_TRUE(imported);
        // With the named tag gone, only imported->temp_tag protects the blob. It lives until the
        // end of this iteration, so the status check below still falls within its protection.
        store.delete_tag(imported->tag);
        EXPECT_EQ(store.status(imported->hash).state, BlobState::kComplete);
      }
    });
  }
  // The importers are joined before stop is set, so collection goes on through the last import.
  // The collector has to be joined too before the store it uses is destroyed.
  for (auto& thread : importers) thread.join();
  stop = true;
  collector.join();
}

TagName bytes(std::initializer_list<uint8_t> b) { return TagName(b); }

// prefix_end gives the exclusive upper end of the names that start with a prefix: trailing 0xFF
// bytes are dropped and the last byte left goes up by one, so {0x00, 0xFF, 0xFF} becomes {0x01}.
// Where no byte is below 0xFF, or the prefix is empty, no name can bound the range from above and
// it stays open, shown by nullopt.
TEST(TagNamesTest, PrefixEndIncrementsTheLastByteBelowFF) {
  const struct {
    TagName prefix;
    std::optional<TagName> end;
  } cases[] = {
      {{}, std::nullopt},
      {bytes({0xFF}), std::nullopt},
      {bytes({0xFF, 0xFF}), std::nullopt},
      {bytes({'a'}), bytes({'b'})},
      {bytes({'a', 0xFF}), bytes({'b'})},
      {bytes({'a', 0xFE}), bytes({'a', 0xFF})},
      {bytes({0x00, 0xFF, 0xFF}), bytes({0x01})},
  };
  for (const auto& c : cases) EXPECT_EQ(prefix_end(c.prefix), c.end);
}

TEST_P(StoreTest, TagsListAndDeleteByBytewisePrefix) {
  // Kept in ascending bytewise order, a shorter name before the longer ones it begins. The
  // listings are compared with this order directly, and set_difference below needs both its inputs
  // sorted this way, so a new name must go in at its sorted place.
  const std::vector<TagName> names = {
      {},
      bytes({0x00}),
      bytes({'a'}),
      bytes({'a', 0x00}),
      bytes({'a', 0xFE}),
      bytes({'a', 0xFF}),
      bytes({'a', 0xFF, 0xFF}),
      bytes({'b'}),
      bytes({0xFF}),
      bytes({0xFF, 0x00}),
      bytes({0xFF, 0xFF}),
  };
  const struct {
    TagName prefix;
    std::vector<TagName> selected;
  } cases[] = {
      {{}, names},
      {bytes({'a'}),
       {bytes({'a'}), bytes({'a', 0x00}), bytes({'a', 0xFE}), bytes({'a', 0xFF}),
        bytes({'a', 0xFF, 0xFF})}},
      {bytes({'a', 0xFF}), {bytes({'a', 0xFF}), bytes({'a', 0xFF, 0xFF})}},
      {bytes({'a', 0xFE}), {bytes({'a', 0xFE})}},
      {bytes({0xFF}), {bytes({0xFF}), bytes({0xFF, 0x00}), bytes({0xFF, 0xFF})}},
      {bytes({0xFF, 0xFF}), {bytes({0xFF, 0xFF})}},
      {bytes({0xFF, 0xFF, 0xFF}), {}},
      {bytes({'c'}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.prefix.begin(), c.prefix.end()));
    auto owned = make_store();
    BlobStore& store = *owned;
    // Inserted in reverse, so that the listed order is the store's own.
    for (size_t i = names.size(); i-- > 0;) {
      // A tag may name a blob the store does not hold: none of these hashes was imported.
      store.set_tag(names[i], {Hash{static_cast<uint8_t>(i)}, BlobFormat::kRaw});
    }
    std::vector<TagName> listed;
    const auto selected = store.list_tags(c.prefix);
    ASSERT_TRUE(selected);
    for (const Tag& tag : *selected) listed.push_back(tag.name);
    EXPECT_EQ(listed, c.selected);

    // Deletion has to select exactly what listing did. The names left are checked as well as the
    // count, since a count alone would not show that a wrong neighbour went.
    EXPECT_EQ(store.delete_tags(c.prefix), c.selected.size());
    std::vector<TagName> left;
    const auto remaining = store.list_tags({});
    ASSERT_TRUE(remaining);
    for (const Tag& tag : *remaining) left.push_back(tag.name);
    std::vector<TagName> expected_left;
    std::set_difference(names.begin(), names.end(), c.selected.begin(), c.selected.end(),
                        std::back_inserter(expected_left));
    EXPECT_EQ(left, expected_left);
  }
}

TEST_P(StoreTest, TagsSetReplaceDeleteAndListHashSequences) {
  auto owned = make_store();
  BlobStore& store = *owned;
  const HashAndFormat raw{Hash{1}, BlobFormat::kRaw};
  const HashAndFormat seq{Hash{2}, BlobFormat::kHashSeq};
  store.set_tag(tag_name("x"), raw);
  store.set_tag(tag_name("y"), raw);
  // Setting a name again replaces both its hash and its format, so y moves from a raw blob to a
  // hash sequence and is the one tag that list_hash_seqs returns.
  store.set_tag(tag_name("y"), seq);
  store.set_tag(tag_name("z"), raw);
  EXPECT_EQ(store.get_tag(tag_name("y")), seq);
  EXPECT_EQ(store.list_hash_seqs(), (std::vector<Tag>{{tag_name("y"), seq}}));
  // The value tells whether the tag was there: deleting a missing tag succeeds with false instead
  // of failing.
  EXPECT_EQ(store.delete_tag(tag_name("x")), true);
  EXPECT_EQ(store.delete_tag(tag_name("x")), false);
  EXPECT_EQ(store.get_tag(tag_name("x")), std::nullopt);
}

TEST_P(StoreTest, GarbageCollectionKeepsWhatIsReachableAndSweepsTheRest) {
  MemoryStore source;
  auto owned = make_store();
  BlobStore& store = *owned;
  // Each blob is reached in its own way: tagged by a raw tag, temp by a temporary tag, kept
  // through the list given to the collection, child through a tagged sequence. Nothing reaches
  // swept, and under_raw is named only by bytes tagged as raw. The last two are named by a
  // sequence of which this store holds just one half.
  const Hash tagged = import(store, content(1));
  const Hash temp = import(store, content(2));
  const Hash kept = import(store, content(3));
  const Hash child = import(store, content(4));
  const Hash swept = import(store, content(5));
  const Hash under_raw = import(store, content(6));
  const Hash in_held_group = import(store, content(7));
  const Hash in_missing_group = import(store, content(8));

  // This hash is never imported. A sequence that names a missing child must neither stop the
  // collection nor cost the other children their protection.
  const Hash absent = crypto::blake3(content(9));
  auto seq = encode_hash_seq(std::vector<Hash>{child, absent});
  auto raw_seq = encode_hash_seq(std::vector<Hash>{under_raw});
  // Two groups of hashes; only the second reaches this store.
  std::vector<Hash> long_children(2 * kGroupSize / sizeof(Hash), absent);
  // Two groups of 16384 bytes hold 1024 hashes of 32 bytes, 512 in each, so the first hash lies in
  // group 0 and the last in group 1.
  long_children.front() = in_missing_group;
  long_children.back() = in_held_group;
  auto long_seq = encode_hash_seq(long_children);
  ASSERT_TRUE(seq && raw_seq && long_seq);
  const Hash seq_hash = import(store, *seq, BlobFormat::kHashSeq);
  const Hash raw_seq_hash = import(store, *raw_seq);
  const Hash long_hash = import(source, *long_seq);
  transfer(source, store, long_hash, long_seq->size(), RangeSet::range(1, 2));
  ASSERT_EQ(store.status(long_hash).state, BlobState::kPartial);

  // Each import into this store left an automatic tag. Unless these go first, every blob stays
  // reachable and nothing is swept.
  store.delete_tags(tag_name("auto-"));
  store.set_tag(tag_name("t"), {tagged, BlobFormat::kRaw});
  store.set_tag(tag_name("s"), {seq_hash, BlobFormat::kHashSeq});
  // The format of the tag decides whether the blob's bytes are followed as hashes. Tagged raw,
  // this sequence is kept itself but does not keep under_raw.
  store.set_tag(tag_name("r"), {raw_seq_hash, BlobFormat::kRaw});
  store.set_tag(tag_name("l"), {long_hash, BlobFormat::kHashSeq});
  const TempTag held = store.protect({temp, BlobFormat::kRaw});

  // Import temp tags of this test are gone by now; only `held` remains.
  const std::vector<Hash> keep = {kept};
  // Gathered into a set because the order in which blobs are deleted is not part of what is
  // checked.
  const std::set<Hash> deleted = [&] {
    auto list = store.collect_garbage(keep);
    return std::set<Hash>(list->begin(), list->end());
  }();
  // in_missing_group goes although a tagged sequence names it: its hash sits in group 0 of that
  // sequence, which this store never received and so cannot read.
  EXPECT_EQ(deleted, (std::set<Hash>{swept, under_raw, in_missing_group}));
  for (const Hash& hash : {tagged, temp, kept, child, in_held_group, seq_hash, raw_seq_hash}) {
    EXPECT_EQ(store.status(hash).state, BlobState::kComplete) << test::hex(hash);
  }
  EXPECT_EQ(store.status(long_hash).state, BlobState::kPartial);
  // Nothing changed since the first collection, so a second one must find nothing more to delete.
  EXPECT_TRUE(store.collect_garbage(keep)->empty());
}

TEST_P(StoreTest, PartialBlobCompletesWhenTheSizeIsVerifiedAndEveryGroupIsPresent) {
  const uint64_t size = 5 * kGroupSize + 100;  // six groups, the last one short
  const std::vector<std::vector<uint64_t>> orders = {
      {3, 0, 5, 1, 4, 2},
      {5, 4, 3, 2, 1, 0},
      {0, 1, 2, 3, 4, 5},
  };
  MemoryStore source;
  const auto data = pattern(size);
  const Hash hash = import(source, data);
  for (const auto& order : orders) {
    SCOPED_TRACE(::testing::PrintToString(order));
    auto owned = make_store();
    BlobStore& store = *owned;
    RangeSet present;
    uint64_t bytes = 0;
    bool last_seen = false;
    for (size_t i = 0; i < order.size(); ++i) {
      const uint64_t group = order[i];
      transfer(source, store, hash, size, RangeSet::range(group, group + 1));
      present = present.union_with(RangeSet::range(group, group + 1));
      // Groups 0 to 4 add 16384 bytes each and group 5 adds 100, for 82020 at the end.
      bytes += group_length(size, group);
      // The size is only a claim until the last group is stored, because that group shows where
      // the data ends. In the first order it counts as verified from the third transfer on, while
      // three groups are still absent.
      last_seen = last_seen || group == 5;
      const bool done = i + 1 == order.size();
      EXPECT_EQ(store.status(hash),
                (BlobStatus{done ? BlobState::kComplete : BlobState::kPartial, size, last_seen}));
      EXPECT_EQ(store.present_groups(hash), present);
      EXPECT_EQ(store.local_bytes(hash), bytes);
      // A partial blob gives no bytes through read_all, however few groups it still lacks.
      EXPECT_EQ(store.read_all(hash).has_value(), done);
    }
    EXPECT_EQ(store.read_all(hash), data);
    EXPECT_EQ(outboard_of(store, hash, size), build_tree(data).outboard);
  }
}

TEST_P(StoreTest, PartialBlobRefusesReadsOfAbsentGroupsAndShortInnerGroups) {
  auto owned = make_store();
  BlobStore& store = *owned;
  const Hash hash = crypto::blake3(pattern(3 * kGroupSize));
  ASSERT_TRUE(store.begin_partial(hash, 3 * kGroupSize));
  const auto group = pattern(kGroupSize);
  ASSERT_TRUE(store.put_group(hash, 1, group, false));
  // The final argument marks the blob's last group, the only one that may be shorter than
  // kGroupSize. Ten bytes at group 0 without that mark are refused.
  EXPECT_FALSE(store.put_group(hash, 0, std::span(group).first(10), false));
  // No download was begun under this hash; put_group does not start one by itself.
  EXPECT_FALSE(store.put_group(crypto::blake3(group), 0, group, false));

  std::vector<uint8_t> out(kGroupSize);
  EXPECT_TRUE(store.read_data(hash, kGroupSize, out));
  // Only group 1, bytes 16384 to 32767, is held. This read asks for bytes 16383 and 16384 and
  // fails as a whole though the second is there; the next asks for the first byte of group 2.
  EXPECT_FALSE(store.read_data(hash, kGroupSize - 1, std::span(out).first(2)));
  EXPECT_FALSE(store.read_data(hash, 2 * kGroupSize, std::span(out).first(1)));
  std::array<uint8_t, kParentSize> parent{};
  // No parent was stored for this blob, so slot 0 is refused rather than read as zeros.
  EXPECT_FALSE(store.read_parent(hash, 0, parent));
}

// The download rules are the same whatever keeps the bytes: each refusal with its text, and
// writes to a complete blob ignored once their shape is acceptable.
TEST_P(StoreTest, DownloadWritesAreRefusedByTheSameRulesWithTheSameText) {
  const uint64_t size = 2 * kGroupSize + 100;
  const Hash partial = crypto::blake3(pattern(size));
  const auto group = pattern(kGroupSize);
  const std::array<uint8_t, kParentSize> node{};
  // Groups are numbered from 0, so the count for the largest blob is the first number past it. A
  // tree over n groups has n - 1 parents, in slots 0 to n - 2, which makes past_groups - 1 the
  // first slot too far.
  const uint64_t past_groups = group_count(kMaxBlobSize);
  using Write = std::function<Status(BlobStore&, const Hash& complete)>;
  const struct {
    const char* name;
    bool verified_first;  // the last group, 100 bytes, stored before the write
    Write write;
    std::string error;  // empty: accepted
  } cases[] = {
      {"group of no download", false,
       [&](BlobStore& s, const Hash&) { return s.put_group(filled(1), 0, group, false); },
       "no partial blob for this group"},
      {"parent of no download", false,
       [&](BlobStore& s, const Hash&) { return s.put_parent(filled(1), 0, node); },
       "no partial blob for this parent"},
      {"short inner group", false,
       [&](BlobStore& s, const Hash&) {
         return s.put_group(partial, 0, std::span(group).first(10), false);
       },
       "group 0 of 10 bytes cannot be stored"},
      {"group longer than a group", false,
       [&](BlobStore& s, const Hash&) {
         // One byte over a group is refused even for a last group, which may be shorter but not
         // longer.
         std::vector<uint8_t> longer(kGroupSize + 1);
         return s.put_group(partial, 0, longer, true);
       },
       "group 0 of 16385 bytes cannot be stored"},
      {"group past the largest blob", false,
       [&](BlobStore& s, const Hash&) { return s.put_group(partial, past_groups, group, false); },
       "group " + std::to_string(past_groups) + " of 16384 bytes cannot be stored"},
      {"parent past the largest blob", false,
       [&](BlobStore& s, const Hash&) { return s.put_parent(partial, past_groups - 1, node); },
       "parent slot past the largest blob"},
      {"empty last group after the first", false,
       [&](BlobStore& s, const Hash&) { return s.put_group(partial, 1, {}, true); },
       "group 1 does not fit the verified size"},
      {"group past the verified size", true,
       [&](BlobStore& s, const Hash&) { return s.put_group(partial, 3, group, false); },
       "group 3 does not fit the verified size"},
      {"last group ending elsewhere", true,
       [&](BlobStore& s, const Hash&) {
         // The verified size is 2 * 16384 + 100 = 32868. A last group of 99 bytes would end the
         // blob at 32867 instead.
         return s.put_group(partial, 2, std::span(group).first(99), true);
       },
       "group 2 does not fit the verified size"},
      {"claimed size past the largest blob", false,
       [&](BlobStore& s, const Hash&) { return s.begin_partial(filled(1), kMaxBlobSize + 1); },
       "claimed size larger than 2^48 bytes"},
      {"group of a complete blob", false,
       [&](BlobStore& s, const Hash& complete) { return s.put_group(complete, 0, group, false); },
       ""},
      {"parent of a complete blob", false,
       [&](BlobStore& s, const Hash& complete) { return s.put_parent(complete, 0, node); }, ""},
      {"short inner group of a complete blob", false,
       [&](BlobStore& s, const Hash& complete) {
         return s.put_group(complete, 0, std::span(group).first(10), false);
       },
       "group 0 of 10 bytes cannot be stored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owned = make_store();
    BlobStore& store = *owned;
    const auto complete_data = pattern(3 * kGroupSize);
    const Hash complete = import(store, complete_data);
    ASSERT_TRUE(store.begin_partial(partial, size));
    if (c.verified_first) {
      // Storing group 2 as the last one turns the claimed size into a verified one, which the
      // cases about the verified size need before their write.
      ASSERT_TRUE(store.put_group(partial, 2, std::span(group).first(100), true));
    }
    const BlobStatus before = store.status(partial);
    // The write runs against a fresh store holding one complete blob and one partial blob, so no
    // case sees what an earlier one left.
    const Status written = c.write(store, complete);
    if (c.error.empty()) {
      EXPECT_TRUE(written) << written.error().message();
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().kind(), ErrorKind::kInvalidArgument);
      EXPECT_EQ(written.error().message(), c.error);
    }
    // This holds for accepted writes too, because the accepted cases all address the complete
    // blob. A refusal must leave no trace: neither a group marked present nor a change to the size
    // or its verified flag.
    EXPECT_EQ(store.status(partial), before);
    EXPECT_EQ(store.present_groups(partial), c.verified_first ? RangeSet::range(2, 3) : RangeSet());
    EXPECT_EQ(store.read_all(complete), complete_data);
  }
}

TEST_P(StoreTest, HashSequenceWithARaggedEndKeepsTheChildrenOfItsWholeHashes) {
  auto owned = make_store();
  BlobStore& store = *owned;
  const Hash child = import(store, content(1));
  const Hash swept = import(store, content(2));
  auto seq = encode_hash_seq(std::vector<Hash>{child, swept});
  ASSERT_TRUE(seq);
  // The second hash is cut short: only the first is whole.
  seq->resize(sizeof(Hash) + 5);
  // The sequence is now 37 bytes long, not a whole number of hashes, which parse_hash_seq refuses
  // outright. Collection is more lenient: it follows the one whole hash, so child stays and swept
  // goes.
  const Hash seq_hash = import(store, *seq, BlobFormat::kHashSeq);
  store.delete_tags(tag_name("auto-"));
  store.set_tag(tag_name("s"), {seq_hash, BlobFormat::kHashSeq});

  EXPECT_EQ(store.collect_garbage({}), std::vector<Hash>{swept});
  EXPECT_EQ(store.status(child).state, BlobState::kComplete);
}

TEST_P(StoreTest, ImportCompletesAPartialBlobOfTheSameBytes) {
  MemoryStore source;
  auto owned = make_store();
  BlobStore& store = *owned;
  const auto data = pattern(3 * kGroupSize);
  const Hash hash = import(source, data);
  // Only the middle group arrives, so the import has to supply groups 0 and 2 and turn the
  // existing partial entry into a complete one.
  transfer(source, store, hash, data.size(), RangeSet::range(1, 2));
  ASSERT_EQ(store.status(hash).state, BlobState::kPartial);
  import(store, data);
  EXPECT_EQ(store.read_all(hash), data);
  EXPECT_EQ(store.present_groups(hash), RangeSet::range(0, 3));
}

TEST_P(StoreTest, EncoderReadingTheStoreRoundTripsIntoAnotherStore) {
  for (uint64_t size : {uint64_t{0}, uint64_t{1}, kGroupSize, 7 * kGroupSize + 1}) {
    SCOPED_TRACE(size);
    auto owned_source = make_store();
    auto owned_target = make_store();
    BlobStore& source = *owned_source;
    BlobStore& target = *owned_target;
    const auto data = pattern(size);
    const Hash hash = import(source, data);
    // Resumed: a middle range first, then everything else.
    transfer(source, target, hash, size, RangeSet::range(1, 3));
    // The complement covers group 0 and everything from group 3 on, so the two transfers together
    // bring each group once. With 7 * kGroupSize + 1 bytes, groups 1 and 2 come first, then 0 and
    // 3 to 7. The smaller sizes have no group 1, so their first transfer asks for a range wholly
    // past the end and must still leave a state the second can complete.
    transfer(source, target, hash, size, RangeSet::range(1, 3).complement());
    EXPECT_EQ(target.status(hash), (BlobStatus{BlobState::kComplete, size, true}));
    EXPECT_EQ(target.read_all(hash), data);
    // Equal data alone would not show that the target can serve others; it also needs every parent
    // of the tree, gathered over both transfers.
    EXPECT_EQ(outboard_of(target, hash, size), outboard_of(source, hash, size));
  }
}

TEST_P(StoreTest, WatcherIsRungByEachChangeUntilItsWatchIsDropped) {
  MemoryStore source;
  const auto data = pattern(2 * kGroupSize);
  const Hash hash = import(source, data);
  auto owned = make_store();
  BlobStore& store = *owned;
  // The callbacks refer to these counters, so they are declared before the watches: locals are
  // destroyed in reverse order, and the handles go before the counters and the store.
  int rings = 0;
  int other_rings = 0;
  BlobWatch watch = store.watch(hash, [&] { ++rings; });
  // Watches a hash that nothing here touches, to show that a change rings only the watchers of its
  // own blob.
  const BlobWatch other = store.watch(filled(7), [&] { ++other_rings; });

  ASSERT_TRUE(store.begin_partial(hash, data.size()));
  EXPECT_EQ(rings, 1);
  ASSERT_TRUE(store.put_group(hash, 0, std::span(data).first(kGroupSize), false));
  EXPECT_EQ(rings, 2);
  // Only committed changes ring: a refused group changes nothing.
  EXPECT_FALSE(store.put_group(hash, 1, std::span(data).first(10), false));
  EXPECT_EQ(rings, 2);
  import(store, data);
  // The import completes the partial blob and counts as one change, so it rings once and not once
  // for each group.
  EXPECT_EQ(rings, 3);

  // Dropping the handle ends the watch, so nothing after this line may reach the first callback.
  watch = BlobWatch();
  import(store, data);
  EXPECT_EQ(rings, 3);
  EXPECT_EQ(other_rings, 0);
  EXPECT_TRUE(store.sync());
}

}  // namespace
}  // namespace vorel::blobs
