// One request exchanged between two stores with no transport in between: the responder's bytes
// go to fetchers in random pieces, and only what verifies may land in the receiving store.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "platform/blobs/fetcher.h"
#include "platform/blobs/hash_seq.h"
#include "platform/blobs/memory_store.h"
#include "platform/blobs/responder.h"
#include "tests/platform/blobs/blob_test_util.h"

namespace vorel::blobs {
namespace {

using test::import;

// Random bytes, so that each group's content occurs once and can be found in a response.
std::vector<uint8_t> random_bytes(uint64_t size, uint32_t seed) {
  // A fixed seed makes the bytes the same on each run, so a failure can be repeated.
  std::mt19937 rng(seed);
  std::vector<uint8_t> data(size);
  for (auto& byte : data) byte = static_cast<uint8_t>(rng());
  return data;
}

// Gathers the whole answer in memory so that tests can cut, damage or split it. The sink always
// reports success, so an error here comes from the responder itself.
std::vector<uint8_t> response(const Request& request, const BlobStore& store) {
  std::vector<uint8_t> out;
  auto answered = respond(request, store, [&](std::span<const uint8_t> bytes) -> Status {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return {};
  });
  EXPECT_TRUE(answered) << answered.error().message();
  return out;
}

// Feeds `bytes` in random pieces until the fetcher stops taking them; returns how many it took.
Result<size_t> feed(Fetcher& fetcher, std::span<const uint8_t> bytes, std::mt19937& rng) {
  size_t used = 0;
  while (used < bytes.size()) {
    // Between 1 and 40000 bytes, capped at what is left, so a piece may end anywhere in the
    // header, a tree node or a group.
    const size_t piece = std::min<size_t>(bytes.size() - used, 1 + rng() % 40000);
    auto taken = fetcher.feed(bytes.subspan(used, piece));
    if (!taken) return taken;
    used += *taken;
    // Taking less than was offered means the fetcher has reached the end of its own response. The
    // bytes left over belong to whatever follows, so they must not be offered to it again.
    if (*taken < piece) break;
  }
  return used;
}

// Asks for the same ranges on both sides, as the fetcher refuses groups it did not request. A
// failure while feeding is returned at once; otherwise finish decides whether the response was
// complete.
Status fetch(MemoryStore& from, MemoryStore& to, const Hash& hash, const RangeSet& ranges,
             uint32_t seed) {
  const auto bytes = response(GetBlob{hash, ranges}, from);
  std::mt19937 rng(seed);
  Fetcher fetcher(to, hash, ranges);
  auto used = feed(fetcher, bytes, rng);
  if (!used) return fail(used.error());
  EXPECT_EQ(*used, bytes.size());
  return fetcher.finish();
}

TEST(ExchangeTest, WholeBlobArrivesIntactWhateverThePieces) {
  // An empty blob, a single byte, exactly one group, and six groups of which the last holds 100
  // bytes.
  for (uint64_t size : {uint64_t{0}, uint64_t{1}, kGroupSize, 5 * kGroupSize + 100}) {
    for (uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(::testing::Message() << "size " << size << " seed " << seed);
      MemoryStore a;
      MemoryStore b;
      const auto data = random_bytes(size, seed);
      const Hash hash = import(a, data);
      ASSERT_TRUE(fetch(a, b, hash, RangeSet::all(), seed));
      EXPECT_EQ(b.status(hash).state, BlobState::kComplete);
      EXPECT_EQ(b.read_all(hash), data);
    }
  }
}

TEST(ExchangeTest, PartialProviderServesItsPartAndAnotherCompletesIt) {
  const auto data = random_bytes(5 * kGroupSize + 100, 7);
  MemoryStore full;
  const Hash hash = import(full, data);
  MemoryStore part;
  // Ranges exclude their end, so this provider holds groups 1 and 2 of the six.
  ASSERT_TRUE(fetch(full, part, hash, RangeSet::range(1, 3), 1));

  MemoryStore client;
  const auto bytes = response(GetBlob{hash, RangeSet::all()}, part);
  std::mt19937 rng(2);
  Fetcher fetcher(client, hash, RangeSet::all());
  ASSERT_TRUE(feed(fetcher, bytes, rng));
  ASSERT_TRUE(fetcher.finish());
  // The request was for everything, yet the fetch succeeds with less: the header names the groups
  // that are really served, and the client ends up with a partial blob, not an error.
  EXPECT_EQ(fetcher.header()->ranges, RangeSet::range(1, 3));
  EXPECT_EQ(fetcher.bytes_stored(), 2 * kGroupSize);
  EXPECT_EQ(client.present_groups(hash), RangeSet::range(1, 3));
  EXPECT_EQ(client.status(hash).state, BlobState::kPartial);

  // Group 0 and everything from group 3 on. Asking the second provider for just these completes
  // the blob without sending groups 1 and 2 again.
  const RangeSet missing = client.present_groups(hash).complement();
  ASSERT_TRUE(fetch(full, client, hash, missing, 3));
  EXPECT_EQ(client.read_all(hash), data);
}

TEST(ExchangeTest, NotFoundIsOneByteAndStoresNothing) {
  MemoryStore empty;
  MemoryStore client;
  const Hash hash{1, 2, 3};
  const auto bytes = response(GetBlob{hash, RangeSet::all()}, empty);
  EXPECT_EQ(bytes, std::vector<uint8_t>{1});
  Fetcher fetcher(client, hash, RangeSet::all());
  // The second byte plays the start of a following response. The fetcher must take one byte and
  // leave the other, and finish succeeds because "not found" is a complete answer.
  const std::vector<uint8_t> with_next{1, 0xaa};
  EXPECT_EQ(fetcher.feed(with_next), 1u);
  EXPECT_EQ(fetcher.state(), Fetcher::State::kNotFound);
  EXPECT_TRUE(fetcher.finish());
  EXPECT_EQ(client.status(hash).state, BlobState::kNotFound);
}

// The response is cut or damaged inside group `bad`: the groups before it stay, none of its
// bytes are stored, and the fetcher fails.
TEST(ExchangeTest, DamageKeepsEarlierGroupsAndNothingOfTheBadOne) {
  // Five groups, numbered 0 to 4, the last of 10 bytes. The damage below thus hits the first
  // group, one in the middle and the short one at the end.
  const auto data = random_bytes(4 * kGroupSize + 10, 11);
  MemoryStore a;
  const Hash hash = import(a, data);
  const auto bytes = response(GetBlob{hash, RangeSet::all()}, a);
  for (uint64_t bad : {uint64_t{0}, uint64_t{2}, uint64_t{4}}) {
    const auto group = std::span(data).subspan(bad * kGroupSize, group_length(data.size(), bad));
    // Tree nodes lie between the groups in the response, so a group's place cannot be computed
    // from its number alone. Searching for its random content finds it.
    const auto at = std::search(bytes.begin(), bytes.end(), group.begin(), group.end());
    ASSERT_NE(at, bytes.end());
    // Half-way into the group, so a cut leaves part of it in the stream: for group 4 that is 5 of
    // its 10 bytes.
    const size_t offset = static_cast<size_t>(at - bytes.begin()) + group.size() / 2;
    for (bool truncate : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "group " << bad << (truncate ? " cut" : " corrupt"));
      auto damaged = bytes;
      if (truncate) {
        damaged.resize(offset);
      } else {
        damaged[offset] ^= 0x40;
      }
      MemoryStore client;
      Fetcher fetcher(client, hash, RangeSet::all());
      std::mt19937 rng(static_cast<uint32_t>(bad));
      auto fed = feed(fetcher, damaged, rng);
      // Corrupt bytes make feed fail, while a cut may go unnoticed until finish is told that no
      // more will come. Either counts, and finish is not called once feed has failed.
      const bool failed = !fed || !fetcher.finish();
      EXPECT_TRUE(failed);
      EXPECT_EQ(fetcher.state(), Fetcher::State::kFailed);
      // For group 0 this range is empty, so nothing at all may have been stored.
      EXPECT_EQ(client.present_groups(hash), RangeSet::range(0, bad));
      // Failure is final: even the undamaged response is refused afterwards, so a retry needs a
      // new fetcher.
      EXPECT_FALSE(fetcher.feed(bytes));
    }
  }
}

TEST(ExchangeTest, CutInsideTheHeaderFailsAtFinish) {
  MemoryStore a;
  const Hash hash = import(a, random_bytes(100, 5));
  const auto bytes = response(GetBlob{hash, RangeSet::all()}, a);
  MemoryStore client;
  Fetcher fetcher(client, hash, RangeSet::all());
  // Four bytes do not complete the header, but they are no error either, since more could follow.
  // Only finish can tell that the stream has ended too early.
  ASSERT_EQ(fetcher.feed(std::span(bytes).first(4)), 4u);
  EXPECT_FALSE(fetcher.finish());
}

TEST(ExchangeTest, ServedGroupsBeyondTheRequestAreRefused) {
  const auto data = random_bytes(3 * kGroupSize, 13);
  MemoryStore a;
  const Hash hash = import(a, data);
  const auto bytes = response(GetBlob{hash, RangeSet::all()}, a);
  MemoryStore client;
  // The fetcher wants group 0 while the response announces all three groups. It must refuse before
  // it stores anything, which is why the blob is still unknown to the client and not partial.
  Fetcher fetcher(client, hash, RangeSet::range(0, 1));
  EXPECT_FALSE(fetcher.feed(bytes));
  EXPECT_EQ(client.status(hash).state, BlobState::kNotFound);
}

// Responses follow each other on one stream; each fetcher takes its own and leaves the rest.
TEST(ExchangeTest, HashSequenceDeliversEveryChildInOrder) {
  MemoryStore a;
  std::vector<std::vector<uint8_t>> children;
  std::vector<Hash> hashes;
  // The middle child spans three groups and the last one is empty, so responses of very different
  // lengths follow each other. Adding 20 to the size gives each child its own seed.
  for (uint64_t size : {uint64_t{10}, 2 * kGroupSize + 1, uint64_t{0}}) {
    children.push_back(random_bytes(size, static_cast<uint32_t>(size) + 20));
    hashes.push_back(import(a, children.back()));
  }
  hashes.push_back(Hash{9});  // a child the provider lacks
  auto sequence = encode_hash_seq(hashes);
  ASSERT_TRUE(sequence);
  const Hash root = import(a, *sequence, BlobFormat::kHashSeq);

  // The answer is the sequence blob itself followed by the children in sequence order, with
  // nothing but their own encoding to separate them.
  const auto bytes = response(GetHashSeq{root, RangeSet::all(), ChildMode::kAll, {}}, a);
  MemoryStore client;
  std::mt19937 rng(4);
  auto rest = std::span<const uint8_t>(bytes);
  // Runs a fresh fetcher on the front of `rest` and moves on by exactly the bytes it took. A
  // fetcher that took one byte too many or too few would make the next one start in the wrong
  // place and fail.
  auto take = [&](const Hash& hash) {
    Fetcher fetcher(client, hash, RangeSet::all());
    auto used = feed(fetcher, rest, rng);
    EXPECT_TRUE(used);
    EXPECT_TRUE(fetcher.finish());
    rest = rest.subspan(used ? *used : 0);
    return fetcher.state();
  };
  ASSERT_EQ(take(root), Fetcher::State::kDone);
  // The client learns the child hashes from the sequence it has just received and verified, as it
  // would in real use.
  auto named = client.read_all(root);
  ASSERT_TRUE(named);
  auto parsed = parse_hash_seq(*named);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(*parsed, hashes);
  for (size_t i = 0; i < children.size(); ++i) {
    EXPECT_EQ(take(hashes[i]), Fetcher::State::kDone);
    EXPECT_EQ(client.read_all(hashes[i]), children[i]);
  }
  EXPECT_EQ(take(hashes.back()), Fetcher::State::kNotFound);
  EXPECT_TRUE(rest.empty());
}

// A provider holding only the second group of a sequence cannot know the children named in the
// first: it answers those "not found" and still serves the ones it can read.
TEST(ExchangeTest, ChildrenNamedInAbsentSequenceGroupsAreNotFound) {
  constexpr uint64_t kPerGroup = kGroupSize / sizeof(Hash);
  MemoryStore full;
  const auto child = random_bytes(300, 31);
  // One hash more than a group can hold, so the sequence has two groups and the second contains
  // nothing but the last hash.
  std::vector<Hash> hashes(kPerGroup + 1);
  // These blobs only fill the first group with hashes. One byte has just 256 values, so hashes may
  // repeat, which does no harm here. The last entry is replaced by the child that the test looks
  // for.
  for (size_t i = 0; i < hashes.size(); ++i) hashes[i] = import(full, random_bytes(1, static_cast<uint32_t>(i)));
  hashes.back() = import(full, child);
  auto sequence = encode_hash_seq(hashes);
  ASSERT_TRUE(sequence);
  const Hash root = import(full, *sequence, BlobFormat::kHashSeq);
  MemoryStore part;
  ASSERT_TRUE(fetch(full, part, root, RangeSet::range(1, 2), 1));
  ASSERT_TRUE(fetch(full, part, hashes.back(), RangeSet::all(), 2));
  // The provider does hold the first child. Its "not found" below can therefore come only from the
  // missing sequence group that names it, not from a missing blob.
  ASSERT_TRUE(fetch(full, part, hashes.front(), RangeSet::all(), 3));

  // Child 0 is named in the absent group and child kPerGroup in the held one. Child kPerGroup + 5
  // lies past the end, as the last index is kPerGroup.
  const GetHashSeq request{root,
                           RangeSet::all(),
                           ChildMode::kListed,
                           {{0, RangeSet::all()},
                            {kPerGroup, RangeSet::all()},
                            {kPerGroup + 5, RangeSet::all()}}};
  const auto bytes = response(request, part);
  MemoryStore client;
  std::mt19937 rng(5);
  auto rest = std::span<const uint8_t>(bytes);
  std::vector<Fetcher::State> states;
  for (const Hash& hash : {root, hashes.front(), hashes.back()}) {
    Fetcher fetcher(client, hash, RangeSet::all());
    auto used = feed(fetcher, rest, rng);
    ASSERT_TRUE(used);
    ASSERT_TRUE(fetcher.finish());
    rest = rest.subspan(*used);
    states.push_back(fetcher.state());
  }
  EXPECT_EQ(states, (std::vector{Fetcher::State::kDone, Fetcher::State::kNotFound,
                                 Fetcher::State::kDone}));
  EXPECT_EQ(client.read_all(hashes.back()), child);
  // Three fetchers used up the whole answer, so the listed index past the end of the sequence
  // produced no bytes, not even a "not found".
  EXPECT_TRUE(rest.empty());
}

TEST(ExchangeTest, SequenceOfBrokenLengthIsRefusedBeforeAnyByte) {
  MemoryStore a;
  // 33 bytes are one hash and one byte over. The import accepts them although the format says hash
  // sequence, so it is the responder that has to notice.
  const Hash root = import(a, random_bytes(33, 3), BlobFormat::kHashSeq);
  std::vector<uint8_t> out;
  auto answered = respond(GetHashSeq{root, RangeSet::all(), ChildMode::kAll, {}}, a,
                          [&](std::span<const uint8_t> bytes) -> Status {
                            out.insert(out.end(), bytes.begin(), bytes.end());
                            return {};
                          });
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().kind(), ErrorKind::kProtocol);
  // The length is checked before the first write. Otherwise the peer would receive the start of an
  // answer that cannot be completed.
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace vorel::blobs
