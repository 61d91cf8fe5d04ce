// The blob store on disk: what survives a reopen, imports streamed through files, disk errors
// that leave the store usable, and a process stopped at each step of a write.
#include "platform/blobs/file_store.h"

#include <blake3.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/blobs/memory_store.h"
#include "platform/blobs/outboard.h"
#include "platform/crypto/blake3_hash.h"
#include "tests/platform/blobs/blob_test_util.h"

namespace vorel::blobs {
namespace {

namespace fs = std::filesystem;

using test::import;
using test::pattern;
using test::transfer;

// Gives null after recording the failure, since a function that returns a value cannot use ASSERT;
// callers assert on the pointer before using it. The data files go to "blobs.data" next to the
// database.
std::unique_ptr<FileStore> open_store(const fs::path& dir, FileStoreOptions options = {}) {
  auto opened = FileStore::open(dir / "blobs.db", std::move(options));
  EXPECT_TRUE(opened) << opened.error().message();
  return opened ? std::move(*opened) : nullptr;
}

// The pattern of blob_test_util.h, made on the fly in pieces of `piece` bytes.
ByteSource pattern_source(uint64_t size, size_t piece, uint64_t& offset) {
  // The position lives in the caller's variable, which must outlive the source. The caller can
  // read from it how far the import got, and must set it back to 0 before using it for another
  // run.
  return [size, piece, &offset](std::span<uint8_t> out) -> Result<size_t> {
    // The smallest of the room offered, the piece size and what is left. At the end this is 0,
    // which tells the reader that the source is finished.
    const size_t n = std::min<uint64_t>({out.size(), piece, size - offset});
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((offset + i) % 251);
    offset += n;
    return n;
  };
}

// Directories are not listed, so an empty prefix directory left behind does not count as a
// leftover file.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) out.push_back(entry.path());
  }
  return out;
}

// This is the peak since the process started, in KiB on Linux. It never falls, so the difference
// of two readings shows how far the peak rose in between.
long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(FileStoreTest, ReopenKeepsBlobsTagsAndPartialBlobsWithTheirGroups) {
  test::TempDir dir;
  MemoryStore source;
  const auto small = pattern(100);
  const auto large = pattern(3 * 1024 * 1024 + 5);
  const auto partial_data = pattern(3 * kGroupSize + 9);
  const Hash partial = import(source, partial_data);
  Hash small_hash;
  Hash large_hash;
  {
    // The inner scope destroys the store before the second open, so what is checked afterwards
    // comes from disk and not from the memory of the first store.
    auto store = open_store(dir.path());
    ASSERT_TRUE(store);
    small_hash = import(*store, small);
    large_hash = import(*store, large, BlobFormat::kHashSeq);
    store->set_tag(tag_name("keep"), {large_hash, BlobFormat::kHashSeq});
    // Groups 1, 2 and 3 of four. Leaving out group 0 gives a partial blob with a hole at the
    // front, whose last group has arrived and so proves the size.
    transfer(source, *store, partial, partial_data.size(), RangeSet::from(1));
  }
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->read_all(small_hash), small);
  EXPECT_EQ(store->read_all(large_hash), large);
  EXPECT_EQ(store->get_tag(tag_name("keep")), (HashAndFormat{large_hash, BlobFormat::kHashSeq}));
  // One automatic tag for each of the two imports. The partial blob, which came through transfer,
  // has none.
  EXPECT_EQ(store->list_tags(tag_name("auto-"))->size(), 2u);
  EXPECT_EQ(store->status(partial), (BlobStatus{BlobState::kPartial, partial_data.size(), true}));
  EXPECT_EQ(store->present_groups(partial), RangeSet::range(1, 4));
  // Groups 1 and 2 are full and group 3 has 9 bytes.
  EXPECT_EQ(store->local_bytes(partial), 2 * kGroupSize + 9);

  // The missing group is accepted after the reopen and completes the blob, so the tree nodes and
  // group records of the first session are still usable.
  transfer(source, *store, partial, partial_data.size(), RangeSet::range(0, 1));
  EXPECT_EQ(store->read_all(partial), partial_data);
}

TEST(FileStoreTest, ReopenDropsBlobsWhoseFilesAreGone) {
  test::TempDir dir;
  MemoryStore source;
  const auto data = pattern(2 * kGroupSize);
  const Hash partial = import(source, data);
  Hash complete;
  {
    auto store = open_store(dir.path());
    ASSERT_TRUE(store);
    complete = import(*store, pattern(3 * kGroupSize));
    transfer(source, *store, partial, data.size(), RangeSet::range(0, 1));
  }
  for (const Hash& hash : {complete, partial}) {
    const std::string name = test::hex(hash);
    // Data files lie in a directory named after the first two hex digits of the hash. `remove`
    // returns false when there is no such file, so the assertion also checks this layout.
    ASSERT_TRUE(fs::remove(dir.path() / "blobs.data" / name.substr(0, 2) / (name + ".data")));
  }
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  for (const Hash& hash : {complete, partial}) {
    EXPECT_EQ(store->status(hash).state, BlobState::kNotFound) << test::hex(hash);
  }
  // Only the data files were removed by hand, so whatever else the store kept in files for these
  // blobs has to be cleared by the reopen.
  EXPECT_TRUE(files_in(dir.path() / "blobs.data").empty());
}

