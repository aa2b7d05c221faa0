// The SQL-text pass under faults, on a MariaDB server of its own (64 KiB
// max_allowed_packet, 1 s lock waits that end the transaction) behind a
// cutting proxy: two losses in a row, a lock wait on a mark, texts over the
// packet limit, a text that breaks every connection, keys a staged join
// would change, a unit put back, and the order of state rows under several
// workers and deadlocks. Each case counts the rows exactly and drains the
// queue.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "cut_proxy.h"
#include "datasource.h"
#include "db_facts.h"
#include "dbconn.h"
#include "dbrows.h"
#include "eventually.h"
#include "log_capture.h"
#include "schema_fixture.h"
#include "sql_queues.h"
#include "temp_dir.h"

using namespace tollgate;
using testsupport::CutProxy;
using testsupport::SchemaDbs;
using Cut = CutProxy::Cut;

namespace {

class SqlTextFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    const std::string cmd = "TAVO_MARIADBD_EXTRA='--max-allowed-packet=65536 --innodb-lock-wait-timeout=1 "
                            "--innodb-rollback-on-timeout=1' bash " TAVO_MARIADB_SH " start " +
                            dir_->path() + " >" + dir_->File("start.log") + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "own server did not start";
    ::setenv("TAVO_DB_FACTS", dir_->File("facts.env").c_str(), 1);
    auto [dbs, err] = SchemaDbs::Build("dbqueue_faults");
    ASSERT_FALSE(err) << err.Text();
    dbs_ = new SchemaDbs(dbs);
    proxy_ = new CutProxy(dbs_->Facts().port);
    ASSERT_NE(proxy_->Port(), 0);
    testsupport::DbFacts facts = dbs_->Facts();
    facts.port = proxy_->Port();
    PrjConf::ConfigDatasourceAll("qcut", testsupport::ConnString(facts, dbs_->MainDb()), "mysql", "mysql", "", "");
    auto c = dbs_->OpenMain();
    for (const char* sql : {"CREATE TABLE hist (id BIGINT AUTO_INCREMENT PRIMARY KEY, k VARCHAR(32), n INT, pad TEXT)",
                            "CREATE TABLE state (fid VARCHAR(64) PRIMARY KEY, n INT)",
                            "CREATE TABLE kint (id INT PRIMARY KEY, v INT)",
                            "CREATE TABLE kstr (fid VARCHAR(8) PRIMARY KEY, v INT)"})
      ASSERT_FALSE(c->Exec(sql).second) << sql;
  }
  static void TearDownTestSuite() {
    PrjConf::RemoveDatasource("qcut");
    delete proxy_;
    proxy_ = nullptr;
    delete dbs_;
    dbs_ = nullptr;
    if (dir_) (void)std::system(("bash " TAVO_MARIADB_SH " stop " + dir_->path() + " >/dev/null 2>&1").c_str());
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(dbs_, nullptr);
    proxy_->Disarm();
    auto c = dbs_->OpenMain();
    for (const char* sql : {"DELETE FROM hist", "DELETE FROM state", "DELETE FROM sqltext_pass_mark"})
      ASSERT_FALSE(c->Exec(sql).second);
    queue_ = utils::NewQueueTaskFunc<SqlTexts>();
    queue_->ConfigGrowWorkerIfTaskNum(0).ConfigMaxQueueSize(kDbQueueBound);
  }
  void TearDown() override {
    if (queue_) queue_->Stop();
  }

  int Pass() { return SqlTextPass(*queue_, "qcut", clock_, utils::Duration()); }
  // Passes until the queue is empty, at most max.
  int Drain(int max) {
    int passes = 0;
    while (queue_->Count() > 0 && passes < max) {
      Pass();
      passes++;
    }
    return passes;
  }
  std::string First(const std::string& sql) {
    auto c = dbs_->OpenMain();
    return dbutils::GetFirstValAsStr(*c, "<none>", sql);
  }
  int64_t Count(const std::string& where) {
    return std::atoll(First("SELECT COUNT(*) FROM hist WHERE " + where).c_str());
  }
  void PushHist(const std::string& k, int n) {
    ASSERT_FALSE(queue_->Push({"INSERT INTO hist (k, n) VALUES ('" + k + "', " + std::to_string(n) + ")"}));
  }
  static std::vector<std::string> Lines(const testsupport::LogCapture& log, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& line : log.TypedLines())
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }

  static testsupport::TempDir* dir_;
  static SchemaDbs* dbs_;
  static CutProxy* proxy_;
  utils::ManualClock clock_;
  std::shared_ptr<SqlTextQueue> queue_;
};

