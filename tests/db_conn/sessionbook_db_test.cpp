// The session book against the private server: a session lost while its
// COMMIT is held on the way can still commit, so the book must end it, or
// wait, whatever another client does meanwhile; it is taken for gone only
// when the server shows it is.
#include <gtest/gtest.h>

#include <string>

#include "cut_proxy.h"
#include "db_facts.h"
#include "dbconn.h"
#include "dbrows.h"
#include "eventually.h"
#include "sessionbook.h"
#include "test_writes.h"

namespace dbutils {
namespace {

using testsupport::CutProxy;

class SessionBookDb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto f = testsupport::LoadDbFacts();
    ASSERT_TRUE(f.has_value()) << "TAVO_DB_FACTS not set or unreadable";
    facts_ = *f;
    auto c = Admin("");
    ASSERT_FALSE(dbtest::W(c).Exec("CREATE DATABASE IF NOT EXISTS sessionbook_test").second);
  }
  void SetUp() override {
    admin_ = Admin();
    ASSERT_FALSE(dbtest::W(admin_).Exec("DROP TABLE IF EXISTS sessionbook_test.day").second);
    ASSERT_FALSE(dbtest::W(admin_).Exec("CREATE TABLE sessionbook_test.day (k VARCHAR(8), n INT)").second);
  }
  static DBConnPtr Admin(const std::string& db = "sessionbook_test") {
    auto [pool, err] = OpenDB("mysql", testsupport::ConnString(facts_, db));
    EXPECT_FALSE(err) << err.Text();
    return NewDBConnWithDriverName(std::move(pool), "mysql", "mysql");
  }
  int64_t Rows(const std::string& k) {
    return GetFirstValAsInt64(*admin_, -1, "SELECT COUNT(*) FROM day WHERE k = '" + k + "'");
  }

  static testsupport::DbFacts facts_;
  DBConnPtr admin_;
};
testsupport::DbFacts SessionBookDb::facts_;

// A run's transaction lost at its COMMIT, which the link holds; another
// client steps UUID_SHORT's counter by 2^24 calls; then the make-up asks the
// book (as the pass does, and as a job's make-up does), runs, and the held
// COMMIT reaches the server. One row, never two.
TEST_F(SessionBookDb, ACounterStepNeverMakesASessionThatCanCommitGone) {
  for (const bool pass : {true, false}) {
    SCOPED_TRACE(pass ? "pass" : "job make-up");
    const std::string k = pass ? "p" : "j";
    CutProxy proxy(facts_.port);
    testsupport::DbFacts via = facts_;
    via.host = "127.0.0.1";
    via.port = proxy.Port();
    auto [source, err] = OpenConnSource("mysql", testsupport::ConnString(via, "sessionbook_test", "readTimeout=2s"));
    ASSERT_FALSE(err) << err.Text();
    SessionBook book("t");
    source->SetLossObserver([&book](const ConnLoss& l) { book.OnLoss(l); });
    auto run = NewDBConnWithDriverName(std::make_unique<DBPool>(source), "mysql", "mysql");
    auto w = dbtest::W(run);
    ASSERT_FALSE(w.BeginTrans());
    const ServerSession session{run->SessionId(), std::chrono::steady_clock::now()};
    ASSERT_FALSE(w.Exec("INSERT INTO day (k, n) VALUES ('" + k + "', 1)").second);
    proxy.Arm(CutProxy::Cut::kHold, "COMMIT");
    ASSERT_TRUE(w.Commit()) << "the COMMIT was held";
    ASSERT_EQ(book.Recorded(), 1u);

    ASSERT_FALSE(admin_->Query("SELECT SUM(UUID_SHORT() & 0) FROM seq_1_to_16777216").second);

    // The make-up: the lost session is ended before it runs again.
    if (pass) {
      EXPECT_EQ(book.EndLost(*admin_), 1);
    } else {
      EXPECT_EQ(book.EndSession(*admin_, session), SessionFate::kEnded);
    }
    EXPECT_EQ(book.Recorded(), 0u);
    ASSERT_FALSE(dbtest::W(admin_).Exec("INSERT INTO day (k, n) VALUES ('" + k + "', 1)").second);
    proxy.Release();
    // The relay closes the session once its COMMIT is answered.
    EXPECT_TRUE(testsupport::Eventually(
        [&] {
          return GetFirstValAsInt64(*admin_, -1,
                                    "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " +
                                        std::to_string(session.id)) == 0;
        },
        std::chrono::seconds(10 * testsupport::Slowness())));
    EXPECT_EQ(Rows(k), 1);
    // Gone now: the server shows it no longer.
    EXPECT_EQ(book.EndSession(*admin_, session), SessionFate::kGone);
  }
}

