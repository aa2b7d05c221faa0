// DBQueueTask against the private MariaDB server: each worker's connection
// and its slot, released after idle time on a driven clock, when a callback
// throws, refused pushes counted, items kept queued while the server
// cannot be reached, callbacks of one row in push order, and callbacks cut
// while they run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "blockcounter.h"
#include "clock.h"
#include "cut_proxy.h"
#include "datasource.h"
#include "db_facts.h"
#include "dbqueuetask.h"
#include "eventually.h"
#include "log_capture.h"
#include "fmt.h"
#include "logger.h"
#include "test_writes.h"

namespace PrjDBUtils {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

class DBQueueTaskTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto f = testsupport::LoadDbFacts();
    ASSERT_TRUE(f.has_value()) << "TAVO_DB_FACTS not set or unreadable";
    pw_ = f->password;
    PrjConf::ConfigDatasourceAll("qmain",
                                 f->user + ":" + f->password + "@tcp(" + f->host + ":" + std::to_string(f->port) + ")/",
                                 "mysql", "mysql", "", "");
    auto [c, err] = PrjConf::GetDBConn("qmain");
    ASSERT_FALSE(err) << err.Text();
    for (const char* sql : {"CREATE DATABASE IF NOT EXISTS qtest", "DROP TABLE IF EXISTS qtest.t",
                            "CREATE TABLE qtest.t (k INT PRIMARY KEY, v INT NOT NULL)"}) {
      auto [n, xerr] = dbtest::W(c).ExecSql(sql);
      ASSERT_FALSE(xerr) << sql << ": " << xerr.Text();
    }
  }
  void SetUp() override {
    block_ = utils::NewBlockCounter(40);
    dbutils::ConfigDBConnBlock(block_);
  }
  void TearDown() override { dbutils::ConfigDBConnBlock(nullptr); }

  // An item that runs one statement and counts itself.
  DBWorkCb Counting() {
    return [this](dbutils::DBConn&, dbutils::Writer& w, Db_exec_rec&) {
      auto [n, err] = w.ExecSql("DO 1");
      EXPECT_FALSE(err) << err.Text();
      done_.fetch_add(1);
      return err;
    };
  }

  // An upsert of row k to v; rows written (k, v) are listed as they land.
  DBWorkCb Upsert(int k, int v) {
    return [this, k, v](dbutils::DBConn&, dbutils::Writer& w, Db_exec_rec&) {
      auto [n, err] = w.ExecSql(utils::Sprintf(
          "INSERT INTO qtest.t (k, v) VALUES (%d, %d) ON DUPLICATE KEY UPDATE v=VALUES(v)", k, v));
      if (!err) {
        std::lock_guard lk(landedMu_);
        landed_.emplace_back(k, v);
      }
      return err;
    };
  }
  static std::string Rows() {
    auto [c, err] = PrjConf::GetDBConn("qmain");
    if (err) return err.Text();
    std::string out;
    auto [rows, qerr] = c->Query("SELECT CONCAT(k, '=', v) FROM qtest.t ORDER BY k");
    if (qerr) return qerr.Text();
    while (rows->Next()) out += std::get<std::string>(rows->Value(0)) + " ";
    return out;
  }
  static void ClearRows() {
    auto [c, err] = PrjConf::GetDBConn("qmain");
    ASSERT_FALSE(err);
    ASSERT_FALSE(dbtest::W(c).ExecSql("DELETE FROM qtest.t").second);
  }
  std::vector<std::pair<int, int>> Landed() {
    std::lock_guard lk(landedMu_);
    return landed_;
  }

  static std::string pw_;
  utils::BlockCounterPtr block_;
  std::mutex landedMu_;
  std::vector<std::pair<int, int>> landed_;
  std::atomic<int> done_{0};
};
std::string DBQueueTaskTest::pw_;