TEST(FileStoreTest, LargeImportIsStreamedAndHashesAsBlake3) {
  test::TempDir dir;
  auto store = open_store(dir.path());
  ASSERT_TRUE(store);
  const uint64_t size = 64 * 1024 * 1024;
  uint64_t offset = 0;
  const long rss_before = max_rss_kib();
  auto imported = store->import(pattern_source(size, 100'000, offset), BlobFormat::kRaw);
  ASSERT_TRUE(imported) << imported.error().message();
  // The blob has 64 MiB, and the peak may rise by no more than half of that.
  EXPECT_LT(max_rss_kib() - rss_before, 32 * 1024) << "the import held the blob in memory";

  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  uint64_t check_offset = 0;
  // A second source with its own position, since the first one stands at the end. It feeds the
  // same bytes straight to the BLAKE3 library, which gives a hash that does not depend on the
  // store's own tree code.
  const ByteSource again = pattern_source(size, kGroupSize * 64, check_offset);
  std::vector<uint8_t> piece(kGroupSize * 64);
  while (auto n = again(piece)) {
    // The loop condition only tells success from failure, so the end of the source, a successful
    // 0, needs its own exit.
    if (*n == 0) break;
    blake3_hasher_update(&hasher, piece.data(), *n);
  }
  Hash expected;
  blake3_hasher_finalize(&hasher, expected.data(), expected.size());
  EXPECT_EQ(imported->hash, expected);
  EXPECT_EQ(store->status(imported->hash), (BlobStatus{BlobState::kComplete, size, true}));

  // A group far in and the parent over the first two groups read back from the files.
  std::vector<uint8_t> group(kGroupSize);
  ASSERT_TRUE(store->read_data(imported->hash, 1000 * kGroupSize, group));
  // The pattern up to and including group 1000, whose last kGroupSize bytes are the group that was
  // read.
  const auto head = pattern(1001 * kGroupSize);
  EXPECT_TRUE(std::equal(group.begin(), group.end(), head.end() - kGroupSize));
  std::array<uint8_t, kParentSize> parent;
  ASSERT_TRUE(store->read_parent(imported->hash, 0, parent));
  // A tree over two groups has a single parent. That node holds the hashes of its two children, so
  // its bytes are the same whether it is the root, as here, or lies deep in the large tree.
  const auto tree = build_tree(std::span(head).first(2 * kGroupSize));
  EXPECT_TRUE(std::equal(parent.begin(), parent.end(), tree.outboard.begin()));
}

TEST(FileStoreTest, OpenFailsWithTheSystemsMessage) {
  test::TempDir dir;
  // The temporary stream closes at the end of the statement, so the file is in place before the
  // store tries to create a directory under that path.
  std::ofstream(dir.path() / "blobs.data") << "not a directory";
  const struct {
    fs::path db_path;
    std::string message;
  } cases[] = {
      {dir.path() / "missing" / "blobs.db", "opening " +
                                                (dir.path() / "missing" / "blobs.db").string() +
                                                ": unable to open database file"},
      {dir.path() / "blobs.db", "creating " + (dir.path() / "blobs.data" / "tmp").string() + ": "},
  };
  for (const auto& c : cases) {
    auto opened = FileStore::open(c.db_path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), ErrorKind::kIo);
    // Only the start is compared: in the second case the text after the colon comes from the
    // system.
    EXPECT_EQ(opened.error().message().substr(0, c.message.size()), c.message);
  }
}

TEST(FileStoreTest, FailedImportLeavesNoTraceAndTheStoreUsable) {
  const uint64_t size = 5 * 1024 * 1024;
  const struct {
    std::string name;
    // Breaks something before the import and returns what the error must say.
    std::function<std::string(const fs::path& data_dir)> breakage;
    bool source_fails;
  } cases[] = {
      {"source fails mid-way", [](const fs::path&) { return "import: reading the source failed"; },
       true},
      {"temporary directory is a file",
       [](const fs::path& data_dir) {
         // The store is already open when this runs. With a plain file in place of the directory,
         // creating a temporary file below it fails with ENOTDIR.
         fs::remove(data_dir / "tmp");
         std::ofstream(data_dir / "tmp") << "in the way";
         return std::string(std::strerror(ENOTDIR));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path data_dir = dir.path() / "blobs.data";
    auto store = open_store(dir.path());
    ASSERT_TRUE(store);
    const std::string message = c.breakage(data_dir);
    uint64_t offset = 0;
    const ByteSource good = pattern_source(size, 1 << 20, offset);
    auto imported = store->import(
        [&](std::span<uint8_t> out) -> Result<size_t> {
          // Fails once 2 of the 5 MiB have been handed over, so the import has data to clean up.
          if (c.source_fails && offset >= 2 * 1024 * 1024) return fail(Error::io("cable cut"));
          return good(out);
        },
        BlobFormat::kRaw);
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().kind(), ErrorKind::kIo);
    // The message is searched for in the whole chain, because the cause may sit below the
    // outermost error.
    EXPECT_NE(imported.error().chain().find(message), std::string::npos)
        << imported.error().chain();

    // Puts the directory back for both cases. `remove` throws on a directory that is not empty, so
    // a temporary file left behind by the failed import would end the test here.
    fs::remove(data_dir / "tmp");
    fs::create_directory(data_dir / "tmp");
    EXPECT_TRUE(store->list_tags({})->empty());
    EXPECT_TRUE(files_in(data_dir).empty());
    // The failed run moved the shared position. Without the reset the retry would import just the
    // remainder of the pattern.
    offset = 0;
    auto retried = store->import(pattern_source(size, 1 << 20, offset), BlobFormat::kRaw);
    ASSERT_TRUE(retried) << retried.error().message();
    EXPECT_EQ(store->status(retried->hash).state, BlobState::kComplete);
  }
}

// Each step of a write, with what the store must hold after a process stopped right there.
// The child imports blob A (in files), then downloads blob B in full, syncing every 4 MiB.
TEST(FileStoreCrashTest, ProcessStoppedAtEachStepLeavesAStoreThatReadsBackAndResumes) {
  // The rows follow the order of the writes: four steps for A, then four for B. A blob counts from
  // its commit on, so A is unknown even when its files already have their final names. In the same
  // way B's groups are not claimed until "partial-committed", although their bytes were written
  // and synced before.
  const struct {
    const char* step;
    bool a_complete;
    BlobState b_state;
    bool b_has_groups;
  } cases[] = {
      {"tmp-written", false, BlobState::kNotFound, false},
      {"tmp-synced", false, BlobState::kNotFound, false},
      {"renamed", false, BlobState::kNotFound, false},
      {"committed", true, BlobState::kNotFound, false},
      {"group-written", true, BlobState::kPartial, false},
      {"groups-synced", true, BlobState::kPartial, false},
      {"partial-committed", true, BlobState::kPartial, true},
      {"completed", true, BlobState::kComplete, true},
  };
  const auto a_data = pattern(3 * 1024 * 1024 + 5);
  const Hash a = crypto::blake3(a_data);
  MemoryStore source;
  const auto b_data = pattern(6 * 1024 * 1024 + 100);
  const Hash b = import(source, b_data);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    test::TempDir dir;
    // The child inherits copies of the test's data and leaves through _exit on every path, so
    // neither destructors nor the test framework's exit code run twice on the shared directory.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const std::string stop_at = c.step;
      // The hook ends the process the first time the step is reached, without unwinding. What was
      // already written stays with the kernel, so this models a stopped process, not a power cut.
      // B is larger than 4 MiB, so "partial-committed" strikes while groups are still missing.
      auto opened = FileStore::open(dir.path() / "blobs.db", {[&](std::string_view step) {
                                      if (step == stop_at) _exit(3);
                                    }});
      if (!opened) _exit(1);
      FileStore& store = **opened;
      if (!store.import_bytes(a_data)) _exit(1);
      transfer(source, store, b, b_data.size(), RangeSet::all());
      _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Any other code means that the child failed (1) or ran to the end without meeting the step
    // (0), as it would if a step were renamed.
    ASSERT_EQ(WEXITSTATUS(status), 3) << "the child never reached the step";

    auto store = open_store(dir.path());
    ASSERT_TRUE(store);
    const fs::path data_dir = dir.path() / "blobs.data";
    EXPECT_TRUE(fs::is_empty(data_dir / "tmp"));
    for (const fs::path& file : files_in(data_dir)) {
      const std::string name = file.stem().string();
      // A file may stay only if it is named after A or B and the store knows that blob. In the
      // "renamed" case A's files have their final names but no commit, so the reopen must have
      // deleted them.
      const bool named = name == test::hex(a) ? store->status(a).state != BlobState::kNotFound
                                              : name == test::hex(b) &&
                                                    store->status(b).state != BlobState::kNotFound;
      EXPECT_TRUE(named) << "orphan " << file;
    }

    EXPECT_EQ(store->status(a).state == BlobState::kComplete, c.a_complete);
    if (c.a_complete) {
      EXPECT_EQ(store->read_all(a), a_data);
    }
    ASSERT_EQ(store->status(b).state, c.b_state);
    if (c.b_state == BlobState::kNotFound) continue;
    const RangeSet present = store->present_groups(b);
    EXPECT_EQ(present.empty(), !c.b_has_groups);
    // Whatever the store claims verifies against B's tree when served from it.
    if (!present.empty()) {
      // The transfer decodes against the root hash, so a group that the store claims but whose
      // bytes or tree nodes were lost would fail here.
      MemoryStore check;
      transfer(*store, check, b, b_data.size(), present);
      EXPECT_EQ(check.present_groups(b), present);
    }
    // Resumes with just the groups that are not claimed. The result is right only if the claimed
    // ones were kept intact through the stop and the reopen.
    transfer(source, *store, b, b_data.size(), present.complement());
    EXPECT_EQ(store->read_all(b), b_data);
  }
}

}  // namespace
}  // namespace vorel::blobs
