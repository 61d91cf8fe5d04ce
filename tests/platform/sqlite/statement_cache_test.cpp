// Prepared statements taken up again after they are dropped: each use starts unbound and from
// the first row, two holders of one SQL never share a statement, and one that outlives its
// connection is still finalised cleanly.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>

#include "platform/sqlite/database.h"

namespace vorel::sqlite {
namespace {

class StatementCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() /
            ("statement_cache_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db");
    std::filesystem::remove(path_);
    auto db = SqliteDb::open(path_);
    ASSERT_TRUE(db.has_value()) << db.error().display();
    db_.emplace(std::move(*db));
    ASSERT_TRUE(db_->exec("CREATE TABLE t(x INTEGER); INSERT INTO t VALUES (1), (2), (3);"));
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove(path_);
  }

  std::filesystem::path path_;
  std::optional<SqliteDb> db_;
};

TEST_F(StatementCacheTest, ATakenUpStatementStartsUnboundAndFromTheFirstRow) {
  constexpr const char* kSql = "SELECT x, ?1 FROM t ORDER BY x";
  {
    auto first = db_->prepare(kSql);
    ASSERT_TRUE(first.has_value());
    first->bind(1, int64_t{42});
    ASSERT_TRUE(*first->step());
    EXPECT_EQ(first->integer(1), 42);
  }  // dropped after one row of three
  auto again = db_->prepare(kSql);
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(*again->step());
  EXPECT_EQ(again->integer(0), 1);
  EXPECT_TRUE(again->is_null(1));
}

TEST_F(StatementCacheTest, TwoHoldersOfOneSqlStepIndependently) {
  constexpr const char* kSql = "SELECT x FROM t ORDER BY x";
  auto outer = db_->prepare(kSql);
  auto inner = db_->prepare(kSql);
  ASSERT_TRUE(outer.has_value() && inner.has_value());
  ASSERT_TRUE(*outer->step());
  ASSERT_TRUE(*inner->step());
  ASSERT_TRUE(*inner->step());
  EXPECT_EQ(outer->integer(0), 1);
  EXPECT_EQ(inner->integer(0), 2);
}

TEST_F(StatementCacheTest, AStatementDroppedAfterItsConnectionIsFinalised) {
  std::optional<SqliteStatement> held;
  {
    auto prepared = db_->prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(prepared.has_value());
    held.emplace(std::move(*prepared));
  }
  db_.reset();    // the connection closes once its last statement is finalised...
  held.reset();   // ...here, rather than going back to a cache that is gone
  auto reopened = SqliteDb::open(path_);
  ASSERT_TRUE(reopened.has_value());
  auto count = reopened->prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(count.has_value() && *count->step());
  EXPECT_EQ(count->integer(0), 3);
}

}  // namespace
}  // namespace vorel::sqlite