TEST_F(DBQueueTaskTest, IdleConnectionIsClosedAfterASecondAndReopened) {
  utils::ManualClock clock;
  auto q = NewDBQueueTask();
  q->ConfigClock(clock);
  q->ConfigWorkNum(1, 1);
  q->StartDBExecQueueService("qmain");

  q->PushDBExecQueue(Counting());
  ASSERT_TRUE(Eventually([&] { return done_.load() == 1; }));
  EXPECT_EQ(block_->UseCnt(), 1);

  // Half a second later the connection is still the worker's.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(500ms);
  q->db_exec_queue->Push(std::any(42));  // not an item: ignored
  q->PushDBExecQueue(nullptr);            // no callback: ignored
  q->PushDBExecQueue(Counting());
  ASSERT_TRUE(Eventually([&] { return done_.load() == 2; }));
  EXPECT_EQ(q->OpenedConnCnt(), 1);
  EXPECT_EQ(block_->UseCnt(), 1);

  // More than a second idle: closed and its slot freed.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(1100ms);
  ASSERT_TRUE(Eventually([&] { return block_->UseCnt() == 0; }));

  q->PushDBExecQueue(Counting());
  ASSERT_TRUE(Eventually([&] { return done_.load() == 3; }));
  EXPECT_EQ(q->OpenedConnCnt(), 2);
  EXPECT_EQ(block_->UseCnt(), 1);
  q->db_exec_queue->Stop();
  EXPECT_EQ(block_->UseCnt(), 0);  // no connection outlives its worker
}

TEST_F(DBQueueTaskTest, ThrowingCallbackReleasesConnectionAndSlot) {
  auto q = NewDBQueueTask();
  q->ConfigWorkNum(1, 1);
  q->StartDBExecQueueService("qmain");
  q->PushDBExecQueue([](dbutils::DBConn& c, dbutils::Writer&, Db_exec_rec&) -> utils::Error {
    EXPECT_TRUE(c.InTrans());  // the queue's transaction
    throw std::runtime_error("callback failed");
  });
  ASSERT_TRUE(Eventually([&] { return q->OpenedConnCnt() == 1 && block_->UseCnt() == 0; }));

  // The worker goes on; its next item gets a new connection.
  q->PushDBExecQueue(Counting());
  ASSERT_TRUE(Eventually([&] { return done_.load() == 1; }));
  EXPECT_EQ(q->OpenedConnCnt(), 2);
  EXPECT_EQ(q->db_exec_queue->WorkerNum(), 1);
}

TEST_F(DBQueueTaskTest, BacklogRunsOnSeveralConnectionsAndAFullQueueRefuses) {
  auto q = NewDBQueueTask();
  q->ConfigWorkNum(1, 2);
  q->ConfigMonitor(true);
  auto pop = q->PopMonitor;
  q->ConfigMonitor(true);
  EXPECT_EQ(q->PopMonitor, pop);
  q->StartDBExecQueueService("qmain");

  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> blocked{0};
  auto blocker = [&](dbutils::DBConn&, dbutils::Writer& w, Db_exec_rec&) {
    EXPECT_FALSE(w.ExecSql("DO 1").second);
    blocked.fetch_add(1);
    gate.wait();
    done_.fetch_add(1);
    return utils::Error();
  };
  q->PushDBExecQueue(blocker);
  ASSERT_TRUE(Eventually([&] { return blocked.load() == 1; }));
  q->PushDBExecQueue(blocker);
  q->PushDBExecQueue(blocker);  // more than one waits: a second worker
  ASSERT_TRUE(Eventually([&] { return blocked.load() == 2; }));
  EXPECT_EQ(block_->UseCnt(), 2);  // one connection per busy worker

  while (q->db_exec_queue->Count() < 8192) q->PushDBExecQueue(Counting());
  q->PushDBExecQueue(Counting());
  EXPECT_EQ(q->db_exec_queue->PushFailCnt(), 1);
  EXPECT_NE(q->String().find("\"push_fail_cnt\":1"), std::string::npos) << q->String();
  EXPECT_NE(q->String().find("\"push\":"), std::string::npos) << q->String();

  release.set_value();
  const int total = 3 + 8192 - 1;  // the blockers and the queued items
  ASSERT_TRUE(Eventually([&] { return done_.load() == total; }, std::chrono::seconds(60))) << done_.load();
  EXPECT_LE(q->OpenedConnCnt(), 2);
}