testsupport::TempDir* SqlTextFaults::dir_ = nullptr;
SchemaDbs* SqlTextFaults::dbs_ = nullptr;
CutProxy* SqlTextFaults::proxy_ = nullptr;

const std::string kCommit = "\x03" "COMMIT";
const std::string kStart = "\x03" "START TRANSACTION";
const std::string kMark = "INSERT INTO sqltext_pass_mark";

}  // namespace

// A transaction is written once whatever the second loss: the texts keep
// their mark until a pass found it or committed them under it.
TEST_F(SqlTextFaults, TwoLossesInARowWriteEachRowOnce) {
  struct Case {
    const char* name;
    Cut first;
    std::string firstAt;
    Cut second;
    std::string secondAt;
    int64_t landed;  // texts the last pass found committed
  };
  const Case cases[] = {
      {"COMMIT answer lost, then cut at START TRANSACTION", Cut::kAfterAnswer, kCommit, Cut::kBefore, kStart, 3},
      {"COMMIT answer lost, then cut at the mark insert", Cut::kAfterAnswer, kCommit, Cut::kBefore, kMark, 3},
      {"COMMIT answer lost, then cut after the mark insert", Cut::kAfterAnswer, kCommit, Cut::kAfterAnswer, kMark, 3},
      {"COMMIT never sent, then cut at the mark insert", Cut::kBefore, kCommit, Cut::kBefore, kMark, 0},
      {"COMMIT never sent, then the rerun's COMMIT answer lost", Cut::kBefore, kCommit, Cut::kAfterAnswer, kCommit, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(dbs_->OpenMain()->Exec("DELETE FROM hist").second);
    for (int i = 1; i <= 3; i++) PushHist("df", i);
    const auto before = SqlTextPassCounters();
    proxy_->Arm(c.first, c.firstAt);
    Pass();
    proxy_->Arm(c.second, c.secondAt);
    Pass();
    EXPECT_EQ(queue_->Count(), 1);
    proxy_->Disarm();
    EXPECT_LE(Drain(3), 2);
    EXPECT_EQ(queue_->Count(), 0);
    EXPECT_EQ(Count("k='df'"), 3);
    EXPECT_EQ(First("SELECT GROUP_CONCAT(n ORDER BY n) FROM hist"), "1,2,3");
    EXPECT_EQ(SqlTextPassCounters().landed - before.landed, c.landed);
    EXPECT_EQ(First("SELECT COUNT(*) FROM sqltext_pass_mark"), "0");
  }
}

// The first transaction still holds its mark row (its COMMIT is on its way):
// the re-check waits, runs nothing, and finds the mark once it committed.
TEST_F(SqlTextFaults, LockWaitOnTheMarkPutsTheTextsBackUnrun) {
  for (int i = 1; i <= 3; i++) PushHist("lw", i);
  proxy_->Arm(Cut::kHold, kCommit);
  Pass();
  EXPECT_EQ(queue_->Count(), 1);
  const auto before = SqlTextPassCounters();
  Pass();  // waits a second for the row, then puts the texts back
  EXPECT_EQ(queue_->Count(), 1);
  EXPECT_EQ(Count("k='lw'"), 0);
  proxy_->Release();  // the first transaction commits now
  ASSERT_TRUE(testsupport::Eventually([&] { return Count("k='lw'") == 3; }));
  EXPECT_EQ(Drain(3), 1);
  EXPECT_EQ(queue_->Count(), 0);
  EXPECT_EQ(Count("k='lw'"), 3);
  EXPECT_EQ(SqlTextPassCounters().landed - before.landed, 3);
}

// A failing statement that ends the transaction on the server (a lock wait
// timeout here, as a full lock table would) loses the earlier texts of that
// transaction unless they go back: they do, and land once.
TEST_F(SqlTextFaults, TransactionEndedByTheServerIsPutBack) {
  auto holder = dbs_->OpenMain();
  ASSERT_FALSE(holder->Exec("INSERT INTO state (fid, n) VALUES ('lk', 0)").second);
  ASSERT_FALSE(holder->BeginTrans());
  ASSERT_FALSE(holder->Exec("SELECT * FROM state WHERE fid='lk' FOR UPDATE").second);
  PushHist("te", 1);
  PushHist("te", 2);
  ASSERT_FALSE(queue_->Push({"UPDATE state SET n=1 WHERE fid='lk'"}));
  PushHist("te", 3);
  Pass();
  EXPECT_EQ(Count("k='te'"), 0);
  EXPECT_EQ(queue_->Count(), 1);
  ASSERT_FALSE(holder->Commit());
  EXPECT_EQ(Drain(3), 1);
  EXPECT_EQ(Count("k='te'"), 3);
  EXPECT_EQ(First("SELECT n FROM state WHERE fid='lk'"), "1");
}

TEST_F(SqlTextFaults, TextsOverThePacketLimitNeitherStopNorSlowTheQueue) {
  testsupport::LogCapture log;
  // One text the server cannot take among good ones: dropped unsent.
  const auto before = SqlTextPassCounters();
  const std::string big = "INSERT INTO hist (k, n, pad) VALUES ('big', 0, '" + std::string(100000, 'x') + "')";
  for (int i = 0; i < 20; i++) {
    if (i == 7) {
      ASSERT_FALSE(queue_->Push({big}));
    }
    PushHist("ok", i);
  }
  EXPECT_EQ(Pass(), 21);
  EXPECT_EQ(queue_->Count(), 0);
  EXPECT_EQ(Count("k='ok'"), 20);
  EXPECT_EQ(Count("k='big'"), 0);
  EXPECT_EQ(SqlTextPassCounters().dropped - before.dropped, 1);
  EXPECT_NE(queue_->String().find(R"("push_fail_cnt":1)"), std::string::npos) << queue_->String();
  const auto dropped = Lines(log, "SQL|WARN|SQL队列[qcut]丢弃一条SQL(" + std::to_string(big.size()) + "字节)");
  ASSERT_EQ(dropped.size(), 1u) << log.All();
  EXPECT_EQ(dropped[0].find("xxxx"), std::string::npos) << "the text is masked";

  // Many small texts: merged statements stay under the limit.
  const auto mid = SqlTextPassCounters();
  const std::string pad(250, 'p');
  for (int i = 0; i < 1000; i++)
    ASSERT_FALSE(queue_->Push({"INSERT INTO hist (k, n, pad) VALUES ('sm', " + std::to_string(i) + ", '" + pad + "')"}));
  EXPECT_EQ(Pass(), 1000);
  EXPECT_EQ(queue_->Count(), 0);
  EXPECT_EQ(Count("k='sm'"), 1000);
  const auto after = SqlTextPassCounters();
  EXPECT_EQ(after.putBack - mid.putBack, 0);
  EXPECT_EQ(after.commits - mid.commits, 1);
  EXPECT_GE(after.statements - mid.statements, 5);
}

// A text that breaks every connection it is sent on: after a few losses the
// texts run one by one, and that one is dropped once it broke the
// connection on its own twice; everything else lands once.
TEST_F(SqlTextFaults, TextThatBreaksTheConnectionIsDroppedAndTheRestLands) {
  testsupport::LogCapture log;
  const auto before = SqlTextPassCounters();
  for (int i = 0; i < 10; i++) {
    if (i == 5) {
      ASSERT_FALSE(queue_->Push({"INSERT INTO hist (k, n, pad) VALUES ('pz', 5, 'poison')"}));
      continue;
    }
    PushHist("pz", i);
  }
  proxy_->Arm(Cut::kBefore, "poison", true);
  const int passes = Drain(12);
  EXPECT_EQ(queue_->Count(), 0) << passes << " passes";
  EXPECT_EQ(First("SELECT GROUP_CONCAT(n ORDER BY n) FROM hist WHERE k='pz'"), "0,1,2,3,4,6,7,8,9");
  EXPECT_EQ(SqlTextPassCounters().dropped - before.dropped, 1);
  EXPECT_EQ(Lines(log, "SQL|WARN|SQL队列[qcut]丢弃一条SQL(").size(), 1u) << log.All();
  proxy_->Disarm();
}

// A staged join compares keys as the texts' WHERE does, or the texts run as
// they are: no other row is written.
TEST_F(SqlTextFaults, KeysTheColumnWouldChangeWriteOnlyTheirOwnRow) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::string check;
    std::string want;
  };
  const Case cases[] = {
      {"an INT key written '5.7'",
       {"UPDATE kint SET v=1 WHERE id='5'", "UPDATE kint SET v=2 WHERE id='5.7'"},
       "SELECT GROUP_CONCAT(id, ':', v ORDER BY id) FROM kint",
       "5:1,6:0"},
      {"a key longer than its column under sql_mode=''",
       {"SET SESSION sql_mode=''", "UPDATE kstr SET v=1 WHERE fid='k1'", "UPDATE kstr SET v=2 WHERE fid='abcdefghX'"},
       "SELECT GROUP_CONCAT(fid, ':', v ORDER BY fid) FROM kstr",
       "abcdefgh:0,k1:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = dbs_->OpenMain();
    for (const char* sql : {"DELETE FROM kint", "DELETE FROM kstr", "INSERT INTO kint VALUES (5, 0), (6, 0)",
                            "INSERT INTO kstr VALUES ('k1', 0), ('abcdefgh', 0)"})
      ASSERT_FALSE(db->Exec(sql).second);
    for (const auto& t : c.texts) ASSERT_FALSE(queue_->Push({t}));
    Pass();
    EXPECT_EQ(queue_->Count(), 0);
    EXPECT_EQ(First(c.check), c.want);
  }
}

