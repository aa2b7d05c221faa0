// The write handle and the transaction of a request or a job run, against
// the private MariaDB server.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "db_facts.h"
#include "dbrows.h"
#include "test_writes.h"
#include "writer.h"

namespace dbutils {
namespace {

// Statement-level writes are out of reach but through a Writer.
template <class C>
concept CanExec = requires(C& c) { c.Exec(std::string_view()); };
// A concept is true when the call compiles for that type; a missing or inaccessible member makes
// it false instead of breaking the build.
template <class C>
concept CanExecSql = requires(C& c) { c.ExecSql(std::string_view()); };
template <class C>
concept CanBegin = requires(C& c) { c.BeginTrans(); };
template <class C>
concept CanCommit = requires(C& c) { c.Commit(); };
template <class C>
concept CanPoolBegin = requires(C& c) { c.Begin(); };

// Checked at compile time: giving the connection or the pool one of these methods stops the build.
static_assert(!CanExec<DBConn> && !CanExecSql<DBConn> && !CanBegin<DBConn> && !CanCommit<DBConn>);
static_assert(!CanExec<DBPool> && !CanPoolBegin<DBPool> && !CanCommit<DBPool>);
static_assert(CanExec<Writer> && CanExecSql<Writer> && CanBegin<Writer> && CanCommit<Writer>);
// With no default constructor for the key and no Writer from a connection alone, code cannot
// obtain a write handle just by holding a DBConn.
static_assert(!std::is_default_constructible_v<WriteKey>);
static_assert(!std::is_constructible_v<Writer, DBConn&>);

// The suite shares one database, and each test starts with a new table t holding the single row
// (1, 0), so tests do not depend on their order.
class WriteTxnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto f = testsupport::LoadDbFacts();
    ASSERT_TRUE(f.has_value()) << "TAVO_DB_FACTS not set or unreadable";
    facts_ = *f;
    // Connects without naming writer_test, which may not exist yet and is dropped and created
    // here.
    auto c = Open("");
    ASSERT_FALSE(dbtest::W(c).Exec("DROP DATABASE IF EXISTS writer_test").second);
    ASSERT_FALSE(dbtest::W(c).Exec("CREATE DATABASE writer_test").second);
  }
  static void TearDownTestSuite() {
    // A zero port means the facts were not loaded, so there is no server to clean up.
    if (!facts_.port) return;
    dbtest::W(Open("")).Exec("DROP DATABASE IF EXISTS writer_test");
  }
  void SetUp() override {
    ConfigDBConnBlock(nullptr);
    c_ = Open();
    ASSERT_FALSE(dbtest::W(c_).Exec("DROP TABLE IF EXISTS t").second);
    ASSERT_FALSE(dbtest::W(c_).Exec("CREATE TABLE t (id INT PRIMARY KEY, n INT) ENGINE=InnoDB").second);
    ASSERT_FALSE(dbtest::W(c_).Exec("INSERT INTO t VALUES (1, 0)").second);
  }
  // Each call opens a pool of its own, so the connection is a separate session. N() relies on this
  // to see only committed data.
  static DBConnPtr Open(const std::string& db = "writer_test") {
    auto [pool, err] = OpenDB("mysql", testsupport::ConnString(facts_, db));
    EXPECT_FALSE(err) << err.Text();
    return NewDBConnWithDriverName(std::move(pool), "mysql", "mysql");
  }
  // n of row 1 as another session sees it.
  static int64_t N() { return GetFirstValAsInt64(*Open(), -1, "SELECT n FROM t WHERE id = 1"); }

  static testsupport::DbFacts facts_;
  DBConnPtr c_;
};
testsupport::DbFacts WriteTxnTest::facts_;

TEST_F(WriteTxnTest, LandsAtCommitAndNotBeforeOrWhenLeftOpen) {
  {
    // The constructor begins the transaction; BeginError tells whether that worked.
    WriteTxn tx(*c_);
    ASSERT_FALSE(tx.BeginError());
    ASSERT_FALSE(tx.Write().ExecSql("UPDATE t SET n = 1 WHERE id = 1").second);
    // A single statement on the connection joins the open transaction.
    ASSERT_FALSE(WriteTxn::One(*c_, "INSERT INTO t VALUES (2, 0)").second);
    EXPECT_EQ(N(), 0);
    EXPECT_FALSE(tx.Commit());
    EXPECT_FALSE(tx.Open());
    EXPECT_FALSE(c_->InTrans());
  }
  EXPECT_EQ(N(), 1);
  // The row inserted through One landed with the same commit, which makes two.
  EXPECT_EQ(GetFirstValAsInt64(*c_, -1, "SELECT COUNT(*) FROM t"), 2);
  {
    // The inner scope makes the destructor run before the checks below.
    WriteTxn tx(*c_);
    ASSERT_FALSE(tx.Write().ExecSql("UPDATE t SET n = 2 WHERE id = 1").second);
  }  // left open: rolled back
  EXPECT_FALSE(c_->InTrans());
  EXPECT_EQ(N(), 1);
  // Autocommit: each statement lands alone, nothing to end.
  WriteTxn each(*c_, WriteTxn::kAutocommit);
  ASSERT_FALSE(each.Write().ExecSql("UPDATE t SET n = 3 WHERE id = 1").second);
  EXPECT_FALSE(c_->InTrans());
  EXPECT_EQ(N(), 3);
}

TEST_F(WriteTxnTest, AHeldRowIsTheTransactionsFaultWhetherOrNotItsCallerLooked) {
  auto holder = Open();
  auto hw = dbtest::W(holder);
  ASSERT_FALSE(hw.BeginTrans());
  ASSERT_FALSE(hw.ExecSql("UPDATE t SET n = 9 WHERE id = 1").second);
  // Keeps the blocked update from waiting long for the row that the holder has locked.
  c_->Pool()->LowerLockWait(0);
  WriteTxn tx(*c_);
  ASSERT_FALSE(tx.BeginError());
  EXPECT_FALSE(tx.Fault());
  (void)tx.Write().ExecSql("UPDATE t SET n = 5 WHERE id = 1");  // its error not looked at
  // The transaction keeps the error of its failed statement, so a caller that dropped the result
  // can still find the conflict here.
  EXPECT_TRUE(IsLockConflict(tx.Fault())) << tx.Fault().Text();
  EXPECT_FALSE(tx.RollBack());
  EXPECT_FALSE(c_->InTrans());
  ASSERT_FALSE(hw.RollBack());
  // Both sessions rolled back, so neither 9 nor 5 was stored.
  EXPECT_EQ(N(), 0);
}

TEST_F(WriteTxnTest, ABeginThatFailsRunsNothing) {
  // Closing the connection first is what makes the begin fail.
  ASSERT_FALSE(c_->Close());
  WriteTxn tx(*c_);
  EXPECT_TRUE(tx.BeginError());
  EXPECT_FALSE(tx.Open());
  EXPECT_FALSE(tx.Commit());  // nothing to end
  // N() opens a connection of its own, so it still works with c_ closed.
  EXPECT_EQ(N(), 0);
}

}  // namespace
}  // namespace dbutils