// While no connection reaches the server (the worker's own connection cut,
// then a server that refuses connections) the items stay queued: each
// check is counted, a warning tells once per minute of the queue's clock,
// and the worker checks again every kDbExecRetry. Once the server can be
// reached every item runs once.
TEST_F(DBQueueTaskTest, ItemsWaitWhileTheServerCannotBeReached) {
  auto f = testsupport::LoadDbFacts();
  ASSERT_TRUE(f.has_value());
  testsupport::CutProxy proxy(f->port);
  ASSERT_NE(proxy.Port(), 0);
  const std::string creds = f->user + ":" + f->password;
  PrjConf::ConfigDatasourceAll("qproxy", creds + "@tcp(" + f->host + ":" + std::to_string(proxy.Port()) + ")/",
                               "mysql", "mysql", "", "");
  // Nothing listens on port 1.
  PrjConf::ConfigDatasourceAll("qaway", creds + "@tcp(127.0.0.1:1)/", "mysql", "mysql", "", "");

  testsupport::LogCapture log;
  utils::ManualClock clock;
  std::mutex mu;
  std::string target = "qproxy";
  auto q = NewDBQueueTask();
  q->ConfigClock(clock);
  q->ConfigWorkNum(1, 1);
  q->ConfigOpener([&](const std::string&) {
    std::lock_guard lk(mu);
    return PrjConf::GetDBConn(target);
  });
  auto aim = [&](const char* id) {
    std::lock_guard lk(mu);
    target = id;
  };
  q->StartDBExecQueueService("qmain");
  q->PushDBExecQueue(Counting());
  ASSERT_TRUE(Eventually([&] { return done_.load() == 1; }));

  // The server goes: the worker's connection is cut, a new one refused.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  aim("qaway");
  proxy.CutAll();
  for (int i = 0; i < 3; ++i) q->PushDBExecQueue(Counting());
  ASSERT_TRUE(Eventually([&] { return q->UnreachableCnt() == 1 && clock.Sleepers() == 1; }));
  clock.Advance(900ms);
  EXPECT_FALSE(Eventually([&] { return q->UnreachableCnt() > 1; }, 200ms));
  clock.Advance(100ms);
  ASSERT_TRUE(Eventually([&] { return q->UnreachableCnt() == 2 && clock.Sleepers() == 1; }));
  EXPECT_EQ(q->db_exec_queue->Count(), 3);
  EXPECT_EQ(log.TypedLines().size(), 1u);
  clock.Advance(61s);
  ASSERT_TRUE(Eventually([&] { return q->UnreachableCnt() == 3 && clock.Sleepers() == 1; }));
  EXPECT_EQ(done_.load(), 1);

  // Back: each item runs once.
  aim("qmain");
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return done_.load() == 4; }));
  q->db_exec_queue->Stop();
  EXPECT_EQ(done_.load(), 4);
  EXPECT_EQ(q->db_exec_queue->Count(), 0);
  EXPECT_EQ(q->UnreachableCnt(), 3);

  const auto lines = log.TypedLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(0, 4), "SQL|");
  EXPECT_NE(lines[0].find("DBQueueTask[qmain]: no connection to the server (1 check(s) failed)"), std::string::npos)
      << lines[0];
  // The failure in between is counted in the next warning.
  EXPECT_NE(lines[1].find("(2 check(s) failed), 3 item(s) waiting, 0 refused in all: "), std::string::npos)
      << lines[1];
  for (const auto& l : lines) {
    if (!pw_.empty()) {
      EXPECT_EQ(l.find(pw_), std::string::npos) << l;
    }
  }
}