// The book asks the process list for the sessions of its own account,
// matched whole: an account name that holds '@' still finds its lost
// session there, for each way of asking (one session, every session, the
// prune of a full book).
TEST_F(SessionBookDb, AnAccountNameWithAnAtFindsItsLostSession) {
  const std::string user = "sb@ops";
  ASSERT_FALSE(dbtest::W(admin_).Exec("DROP USER IF EXISTS '" + user + "'@'%'").second);
  ASSERT_FALSE(dbtest::W(admin_).Exec("CREATE USER '" + user + "'@'%' IDENTIFIED BY 'sb-pw'").second);
  ASSERT_FALSE(dbtest::W(admin_).Exec("GRANT ALL ON sessionbook_test.* TO '" + user + "'@'%'").second);
  testsupport::DbFacts as = facts_;
  as.user = user;
  as.password = "sb-pw";
  auto connect = [&] {
    auto [pool, err] = OpenDB("mysql", testsupport::ConnString(as, "sessionbook_test"));
    EXPECT_FALSE(err) << err.Text();
    return NewDBConnWithDriverName(std::move(pool), "mysql", "mysql");
  };
  auto asker = connect();
  ASSERT_EQ(GetFirstValAsStr(*asker, "", "SELECT USER()").rfind(user + "@", 0), 0u);
  enum class Way { kEndSession, kEndLost, kPrune };
  for (const Way way : {Way::kEndSession, Way::kEndLost, Way::kPrune}) {
    SCOPED_TRACE(static_cast<int>(way));
    // A session of the account lost with its transaction open, idle.
    auto lost = connect();
    auto w = dbtest::W(lost);
    ASSERT_FALSE(w.BeginTrans());
    ASSERT_FALSE(w.Exec("INSERT INTO day (k, n) VALUES ('at', 1)").second);
    const ServerSession s{lost->SessionId(), std::chrono::steady_clock::now()};
    // The server lists a session idle a moment after it answers; until then
    // the book rightly answers "busy, ask again".
    ASSERT_TRUE(testsupport::Eventually([&] {
      return GetFirstValAsInt64(*admin_, -1,
                                "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " +
                                    std::to_string(s.id) + " AND COMMAND = 'Sleep'") == 1;
    }));
    SessionBook book("t");
    switch (way) {
      case Way::kEndSession:
        EXPECT_EQ(book.EndSession(*asker, s), SessionFate::kEnded);
        break;
      case Way::kEndLost:
        book.Record(s);
        EXPECT_EQ(book.EndLost(*asker), 1);
        break;
      case Way::kPrune:
        // Ids no session has fill the book past what it keeps.
        for (uint64_t id = 1; id <= kLostSessionsKept; id++) book.Record({(uint64_t{1} << 40) + id, s.at});
        book.Record(s);
        book.Prune(*asker);
        EXPECT_EQ(book.Recorded(), 1u) << "the lost session, still there, is kept";
        EXPECT_EQ(book.EndLost(*asker), 1);
        break;
    }
    EXPECT_EQ(book.Recorded(), 0u);
    EXPECT_TRUE(testsupport::Eventually([&] {
      return GetFirstValAsInt64(*admin_, -1,
                                "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " +
                                    std::to_string(s.id)) == 0;
    })) << "the lost session was ended";
    EXPECT_EQ(Rows("at"), 0);
  }
}

}  // namespace
}  // namespace dbutils