// A unit put back after a loss still lands whole or not at all.
TEST_F(SqlTextFaults, UnitPutBackStaysAllOrNothing) {
  ASSERT_FALSE(dbs_->OpenMain()->Exec("INSERT INTO state (fid, n) VALUES ('dup', 0)").second);
  ASSERT_FALSE(PushSqlTextUnit(*queue_, {"INSERT INTO hist (k, n) VALUES ('unit', 1)",
                                         "INSERT INTO state (fid, n) VALUES ('dup', 1)"}));
  ASSERT_FALSE(PushSqlTextUnit(*queue_, {"INSERT INTO hist (k, n) VALUES ('unit', 2)",
                                         "INSERT INTO state (fid, n) VALUES ('new', 2)"}));
  PushHist("plain", 3);
  proxy_->Arm(Cut::kBefore, kStart);
  Pass();
  EXPECT_EQ(queue_->Count(), 1);
  proxy_->Disarm();
  EXPECT_EQ(Drain(3), 1);
  EXPECT_EQ(First("SELECT GROUP_CONCAT(k, n ORDER BY n) FROM hist"), "unit2,plain3");
  EXPECT_EQ(First("SELECT GROUP_CONCAT(fid, n ORDER BY fid) FROM state"), "dup0,new2");
}

// Several workers, deadlocks with another writer: each station's state row
// ends at its last report, and every history row lands once.
TEST_F(SqlTextFaults, StateRowsEndAtTheLastReportUnderWorkersAndDeadlocks) {
  constexpr int kStations = 300, kReports = 40;
  auto served = utils::NewQueueTaskFunc<SqlTexts>();
  StartSqlTextQueue(*served, "qcut", utils::SystemClock::Instance(), 50 * utils::Millisecond, 200000);
  const int64_t deadlocksBefore =
      std::atoll(First("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME='INNODB_DEADLOCKS'").c_str());
  std::atomic<bool> done{false};
  // Locks state rows in the opposite order to the passes' rows.
  std::thread other([&] {
    auto c = dbs_->OpenMain();
    std::mt19937 rng(7);
    while (!done) {
      if (c->BeginTrans()) continue;
      const int top = static_cast<int>(rng() % kStations);
      for (int s = top; s > top - 6 && s >= 0; s--)
        if (c->Exec("UPDATE state SET n=n WHERE fid='s" + std::to_string(s) + "'").second) break;
      (void)c->Commit();
    }
  });
  int maxWorkers = 0;
  for (int r = 0; r < kReports; r++) {
    for (int s = 0; s < kStations; s++) {
      const std::string fid = "s" + std::to_string(s), n = std::to_string(r);
      ASSERT_FALSE(served->Push({"INSERT INTO state (fid, n) VALUES ('" + fid + "', " + n + ") ON DUPLICATE KEY UPDATE n=VALUES(n)"}));
      ASSERT_FALSE(served->Push({"INSERT INTO hist (k, n) VALUES ('" + fid + "', " + n + ")"}));
    }
    maxWorkers = std::max(maxWorkers, served->WorkerNum());
  }
  const bool drained = testsupport::Eventually([&] { return served->Count() == 0 && Count("k LIKE 's%'") >= kStations * kReports; },
                                               std::chrono::seconds(120));
  done = true;
  other.join();
  served->Stop();
  ASSERT_TRUE(drained) << served->String();
  EXPECT_GE(maxWorkers, 4);
  EXPECT_EQ(Count("k LIKE 's%'"), kStations * kReports);
  EXPECT_EQ(First("SELECT COUNT(*) FROM state WHERE fid LIKE 's%'"), std::to_string(kStations));
  EXPECT_EQ(First("SELECT COUNT(*) FROM state WHERE fid LIKE 's%' AND n <> " + std::to_string(kReports - 1)), "0");
  const int64_t deadlocks =
      std::atoll(First("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME='INNODB_DEADLOCKS'").c_str()) -
      deadlocksBefore;
  std::printf("deadlocks during the run: %lld\n", static_cast<long long>(deadlocks));
}