// Upserts of one row queued while the server cannot be reached, then taken
// by eight workers at once: they land in push order and the row ends at
// the last one; a callback of another key runs meanwhile.
TEST_F(DBQueueTaskTest, CallbacksOfOneRowLandInPushOrderAfterAnOutage) {
  auto f = testsupport::LoadDbFacts();
  ASSERT_TRUE(f.has_value());
  PrjConf::ConfigDatasourceAll("qaway", f->user + ":" + f->password + "@tcp(127.0.0.1:1)/", "mysql", "mysql", "", "");
  constexpr int kReports = 400;
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    ClearRows();
    {
      std::lock_guard lk(landedMu_);
      landed_.clear();
    }
    utils::ManualClock clock;
    std::atomic<bool> away{true};
    auto q = NewDBQueueTask();
    q->ConfigClock(clock);
    q->ConfigWorkNum(1, 8);
    q->ConfigOpener([&](const std::string&) { return PrjConf::GetDBConn(away.load() ? "qaway" : "qmain"); });
    q->StartDBExecQueueService("qmain");
    for (int i = 1; i <= kReports; ++i) {
      q->PushDBExecQueue(Upsert(1, i), "t|1", DBExecRerun::kWhenCut);
      if (i % 100 == 0) q->PushDBExecQueue(Upsert(2, i), "t|2", DBExecRerun::kWhenCut);
    }
    ASSERT_TRUE(Eventually([&] { return q->db_exec_queue->WorkerNum() == 8 && clock.Sleepers() == 8; }))
        << q->db_exec_queue->WorkerNum();
    away = false;
    clock.Advance(kDbExecRetry.ToChrono());
    ASSERT_TRUE(Eventually([&] { return q->Waiting() == 0 && Landed().size() == kReports + 4u; }, 60s))
        << q->String() << " " << Landed().size();
    q->db_exec_queue->Stop();
    int last = 0;
    for (const auto& [k, v] : Landed()) {
      if (k != 1) continue;
      ASSERT_EQ(v, last + 1) << "out of order";
      last = v;
    }
    EXPECT_EQ(Rows(), "1=400 2=400 ");
    EXPECT_EQ(q->CutRerunCnt() + q->CutFailCnt(), 0);
  }
}

// While a callback of one row runs, later ones of that row wait (counted
// as waiting); other rows and callbacks without a key go on.
TEST_F(DBQueueTaskTest, ABusyRowHoldsBackOnlyItsOwnCallbacks) {
  ClearRows();
  auto q = NewDBQueueTask();
  q->ConfigWorkNum(1, 4);
  q->StartDBExecQueueService("qmain");
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> holding{false};
  q->PushDBExecQueue(
      [&](dbutils::DBConn& c, dbutils::Writer& w, Db_exec_rec& rec) {
        holding = true;
        gate.wait();
        return Upsert(1, 1)(c, w, rec);
      },
      "t|1", DBExecRerun::kNever);
  ASSERT_TRUE(Eventually([&] { return holding.load(); }));
  for (int i = 2; i <= 5; ++i) q->PushDBExecQueue(Upsert(1, i), "t|1", DBExecRerun::kNever);
  q->PushDBExecQueue(Upsert(2, 1), "t|2", DBExecRerun::kNever);
  q->PushDBExecQueue(Counting());
  ASSERT_TRUE(Eventually([&] { return done_.load() == 1 && Landed().size() == 1u; }));
  EXPECT_EQ(Landed()[0], std::make_pair(2, 1));
  EXPECT_EQ(q->Waiting(), 4);
  EXPECT_NE(q->String().find("\"remain\":4,"), std::string::npos) << q->String();

  release.set_value();
  ASSERT_TRUE(Eventually([&] { return Landed().size() == 6u; }));
  EXPECT_EQ(Rows(), "1=5 2=1 ");
  EXPECT_EQ(q->Waiting(), 0);
  q->db_exec_queue->Stop();
}

