// The request frame's transactions: one for a request not yet answered
// begins and writes; once the request's reply is written none begins, in
// any mode, and its Writer runs nothing (no failure of it could reach the
// client any more).
#include <gtest/gtest.h>

#include <string>

#include "db_facts.h"
#include "dbconn.h"
#include "dbrows.h"
#include "httprec.h"
#include "requestframe.h"
#include "test_writes.h"

namespace PrjHttpServ {
namespace {

// Runs a write transaction against a real MySQL table and checks whether it reached the database,
// depending on whether the request had already been answered. The suite creates the database once,
// and each test gets its own connection and a fresh table `t`. The test body crosses both ways of
// getting a WriteTxn from the frame with three modes and both reply states, passing each
// transaction to one shared lambda.
class RequestFrameDb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto f = testsupport::LoadDbFacts();
    ASSERT_TRUE(f.has_value()) << "TAVO_DB_FACTS not set or unreadable";
    facts_ = *f;
    // No database is named here because requestframe_test may not exist yet.
    auto c = Conn("");
    ASSERT_FALSE(dbtest::W(c).Exec("CREATE DATABASE IF NOT EXISTS requestframe_test").second);
  }
  void SetUp() override {
    c_ = Conn("requestframe_test");
    ASSERT_FALSE(dbtest::W(c_).Exec("DROP TABLE IF EXISTS t").second);
    ASSERT_FALSE(dbtest::W(c_).Exec("CREATE TABLE t (k VARCHAR(16))").second);
  }
  static dbutils::DBConnPtr Conn(const std::string& db) {
    auto [pool, err] = dbutils::OpenDB("mysql", testsupport::ConnString(facts_, db));
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_FALSE(err) << err.Text();
    return dbutils::NewDBConnWithDriverName(std::move(pool), "mysql", "mysql");
  }
  // The fallback of -1 matches neither expected count (0 or 1), so a failed count cannot pass for
  // an empty table.
  int64_t Rows() { return dbutils::GetFirstValAsInt64(*c_, -1, "SELECT COUNT(*) FROM t"); }

  static testsupport::DbFacts facts_;
  dbutils::DBConnPtr c_;
};
testsupport::DbFacts RequestFrameDb::facts_;

TEST_F(RequestFrameDb, ARequestAlreadyAnsweredBeginsNoWriteInAnyMode) {
  using dbutils::WriteTxn;
  for (const bool open : {false, true}) {
    for (const WriteTxn::Mode mode : {WriteTxn::kTransaction, WriteTxn::kAutocommit, WriteTxn::kRepeatableRead}) {
      for (const bool answered : {false, true}) {
        SCOPED_TRACE(std::string(open ? "Open" : "Txn") + " mode " + std::to_string(mode) +
                     (answered ? " answered" : ""));
        // All twelve combinations share one table, so it is emptied first and the count reflects
        // this pass alone.
        ASSERT_FALSE(dbtest::W(c_).Exec("DELETE FROM t").second);
        PrjHttpUtils::ResponseWriter w;
        PrjHttpUtils::HttpRequest r;
        auto rec = PrjHttpUtils::NewHttpRec(w, r);
        if (answered) rec->ResponseJSONValues("code", -1, "msg", "refused");
        const RequestFrame frame(*rec);
        auto write = [&](WriteTxn& tx) {
          auto [n, err] = tx.Write().ExecSql("INSERT INTO t (k) VALUES ('a')");
          auto [rows, qerr] = tx.Write().Query("SELECT k FROM t FOR UPDATE");
          // Read before Commit, which ends the transaction and would make this false in every
          // mode.
          const bool began = c_->InTrans();
          // Commit reports no error even when nothing began; the refusal shows in BeginError and
          // in each statement's own error.
          EXPECT_FALSE(tx.Commit());
          if (answered) {
            EXPECT_TRUE(tx.BeginError());
            EXPECT_TRUE(err);
            EXPECT_TRUE(qerr);
            EXPECT_FALSE(began);
            EXPECT_EQ(Rows(), 0);
          } else {
            EXPECT_FALSE(tx.BeginError()) << tx.BeginError().Text();
            EXPECT_FALSE(err) << err.Text();
            EXPECT_FALSE(qerr) << qerr.Text();
            EXPECT_EQ(began, mode != WriteTxn::kAutocommit);
            EXPECT_EQ(Rows(), 1);
          }
          EXPECT_FALSE(c_->InTrans());
        };
        if (open) {
          // The temporary that Open returns lives until the end of this full expression, so it
          // outlasts the call to write.
          write(*frame.Open(*c_, mode));
        } else {
          WriteTxn tx = frame.Txn(*c_, mode);
          write(tx);
        }
      }
    }
  }
}

}  // namespace
}  // namespace PrjHttpServ