// Marks left behind (a failed delete, an ended process) go once they are a
// day old: at a queue's first pass, then daily.
TEST_F(SqlTextFaults, MarksOlderThanADayAreSweptAtTheFirstPassAndDaily) {
  auto db = dbs_->OpenMain();
  auto seed = [&](const std::string& fid, const std::string& age) {
    ASSERT_FALSE(db->Exec("INSERT INTO sqltext_pass_mark (fid, ftime) VALUES ('" + fid + "', NOW() - INTERVAL " + age + ")").second);
  };
  auto marks = [&] { return First("SELECT GROUP_CONCAT(fid ORDER BY fid) FROM sqltext_pass_mark"); };
  seed("old1", "25 HOUR");
  seed("young", "23 HOUR");
  PushHist("sw", 1);
  Pass();
  EXPECT_EQ(marks(), "young");
  seed("old2", "2 DAY");
  PushHist("sw", 2);
  Pass();
  EXPECT_EQ(marks(), "old2,young");  // not again within the day
  clock_.Advance(std::chrono::hours(24));
  PushHist("sw", 3);
  Pass();
  EXPECT_EQ(marks(), "young");
  EXPECT_EQ(Count("k='sw'"), 3);
}

// A large pass runs in parts at once; a part that loses its connection goes
// back and lands before anything newer, while the other parts commit.
TEST_F(SqlTextFaults, PartOfASplitPassLostLandsOnceAndInOrder) {
  constexpr int kStations = 50, kReports = 30;
  for (int r = 0; r < kReports; r++) {
    for (int s = 0; s < kStations; s++) {
      const std::string fid = "p" + std::to_string(s), n = std::to_string(r);
      ASSERT_FALSE(queue_->Push({"INSERT INTO state (fid, n) VALUES ('" + fid + "', " + n + ") ON DUPLICATE KEY UPDATE n=VALUES(n)"}));
      ASSERT_FALSE(queue_->Push({"INSERT INTO hist (k, n) VALUES ('" + fid + "', " + n + ")"}));
    }
  }
  const auto before = SqlTextPassCounters();
  proxy_->Arm(Cut::kBefore, "('p7', 29)");
  Pass();
  const auto mid = SqlTextPassCounters();
  EXPECT_GT(mid.commits - before.commits, 0);  // the other parts landed
  EXPECT_GT(mid.putBack - before.putBack, 0);
  EXPECT_LT(mid.putBack - before.putBack, 2 * kStations * kReports);
  EXPECT_EQ(queue_->Count(), 1);
  // Newer texts of the same rows pushed meanwhile land after it.
  ASSERT_FALSE(queue_->Push({"INSERT INTO state (fid, n) VALUES ('p7', 100) ON DUPLICATE KEY UPDATE n=VALUES(n)"}));
  EXPECT_EQ(Drain(3), 1);
  EXPECT_EQ(Count("k LIKE 'p%'"), kStations * kReports);
  EXPECT_EQ(First("SELECT COUNT(*) FROM state WHERE fid LIKE 'p%' AND n <> " + std::to_string(kReports - 1)), "1");
  EXPECT_EQ(First("SELECT n FROM state WHERE fid='p7'"), "100");
}