// A callback whose connection is cut while it runs: cut before its COMMIT
// it did not land, and runs again once its old session is gone, whether
// safe to repeat or not; cut at its COMMIT (the server committed, the
// answer lost) only one safe to repeat runs again, any other is lost,
// counted and logged. Each row still ends at its last report, and none of
// the others is lost or run twice.
TEST_F(DBQueueTaskTest, ACallbackCutWhileItRunsRunsAgainUnlessItMayHaveLanded) {
  auto f = testsupport::LoadDbFacts();
  ASSERT_TRUE(f.has_value());
  testsupport::CutProxy proxy(f->port);
  ASSERT_NE(proxy.Port(), 0);
  PrjConf::ConfigDatasourceAll(
      "qcut", f->user + ":" + f->password + "@tcp(" + f->host + ":" + std::to_string(proxy.Port()) + ")/", "mysql",
      "mysql", "", "");
  using Cut = testsupport::CutProxy::Cut;
  struct Case {
    DBExecRerun rerun;
    Cut cut;
    const char* pattern;
    bool lost;
    DBExecTx tx = DBExecTx::kTransaction;
  };
  // A one-write callback runs in autocommit: cut, its statement may have
  // landed, and it runs again once its session is gone. One not safe to run
  // twice keeps its transaction.
  for (const Case& c : {Case{DBExecRerun::kWhenCut, Cut::kAfterAnswer, "VALUES (2, 5)", false},
                        Case{DBExecRerun::kWhenCut, Cut::kBefore, "VALUES (2, 5)", false},
                        Case{DBExecRerun::kNever, Cut::kBefore, "VALUES (2, 5)", false},
                        Case{DBExecRerun::kNever, Cut::kAfterAnswer, "VALUES (2, 5)", false},
                        Case{DBExecRerun::kWhenCut, Cut::kAfterAnswer, "COMMIT", false},
                        Case{DBExecRerun::kNever, Cut::kAfterAnswer, "COMMIT", true},
                        Case{DBExecRerun::kWhenCut, Cut::kAfterAnswer, "VALUES (2, 5)", false, DBExecTx::kOneWrite},
                        Case{DBExecRerun::kWhenCut, Cut::kBefore, "VALUES (2, 5)", false, DBExecTx::kOneWrite},
                        Case{DBExecRerun::kNever, Cut::kAfterAnswer, "VALUES (2, 5)", false, DBExecTx::kOneWrite}}) {
    SCOPED_TRACE(std::string(c.rerun == DBExecRerun::kWhenCut ? "repeatable " : "not repeatable ") + c.pattern +
                 (c.tx == DBExecTx::kOneWrite ? " one write" : ""));
    ClearRows();
    {
      std::lock_guard lk(landedMu_);
      landed_.clear();
    }
    testsupport::LogCapture log;
    auto q = NewDBQueueTask();
    q->ConfigWorkNum(1, 4);
    q->StartDBExecQueueService("qcut");
    const int cutsBefore = proxy.Cuts();
    proxy.Arm(c.cut, c.pattern);
    for (int v = 1; v <= 10; ++v) {
      for (int k = 1; k <= 3; ++k) q->PushDBExecQueue(Upsert(k, v), "t|" + std::to_string(k), c.rerun, c.tx);
    }
    // A statement cut before it ran or before its answer came back is not
    // listed: each value is listed once, but one run again after its
    // COMMIT was cut (the same value twice, one after the other).
    const bool atCommit = std::string(c.pattern) == "COMMIT";
    const size_t runs = atCommit && !c.lost ? 31u : 30u;
    ASSERT_TRUE(Eventually([&] { return q->Waiting() == 0 && Landed().size() == runs; }, 30s))
        << q->String() << " " << Landed().size();
    q->db_exec_queue->Stop();
    EXPECT_EQ(proxy.Cuts() - cutsBefore, 1);
    EXPECT_EQ(Rows(), "1=10 2=10 3=10 ");
    std::vector<int> last(4, 0);
    int twice = 0;
    for (const auto& [k, v] : Landed()) {
      if (last[k] == v) {
        twice++;
        continue;
      }
      EXPECT_EQ(last[k], v - 1) << k << "=" << v;
      last[k] = v;
    }
    EXPECT_EQ(twice, static_cast<int>(runs - 30));
    EXPECT_EQ(q->CutRerunCnt(), c.lost ? 0 : 1);
    EXPECT_EQ(q->CutFailCnt(), c.lost ? 1 : 0);
    const bool counted = q->String().find("\"cut_fail_cnt\":1") != std::string::npos;
    EXPECT_EQ(counted, c.lost) << q->String();
    const auto lines = log.TypedLines();
    const bool logged = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("SQL|") == 0 &&
             l.find("DBQueueTask[qcut]: a callback was cut by a lost connection and is lost (1 in all): cut at its "
                    "COMMIT and not safe to run twice; it may have landed") != std::string::npos;
    });
    EXPECT_EQ(logged, c.lost);
  }
}

// A full queue: other pushes are refused, the first logged at once and the
// rest held back until FlushWarnings writes their count; a newest-state push
// replaces its row's callback that has not begun to run, so the newest state
// is never refused. One that runs is never replaced: the newer one runs
// after it.
TEST_F(DBQueueTaskTest, AFullQueueRefusesOthersButNeverARowsNewestState) {
  ClearRows();
  testsupport::LogCapture log;
  utils::ManualClock clock;  // no timer: held-back counts wait for a flush
  auto q = NewDBQueueTask();
  q->ConfigClock(clock);
  q->ConfigWorkNum(1, 1);
  q->db_exec_queue->ConfigMaxQueueSize(4);
  q->StartDBExecQueueService("qmain");
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> holding{false};
  ASSERT_TRUE(q->PushLatestDBExecQueue(
      [&](dbutils::DBConn& c, dbutils::Writer& w, Db_exec_rec& rec) {
        holding = true;
        gate.wait();
        return Upsert(1, 1)(c, w, rec);
      },
      "t|1", DBExecRerun::kWhenCut, DBExecTx::kOneWrite));
  ASSERT_TRUE(Eventually([&] { return holding.load(); }));
  // Rows 1 and 2 take two places, two callbacks without a key the rest.
  for (int v = 2; v <= 500; ++v) {
    ASSERT_TRUE(q->PushLatestDBExecQueue(Upsert(1, v), "t|1", DBExecRerun::kWhenCut, DBExecTx::kOneWrite));
    ASSERT_TRUE(q->PushLatestDBExecQueue(Upsert(2, v), "t|2", DBExecRerun::kWhenCut));
    if (v == 2) {
      q->PushDBExecQueue(Counting());
      q->PushDBExecQueue(Counting());
    }
  }
  for (int i = 0; i < 10; ++i) q->PushDBExecQueue(Counting());
  q->PushDBExecQueue(Upsert(3, 1), "t|3", DBExecRerun::kWhenCut);
  EXPECT_FALSE(q->PushLatestDBExecQueue(Upsert(4, 1), "t|4", DBExecRerun::kWhenCut));
  EXPECT_EQ(q->PushFailCnt(), 12);
  EXPECT_EQ(q->ReplacedCnt(), 2 * 498);
  EXPECT_NE(q->String().find("\"replaced_cnt\":996"), std::string::npos) << q->String();
  auto refusalLines = [&] {
    std::vector<std::string> out;
    for (const auto& l : log.TypedLines()) {
      if (l.find("the queue is full") != std::string::npos) out.push_back(l);
    }
    return out;
  };
  ASSERT_EQ(refusalLines().size(), 1u);
  EXPECT_NE(refusalLines()[0].find("SQL|"), std::string::npos);
  EXPECT_NE(refusalLines()[0].find("DBQueueTask[qmain]: the queue is full: 1 callback(s) refused and lost (1 in all)"),
            std::string::npos)
      << refusalLines()[0];
  EXPECT_EQ(q->FlushWarnings(), 11);
  EXPECT_EQ(q->FlushWarnings(), 0);
  ASSERT_EQ(refusalLines().size(), 2u);
  EXPECT_NE(refusalLines()[1].find("11 callback(s) refused and lost (12 in all)"), std::string::npos)
      << refusalLines()[1];

  release.set_value();
  ASSERT_TRUE(Eventually([&] { return q->Waiting() == 0 && q->Running() == 0 && done_.load() == 2; }));
  EXPECT_EQ(Rows(), "1=500 2=500 ");
  // The one that ran first, then only the newest.
  std::vector<int> ones;
  for (const auto& [k, v] : Landed()) {
    if (k == 1) ones.push_back(v);
  }
  EXPECT_EQ(ones, (std::vector<int>{1, 500}));
  EXPECT_EQ(q->Stop(std::chrono::steady_clock::now() + testsupport::Scaled(5s)), 0);
}

// The server read-only for a while under a flood of newest-state pushes,
// many more than the queue holds: none is refused, and every row ends at
// its newest state once writes are taken again.
TEST_F(DBQueueTaskTest, NewestStatesOutlastAReadOnlySpellWithoutRefusals) {
  ClearRows();
  auto f = testsupport::LoadDbFacts();
  ASSERT_TRUE(f.has_value());
  auto [root, rerr] = PrjConf::GetDBConn("qmain");
  ASSERT_FALSE(rerr) << rerr.Text();
  // An account without SUPER, which read_only holds back.
  for (const char* sql : {"CREATE USER IF NOT EXISTS 'tq_plain'@'127.0.0.1' IDENTIFIED BY 'plainpw'",
                          "GRANT SELECT, INSERT, UPDATE, DELETE ON qtest.* TO 'tq_plain'@'127.0.0.1'"}) {
    ASSERT_FALSE(dbtest::W(root).ExecSql(sql).second) << sql;
  }
  struct Restore {
    dbutils::DBConn& root;
    ~Restore() { (void)dbtest::W(root).ExecSql("SET GLOBAL read_only = 0"); }
  } restore{*root};
  PrjConf::ConfigDatasourceAll("qplain", "tq_plain:plainpw@tcp(127.0.0.1:" + std::to_string(f->port) + ")/", "mysql",
                               "mysql", "", "");
  auto q = NewDBQueueTask();
  q->ConfigWorkNum(1, 4);
  q->db_exec_queue->ConfigMaxQueueSize(64);
  q->StartDBExecQueueService("qplain");
  // Other suites of the shared server may hold tables a while: wait for
  // them, as an administrator's session would.
  ASSERT_FALSE(dbtest::W(root).ExecSql("SET SESSION lock_wait_timeout = 600").second);
  ASSERT_FALSE(dbtest::W(root).ExecSql("SET GLOBAL read_only = 1").second);
  constexpr int kRows = 20, kReports = 100;
  for (int v = 1; v <= kReports; ++v) {
    for (int k = 1; k <= kRows; ++k) {
      ASSERT_TRUE(q->PushLatestDBExecQueue(Upsert(k, v), "t|" + std::to_string(k), DBExecRerun::kWhenCut,
                                           DBExecTx::kOneWrite));
    }
    if (v == 1) {
      ASSERT_TRUE(Eventually([&] { return q->RefusedCnt() > 0; }));
    }
  }
  ASSERT_FALSE(dbtest::W(root).ExecSql("SET GLOBAL read_only = 0").second);
  ASSERT_TRUE(Eventually([&] { return q->Waiting() == 0 && q->Running() == 0; }, 60s)) << q->String();
  EXPECT_EQ(q->PushFailCnt(), 0);
  std::string want;
  for (int k = 1; k <= kRows; ++k) want += std::to_string(k) + "=" + std::to_string(kReports) + " ";
  EXPECT_EQ(Rows(), want);
  EXPECT_EQ(q->Stop(std::chrono::steady_clock::now() + testsupport::Scaled(5s)), 0);
}

// A row held for ever by another session: the stop gives its callbacks up
// at the bound (counted as owed) and never waits past it; other rows land.
TEST_F(DBQueueTaskTest, AStopEndsAtItsBoundWhileARowIsHeldForEver) {
  ClearRows();
  auto [holder, herr] = PrjConf::GetDBConn("qmain");
  ASSERT_FALSE(herr) << herr.Text();
  ASSERT_FALSE(dbtest::W(holder).ExecSql("INSERT INTO qtest.t (k, v) VALUES (1, 0)").second);
  ASSERT_FALSE(dbtest::W(holder).BeginTrans());
  ASSERT_FALSE(dbtest::W(holder).ExecSql("SELECT v FROM qtest.t WHERE k=1 FOR UPDATE").second);

  auto q = NewDBQueueTask();
  q->ConfigWorkNum(1, 4);
  q->StartDBExecQueueService("qmain");
  q->PushDBExecQueue(Upsert(1, 1), "t|1", DBExecRerun::kWhenCut);
  q->PushLatestDBExecQueue(Upsert(1, 2), "t|1", DBExecRerun::kWhenCut, DBExecTx::kOneWrite);
  q->PushDBExecQueue(Upsert(2, 1), "t|2", DBExecRerun::kWhenCut);
  ASSERT_TRUE(Eventually([&] { return q->HeldCnt() >= 1; }, 30s));
  const auto start = std::chrono::steady_clock::now();
  const int64_t owed = q->Stop(start + 2s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(owed, 2) << q->String();
  // The bound, the last try's short lock wait and the stop's last-try grace.
  EXPECT_LT(took, 2s + std::chrono::seconds(kDbExecHeldWait) + utils::kStopLastTryFor + testsupport::Scaled(1s));
  EXPECT_EQ(Landed(), (std::vector<std::pair<int, int>>{{2, 1}}));
  // A push after the stop is refused, counted apart from a full queue's.
  q->PushDBExecQueue(Upsert(3, 1), "t|3", DBExecRerun::kWhenCut);
  EXPECT_EQ(q->StoppedRefusals(), 1);
  EXPECT_EQ(q->PushFailCnt(), 0);
  (void)dbtest::W(holder).RollBack();
  const auto destroyed = std::chrono::steady_clock::now();
  q.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - destroyed, testsupport::Scaled(1s));
}

}  // namespace
}  // namespace PrjDBUtils
