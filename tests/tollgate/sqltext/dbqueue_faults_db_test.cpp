// The SQL-text pass under faults, on MariaDB servers of its own (64 KiB
// max_allowed_packet, 1 s lock waits; innodb_rollback_on_timeout at the
// server's default OFF and ON) behind a cutting proxy: two losses in a row,
// a COMMIT held on a half-open session, lock waits, texts over the packet
// limit, a text that breaks every connection and cuts that are only the
// network's, the bound under put-backs and a cut storm, keys a staged join
// would change, a unit put back, another writer's sweep, the order of
// state rows under several workers and deadlocks, a mark's age across the
// process's and the server's clocks, a missing mark table, rows of a table
// with two unique keys, a holder behind an older waiter, the held waits of
// a split pass, a server or an account refusing writes for a while, and
// tables refusing (full, held whole) for each kind of text, and a table
// waiting aside under deadlocks, flapping refusals, a missing right, a
// read-only server and cuts.
// Each case counts the rows exactly and drains the queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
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
#include "sql_pass_log.h"
#include "sql_queues.h"
#include "sql_sessions.h"
#include "temp_dir.h"
#include "test_writes.h"

using namespace tollgate;
using testsupport::CutProxy;
using testsupport::SchemaDbs;
using Cut = CutProxy::Cut;

namespace {

// Tables that refuse (1114) while ft_full names them.
constexpr const char* kFullTables[] = {"ft_state", "ft_dev", "ft_hist", "ft_shard0", "ft_shard1"};

// One server per setting of innodb_rollback_on_timeout, started at first use.
struct FaultServer {
  testsupport::TempDir dir;
  SchemaDbs* dbs = nullptr;
  CutProxy* proxy = nullptr;
  std::string ds;
};

class SqlTextFaults : public ::testing::TestWithParam<bool> {
 protected:
  static FaultServer* Server(bool rollbackOnTimeout) {
    FaultServer*& slot = servers_[rollbackOnTimeout ? 1 : 0];
    if (slot) return slot;
    auto* s = new FaultServer;
    const std::string cmd = std::string("TAVO_MARIADBD_EXTRA='--max-allowed-packet=65536 --innodb-lock-wait-timeout=1 ") +
                            (rollbackOnTimeout ? "--innodb-rollback-on-timeout=1" : "") + "' bash " TAVO_MARIADB_SH " start " +
                            s->dir.path() + " >" + s->dir.File("start.log") + " 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      std::ifstream log(s->dir.File("start.log"));
      std::cerr << "the fault server did not start:\n" << log.rdbuf();
      return nullptr;
    }
    ::setenv("TAVO_DB_FACTS", s->dir.File("facts.env").c_str(), 1);
    auto [dbs, err] = SchemaDbs::Build("dbqueue_faults");
    if (err) return nullptr;
    s->dbs = new SchemaDbs(dbs);
    s->proxy = new CutProxy(s->dbs->Facts().port);
    testsupport::DbFacts facts = s->dbs->Facts();
    facts.port = s->proxy->Port();
    s->ds = rollbackOnTimeout ? "qcut_on" : "qcut";
    PrjConf::ConfigDatasourceAll(s->ds, testsupport::ConnString(facts, s->dbs->MainDb()), "mysql", "mysql", "", "");
    auto c = s->dbs->OpenMain();
    for (const char* sql : {"CREATE TABLE hist (id BIGINT AUTO_INCREMENT PRIMARY KEY, k VARCHAR(32), n INT, pad TEXT)",
                            "CREATE TABLE state (fid VARCHAR(64) PRIMARY KEY, n INT)",
                            "CREATE TABLE kint (id INT PRIMARY KEY, v INT)",
                            "CREATE TABLE kstr (fid VARCHAR(8) PRIMARY KEY, v INT)",
                            "CREATE TABLE dev (fid INT AUTO_INCREMENT PRIMARY KEY, ftid VARCHAR(64) NOT NULL UNIQUE, n INT)",
                            // History rows of stations, as the program's are (no key the texts name): rt_hist
                            // refuses (1114) while rt_full has a row.
                            "CREATE TABLE rt_hist (id BIGINT AUTO_INCREMENT PRIMARY KEY, k VARCHAR(16), n INT)",
                            "CREATE TABLE rt_shard (id BIGINT AUTO_INCREMENT PRIMARY KEY, k VARCHAR(16), n INT)",
                            "CREATE TABLE rt_full (id INT PRIMARY KEY)",
                            "CREATE TRIGGER rt_hist_full BEFORE INSERT ON rt_hist FOR EACH ROW "
                            "IF (SELECT COUNT(*) FROM rt_full) > 0 THEN SIGNAL SQLSTATE 'HY000' SET MYSQL_ERRNO = 1114, "
                            "MESSAGE_TEXT = 'The table ''rt_hist'' is full'; END IF",
                            // A table of each kind of text a queue writes: a keyed upsert, a keyed
                            // UPDATE, a keyless insert, shard inserts. Each refuses (1114) while
                            // ft_full names it.
                            "CREATE TABLE ft_full (name VARCHAR(32) PRIMARY KEY)",
                            "CREATE TABLE ft_state (fid VARCHAR(16) PRIMARY KEY, n INT)",
                            "CREATE TABLE ft_dev (id INT AUTO_INCREMENT PRIMARY KEY, ftid VARCHAR(16) NOT NULL UNIQUE, n INT)",
                            "CREATE TABLE ft_hist (id BIGINT AUTO_INCREMENT PRIMARY KEY, k VARCHAR(16), n INT)",
                            "CREATE TABLE ft_shard0 (id BIGINT AUTO_INCREMENT PRIMARY KEY, k VARCHAR(16), n INT)",
                            "CREATE TABLE ft_shard1 (id BIGINT AUTO_INCREMENT PRIMARY KEY, k VARCHAR(16), n INT)"})
      if (dbtest::W(c).Exec(sql).second) return nullptr;
    for (const char* t : kFullTables) {
      const std::string table = t;
      for (const char* when : {"INSERT", "UPDATE"}) {
        const std::string sql = "CREATE TRIGGER " + table + "_full_" + when + " BEFORE " + when + " ON " + table +
                                " FOR EACH ROW IF EXISTS (SELECT 1 FROM ft_full WHERE name = '" + table +
                                "') THEN SIGNAL SQLSTATE 'HY000' SET MYSQL_ERRNO = 1114, MESSAGE_TEXT = 'The table ''" +
                                table + "'' is full'; END IF";
        if (dbtest::W(c).Exec(sql).second) return nullptr;
      }
    }
    slot = s;
    return s;
  }
  static void TearDownTestSuite() {
    for (FaultServer*& s : servers_) {
      if (!s) continue;
      PrjConf::RemoveDatasource(s->ds);
      delete s->proxy;
      delete s->dbs;
      (void)std::system(("bash " TAVO_MARIADB_SH " stop " + s->dir.path() + " >/dev/null 2>&1").c_str());
      delete s;
      s = nullptr;
    }
  }
  void SetUp() override {
    server_ = Server(GetParam());
    ASSERT_NE(server_, nullptr) << "own server did not start";
    dbs_ = server_->dbs;
    proxy_ = server_->proxy;
    ds_ = server_->ds;
    proxy_->Disarm();
    auto c = dbs_->OpenMain();
    for (const char* sql : {"DELETE FROM hist", "DELETE FROM state", "DELETE FROM dev", "DELETE FROM sqltext_pass_mark"})
      ASSERT_FALSE(dbtest::W(c).Exec(sql).second);
    queue_ = utils::NewQueueTaskFunc<SqlTexts>();
    queue_->ConfigGrowWorkerIfTaskNum(0).ConfigMaxQueueSize(kDbQueueBound).ConfigWeigh(SqlTextsWeight);
  }
  void TearDown() override {
    if (queue_) queue_->Stop();
  }

  int Pass() { return SqlTextPass(*queue_, ds_, clock_, utils::Duration()); }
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
  // Empties the ft_ tables (ft_dev then holds the stations s0.. at -1) and
  // makes the queue anew.
  void FreshFtTables(int stations) {
    auto c = dbs_->OpenMain();
    for (const char* t : kFullTables) ASSERT_FALSE(dbtest::W(c).Exec(std::string("DELETE FROM ") + t).second);
    ASSERT_FALSE(dbtest::W(c).Exec("DELETE FROM ft_full").second);
    for (int s = 0; s < stations; s++)
      ASSERT_FALSE(dbtest::W(c).Exec("INSERT INTO ft_dev (ftid, n) VALUES ('s" + std::to_string(s) + "', -1)").second);
    queue_->Stop();
    queue_ = utils::NewQueueTaskFunc<SqlTexts>();
    queue_->ConfigGrowWorkerIfTaskNum(0).ConfigMaxQueueSize(200000).ConfigWeigh(SqlTextsWeight);
  }
  static std::vector<std::string> Lines(const testsupport::LogCapture& log, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& line : log.TypedLines())
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }

  static FaultServer* servers_[2];
  FaultServer* server_ = nullptr;
  SchemaDbs* dbs_ = nullptr;
  CutProxy* proxy_ = nullptr;
  std::string ds_;
  utils::ManualClock clock_;
  std::shared_ptr<SqlTextQueue> queue_;
};

FaultServer* SqlTextFaults::servers_[2] = {nullptr, nullptr};

const std::string kCommit = "\x03" "COMMIT";
const std::string kStart = "\x03" "START TRANSACTION";
const std::string kMark = "INSERT INTO sqltext_pass_mark";

}  // namespace

// A transaction is written once whatever the second loss: the texts keep
// their mark until a pass found it or committed them (in halves) after
// learning it never landed.
TEST_P(SqlTextFaults, TwoLossesInARowWriteEachRowOnce) {
  struct Case {
    const char* name;
    Cut first;
    std::string firstAt;
    Cut second;
    std::string secondAt;
    int queued;      // items after the second loss
    int64_t landed;  // texts a later pass found committed
  };
  const Case cases[] = {
      {"COMMIT answer lost, then cut at START TRANSACTION", Cut::kAfterAnswer, kCommit, Cut::kBefore, kStart, 1, 3},
      {"COMMIT answer lost, then cut at the mark insert", Cut::kAfterAnswer, kCommit, Cut::kBefore, kMark, 1, 3},
      {"COMMIT answer lost, then cut after the mark insert", Cut::kAfterAnswer, kCommit, Cut::kAfterAnswer, kMark, 1, 3},
      {"COMMIT never sent, then cut at the mark insert", Cut::kBefore, kCommit, Cut::kBefore, kMark, 1, 0},
      // The rerun goes a piece at a time: only the first one's answer is lost.
      {"COMMIT never sent, then the rerun's COMMIT answer lost", Cut::kBefore, kCommit, Cut::kAfterAnswer, kCommit, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(dbtest::W(dbs_->OpenMain()).Exec("DELETE FROM hist").second);
    for (int i = 1; i <= 3; i++) PushHist("df", i);
    const auto before = SqlTextPassCounters();
    proxy_->Arm(c.first, c.firstAt);
    Pass();
    proxy_->Arm(c.second, c.secondAt);
    Pass();
    EXPECT_EQ(queue_->Count(), c.queued);
    EXPECT_EQ(queue_->Weight(), 3);
    proxy_->Disarm();
    EXPECT_LE(Drain(3), 2);
    EXPECT_EQ(queue_->Count(), 0);
    EXPECT_EQ(queue_->Weight(), 0);
    EXPECT_EQ(Count("k='df'"), 3);
    EXPECT_EQ(First("SELECT GROUP_CONCAT(n ORDER BY n) FROM hist"), "1,2,3");
    EXPECT_EQ(SqlTextPassCounters().landed - before.landed, c.landed);
    EXPECT_EQ(First("SELECT COUNT(*) FROM sqltext_pass_mark"), "0");
  }
}

// A COMMIT that never reaches the server leaves its transaction open on a
// half-open session, holding the mark row. The next pass ends that session
// and learns the answer at once: the texts behind it land within seconds,
// each once, and the held COMMIT arriving later changes nothing.
TEST_P(SqlTextFaults, HeldCommitDoesNotStallTheQueue) {
  testsupport::LogCapture log;
  for (int i = 1; i <= 3; i++) PushHist("lw", i);
  proxy_->Arm(Cut::kHold, kCommit);
  Pass();
  EXPECT_EQ(queue_->Count(), 1);
  EXPECT_EQ(Count("k='lw'"), 0);
  for (int i = 0; i < 100; i++) PushHist("fresh", i);
  const auto before = SqlTextPassCounters();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_LE(Drain(5), 3);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(queue_->Count(), 0);
  EXPECT_EQ(Count("k='lw'"), 3);
  EXPECT_EQ(Count("k='fresh'"), 100);
  EXPECT_EQ(SqlTextPassCounters().landed - before.landed, 0);
  EXPECT_EQ(Lines(log, "SQL|WARN|SQL队列[" + ds_ + "]结束会话").size(), 1u) << log.All();
  proxy_->Release();  // the session it was meant for is gone
  EXPECT_EQ(Count("k='lw'"), 3);
  EXPECT_EQ(First("SELECT COUNT(*) FROM sqltext_pass_mark"), "0");
}

// A lock wait on a text: whether the server ends the transaction
// (innodb_rollback_on_timeout) or only the statement (its default), the
// transaction is rolled back; the waiting text waits aside and the others
// run again at once. Each lands once; the holder is named, not an older
// transaction of another client that holds other rows.
TEST_P(SqlTextFaults, LockWaitSetsTheWaitingTextAside) {
  testsupport::LogCapture log;
  auto older = dbs_->OpenMain();
  ASSERT_FALSE(dbtest::W(older).Exec("INSERT INTO state (fid, n) VALUES ('old', 0)").second);
  ASSERT_FALSE(dbtest::W(older).BeginTrans());
  ASSERT_FALSE(dbtest::W(older).Exec("UPDATE state SET n=1 WHERE fid='old'").second);
  auto holder = dbs_->OpenMain();
  const std::string holderId = dbutils::GetFirstValAsStr(*holder, "", "SELECT CONNECTION_ID()");
  ASSERT_FALSE(dbtest::W(holder).Exec("INSERT INTO state (fid, n) VALUES ('lk', 0)").second);
  ASSERT_FALSE(dbtest::W(holder).BeginTrans());
  ASSERT_FALSE(dbtest::W(holder).Exec("SELECT * FROM state WHERE fid='lk' FOR UPDATE").second);
  PushHist("te", 1);
  PushHist("te", 2);
  ASSERT_FALSE(queue_->Push({"UPDATE state SET n=1 WHERE fid='lk'"}));
  PushHist("te", 3);
  Pass();
  EXPECT_EQ(Count("k='te'"), 3);
  EXPECT_EQ(queue_->Count(), 1);
  EXPECT_EQ(queue_->Weight(), 1);
  const auto named = Lines(log, "SQL|WARN|SQL队列[" + ds_ + "]等待行锁超时,持锁会话:" + holderId + " ");
  EXPECT_EQ(named.size(), 1u) << log.All();
  ASSERT_FALSE(dbtest::W(holder).Commit());
  ASSERT_FALSE(dbtest::W(older).Commit());
  EXPECT_EQ(Drain(3), 1);
  EXPECT_EQ(Count("k='te'"), 3);
  EXPECT_EQ(First("SELECT n FROM state WHERE fid='lk'"), "1");
}

TEST_P(SqlTextFaults, TextsOverThePacketLimitNeitherStopNorSlowTheQueue) {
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
  const auto dropped = Lines(log, "SQL|WARN|SQL队列[" + ds_ + "]丢弃一条SQL(" + std::to_string(big.size()) + "字节)");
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

// A text that breaks every connection it is sent on: the texts go back in
// halves down to that one, which waits aside while the rest lands. It is
// dropped once it broke the connection on its own kSqlTextDropAfter times,
// each after other texts committed on connections made since its last
// break; without them it only waits.
TEST_P(SqlTextFaults, TextThatBreaksTheConnectionIsDroppedAndTheRestLands) {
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
  Drain(20);  // the rest lands; then nothing commits between its breaks
  EXPECT_EQ(SqlTextPassCounters().dropped - before.dropped, 0);
  EXPECT_EQ(queue_->Weight(), 1);
  EXPECT_EQ(First("SELECT GROUP_CONCAT(n ORDER BY n) FROM hist WHERE k='pz'"), "0,1,2,3,4,6,7,8,9");
  int passes = 0;
  while (queue_->Count() > 0 && passes++ < 20) {
    PushHist("pf", passes);  // lands on a connection made after the break
    Pass();
  }
  EXPECT_EQ(queue_->Count(), 0) << passes << " passes";
  EXPECT_LE(passes, 3);
  EXPECT_EQ(Count("k='pf'"), passes);
  EXPECT_EQ(First("SELECT GROUP_CONCAT(n ORDER BY n) FROM hist WHERE k='pz'"), "0,1,2,3,4,6,7,8,9");
  EXPECT_EQ(SqlTextPassCounters().dropped - before.dropped, 1);
  EXPECT_EQ(Lines(log, "SQL|WARN|SQL队列[" + ds_ + "]丢弃一条SQL(").size(), 1u) << log.All();
  proxy_->Disarm();
}

// Cuts that are only the network's never drop a text, however they fall:
// at BEGIN, at the mark, at the COMMIT, or at the texts' own statement.
TEST_P(SqlTextFaults, NetworkCutsAloneDropNothing) {
  const std::string text = "('nc', 2)";
  struct Case {
    const char* name;
    std::vector<std::pair<Cut, std::string>> cuts;  // one per pass
    bool spaced;                                    // a break's spacing passes between passes
  };
  const Case cases[] = {
      {"three at START, then two at the text",
       {{Cut::kBefore, kStart}, {Cut::kBefore, kStart}, {Cut::kBefore, kStart}, {Cut::kBefore, text}, {Cut::kBefore, text}},
       true},
      {"three at the mark, then two at the text",
       {{Cut::kBefore, kMark}, {Cut::kBefore, kMark}, {Cut::kBefore, kMark}, {Cut::kBefore, text}, {Cut::kBefore, text}},
       true},
      {"COMMIT answers and texts in turn",
       {{Cut::kAfterAnswer, kCommit}, {Cut::kBefore, text}, {Cut::kAfterAnswer, kCommit}, {Cut::kBefore, text},
        {Cut::kAfterAnswer, kCommit}, {Cut::kBefore, text}},
       true},
      {"six at the text in quick succession", std::vector<std::pair<Cut, std::string>>(6, {Cut::kBefore, text}), false},
      // Nothing else commits in between: no proof against the text.
      {"five at the text, spaced", std::vector<std::pair<Cut, std::string>>(5, {Cut::kBefore, text}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(dbtest::W(dbs_->OpenMain()).Exec("DELETE FROM hist").second);
    const auto before = SqlTextPassCounters();
    for (int i = 1; i <= 3; i++) PushHist("nc", i);
    for (const auto& [cut, at] : c.cuts) {
      proxy_->Arm(cut, at);
      Pass();
      if (c.spaced) clock_.Advance(kSqlTextBreakSpacing.ToChrono());
    }
    proxy_->Disarm();
    Drain(6);
    EXPECT_EQ(queue_->Count(), 0);
    EXPECT_EQ(SqlTextPassCounters().dropped - before.dropped, 0);
    EXPECT_EQ(First("SELECT GROUP_CONCAT(n ORDER BY n) FROM hist WHERE k='nc'"), "1,2,3");
  }
}

// A link that flaps right at one text in each of many passes, while other
// texts land between the cuts on sessions made anew: no proof against the
// text, however often. Cut once, the text lands when run again at once;
// cut again then, the link that does not answer a ping after shows the
// cuts are its own. The connection is held across passes, as a worker
// holds it (a pass that opens one pings first). Nothing is dropped, every
// row lands once and the station's state ends at its last report.
TEST_P(SqlTextFaults, LinkFlappingAtOneTextInEveryPassDropsNothing) {
  const std::string text = "('fz', 2)", ping("\x01\0\0\0\x0e", 5);  // COM_PING
  struct Case {
    const char* name;
    std::vector<std::string> cuts;  // armed at each pass
    bool pings;                     // the ping after them too, on a held connection
  };
  const Case cases[] = {
      {"once at the text", {text}, false},
      {"at the text, at its run alone, at the ping after", {text, text}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(dbtest::W(dbs_->OpenMain()).Exec("DELETE FROM hist").second);
    const auto before = SqlTextPassCounters();
    SqlTextPassConn held;
    for (int i = 1; i <= 3; i++) {
      PushHist("fz", i);
      ASSERT_FALSE(queue_->Push({"INSERT INTO state (fid, n) VALUES ('fz', " + std::to_string(i) +
                                 ") ON DUPLICATE KEY UPDATE n=VALUES(n)"}));
    }
    constexpr int kPasses = 3 * kSqlTextDropAfter;
    for (int p = 1; p <= kPasses; p++) {
      proxy_->Disarm();
      for (const auto& at : c.cuts) proxy_->ArmAlso(Cut::kBefore, at);
      if (c.pings && held.conn) proxy_->ArmAlso(Cut::kBefore, ping);
      PushHist("ff", p);
      SqlTextPass(*queue_, ds_, clock_, utils::Duration(), held);
      clock_.Advance(kSqlTextBreakSpacing.ToChrono());
    }
    held.Close();
    proxy_->Disarm();
    Drain(4);
    EXPECT_EQ(queue_->Count(), 0);
    EXPECT_EQ(SqlTextPassCounters().dropped - before.dropped, 0);
    EXPECT_EQ(First("SELECT GROUP_CONCAT(n ORDER BY n) FROM hist WHERE k='fz'"), "1,2,3");
    EXPECT_EQ(First("SELECT COUNT(*) FROM hist WHERE k='ff'"), std::to_string(kPasses));
    EXPECT_EQ(First("SELECT COUNT(DISTINCT n) FROM hist WHERE k='ff'"), std::to_string(kPasses));
    EXPECT_EQ(First("SELECT n FROM state WHERE fid='fz'"), "3");
  }
}

// The bound counts texts, those put back included: a lost pass of a full
// queue leaves it full, and further pushes are refused until it drains.
TEST_P(SqlTextFaults, BoundCountsTextsPutBack) {
  queue_->ConfigMaxQueueSize(100);
  for (int i = 0; i < 100; i++) PushHist("bd", i);
  EXPECT_TRUE(queue_->Push({"INSERT INTO hist (k, n) VALUES ('bd', 100)"}));
  proxy_->Arm(Cut::kBefore, kCommit);
  Pass();
  EXPECT_EQ(queue_->Count(), 1);
  EXPECT_EQ(queue_->Weight(), 100);
  EXPECT_TRUE(queue_->Push({"INSERT INTO hist (k, n) VALUES ('bd', 101)"}));
  EXPECT_EQ(queue_->PushFailCnt(), 2);
  Drain(5);
  EXPECT_EQ(queue_->Weight(), 0);
  EXPECT_FALSE(queue_->Push({"INSERT INTO hist (k, n) VALUES ('bd', 102)"}));
  Drain(1);
  EXPECT_EQ(Count("k='bd'"), 101);
}

// A storm of cuts on every connection while reports flow: nothing lost,
// nothing twice, and once the link holds again the queue is empty within
// 10 s.
TEST_P(SqlTextFaults, CutStormDrainsWithinTenSecondsOfCalmWithEveryRowOnce) {
  constexpr int kStations = 100, kReports = 40;
  auto served = utils::NewQueueTaskFunc<SqlTexts>();
  StartSqlTextQueue(*served, ds_, utils::SystemClock::Instance(), 50 * utils::Millisecond, 200000);
  std::atomic<bool> storm{true};
  std::thread cutter([&] {
    std::mt19937 rng(11);
    while (storm) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 400));  // the storm's own pace
      proxy_->CutAll();
    }
  });
  for (int r = 0; r < kReports; r++) {
    for (int s = 0; s < kStations; s++) {
      const std::string fid = "c" + std::to_string(s), n = std::to_string(r);
      ASSERT_FALSE(served->Push({"INSERT INTO state (fid, n) VALUES ('" + fid + "', " + n + ") ON DUPLICATE KEY UPDATE n=VALUES(n)"}));
      ASSERT_FALSE(served->Push({"INSERT INTO hist (k, n) VALUES ('" + fid + "', " + n + ")"}));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the reports' pace
  }
  storm = false;
  cutter.join();
  const auto calm = std::chrono::steady_clock::now();
  const bool drained = testsupport::Eventually([&] { return served->Weight() == 0 && Count("k LIKE 'c%'") >= kStations * kReports; },
                                               std::chrono::seconds(60));
  const auto took = std::chrono::steady_clock::now() - calm;
  served->Stop();
  ASSERT_TRUE(drained) << served->String();
  std::printf("cuts: %d, recovery after the storm: %lld ms\n", proxy_->Cuts(),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // Not scaled: the passes come every 50 ms and a cut's make-up waits only
  // on the session book, so the drain is a few passes (1 to 2 s measured on
  // a loaded machine); 10 s is the bound the queue keeps after a storm.
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(Count("k LIKE 'c%'"), kStations * kReports);
  EXPECT_EQ(First("SELECT COUNT(*) FROM state WHERE fid LIKE 'c%' AND n <> " + std::to_string(kReports - 1)), "0");
  EXPECT_EQ(served->PushFailCnt(), 0);
}

// A staged join compares keys as the texts' WHERE does, or the texts run as
// they are: no other row is written.
TEST_P(SqlTextFaults, KeysTheColumnWouldChangeWriteOnlyTheirOwnRow) {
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
      ASSERT_FALSE(dbtest::W(db).Exec(sql).second);
    for (const auto& t : c.texts) ASSERT_FALSE(queue_->Push({t}));
    Pass();
    EXPECT_EQ(queue_->Count(), 0);
    EXPECT_EQ(First(c.check), c.want);
  }
}

// A unit put back after a loss still lands whole or not at all.
TEST_P(SqlTextFaults, UnitPutBackStaysAllOrNothing) {
  ASSERT_FALSE(dbtest::W(dbs_->OpenMain()).Exec("INSERT INTO state (fid, n) VALUES ('dup', 0)").second);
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
TEST_P(SqlTextFaults, StateRowsEndAtTheLastReportUnderWorkersAndDeadlocks) {
  constexpr int kStations = 300, kReports = 40;
  auto served = utils::NewQueueTaskFunc<SqlTexts>();
  StartSqlTextQueue(*served, ds_, utils::SystemClock::Instance(), 50 * utils::Millisecond, 200000);
  const int64_t deadlocksBefore =
      std::atoll(First("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME='INNODB_DEADLOCKS'").c_str());
  std::atomic<bool> done{false};
  // Locks state rows in the opposite order to the passes' rows.
  std::thread other([&] {
    auto c = dbs_->OpenMain();
    std::mt19937 rng(7);
    while (!done) {
      if (dbtest::W(c).BeginTrans()) continue;
      const int top = static_cast<int>(rng() % kStations);
      for (int s = top; s > top - 6 && s >= 0; s--)
        if (dbtest::W(c).Exec("UPDATE state SET n=n WHERE fid='s" + std::to_string(s) + "'").second) break;
      (void)dbtest::W(c).Commit();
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

// Marks left behind (a failed delete, an ended process) go: the writer's
// own once a day old, at a queue's first pass, then daily; another
// writer's only after a week.
TEST_P(SqlTextFaults, MarksOlderThanADayAreSweptAtTheFirstPassAndDaily) {
  auto db = dbs_->OpenMain();
  const std::string own = SqlTextMarkWriter(*queue_, clock_) + "-";
  auto seed = [&](const std::string& fid, const std::string& age) {
    ASSERT_FALSE(dbtest::W(db).Exec("INSERT INTO sqltext_pass_mark (fid, ftime) VALUES ('" + fid + "', NOW() - INTERVAL " + age + ")").second);
  };
  auto marks = [&] { return First("SELECT GROUP_CONCAT(fid ORDER BY fid) FROM sqltext_pass_mark"); };
  seed(own + "old1", "25 HOUR");
  seed(own + "young", "23 HOUR");
  seed("other-2d", "2 DAY");
  seed("other-8d", "8 DAY");
  PushHist("sw", 1);
  Pass();
  EXPECT_EQ(marks(), own + "young,other-2d");
  seed(own + "old2", "2 DAY");
  PushHist("sw", 2);
  Pass();
  EXPECT_EQ(marks(), own + "old2," + own + "young,other-2d");  // not again within the day
  clock_.Advance(std::chrono::hours(24));
  PushHist("sw", 3);
  Pass();
  EXPECT_EQ(marks(), own + "young,other-2d");
  EXPECT_EQ(Count("k='sw'"), 3);
}

// Two writers on one database ("main" and "logs", or two processes): one's
// sweep leaves alone a day-old mark the other still waits on, so that
// transaction is found landed, not written again.
TEST_P(SqlTextFaults, AnotherWritersSweepDoesNotDoubleAPendingTransaction) {
  for (int i = 1; i <= 3; i++) PushHist("w2", i);
  proxy_->Arm(Cut::kAfterAnswer, kCommit);
  Pass();
  ASSERT_EQ(queue_->Count(), 1);
  ASSERT_FALSE(dbtest::W(dbs_->OpenMain()).Exec("UPDATE sqltext_pass_mark SET ftime = NOW() - INTERVAL 2 DAY").second);
  auto other = utils::NewQueueTaskFunc<SqlTexts>();
  ASSERT_FALSE(other->Push({"INSERT INTO hist (k, n) VALUES ('o2', 1)"}));
  SqlTextPass(*other, ds_, clock_, utils::Duration());
  EXPECT_EQ(First("SELECT COUNT(*) FROM sqltext_pass_mark"), "1");
  const auto before = SqlTextPassCounters();
  Drain(2);
  EXPECT_EQ(Count("k='w2'"), 3);
  EXPECT_EQ(SqlTextPassCounters().landed - before.landed, 3);
  other->Stop();
}

// A large pass runs in parts at once; a part that loses its connection goes
// back and lands before anything newer, while the other parts commit.
TEST_P(SqlTextFaults, PartOfASplitPassLostLandsOnceAndInOrder) {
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

// A mark's age is read on one clock, the server's. The process's wall
// clock stepped a week ahead drops nothing: texts that never landed run
// once. A server clock a week ahead (every session sees it; here the
// sessions of both writers) lets another writer sweep a pending mark: the
// texts are then dropped and counted, never written a second time.
TEST_P(SqlTextFaults, MarkAgeIsReadOnTheServersClock) {
  // A connection of the data source whose NOW() runs 8 days ahead.
  auto ahead = [&](SqlTextPassConn& held) {
    auto [c, err] = PrjConf::GetDBConn(ds_);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(dbtest::W(c).Exec("SET TIMESTAMP = UNIX_TIMESTAMP() + 8 * 86400").second);
    held.conn = std::move(c);
  };
  {
    SCOPED_TRACE("process clock stepped ahead");
    for (int i = 1; i <= 3; i++) PushHist("ck", i);
    proxy_->Arm(Cut::kBefore, kCommit);
    Pass();
    ASSERT_EQ(queue_->Count(), 1);
    proxy_->Disarm();
    clock_.Set(clock_.Now() + std::chrono::hours(8 * 24));
    const auto before = SqlTextPassCounters();
    Drain(2);
    EXPECT_EQ(queue_->Count(), 0);
    EXPECT_EQ(First("SELECT GROUP_CONCAT(n ORDER BY n) FROM hist WHERE k='ck'"), "1,2,3");
    EXPECT_EQ(SqlTextPassCounters().dropped - before.dropped, 0);
  }
  {
    SCOPED_TRACE("server clock ahead, another writer sweeps");
    for (int i = 1; i <= 3; i++) PushHist("cs", i);
    proxy_->Arm(Cut::kAfterAnswer, kCommit);
    Pass();
    ASSERT_EQ(queue_->Count(), 1);
    proxy_->Disarm();
    ASSERT_EQ(Count("k='cs'"), 3);
    auto other = utils::NewQueueTaskFunc<SqlTexts>();
    ASSERT_FALSE(other->Push({"INSERT INTO hist (k, n) VALUES ('o3', 1)"}));
    SqlTextPassConn otherConn;
    ahead(otherConn);
    SqlTextPass(*other, ds_, clock_, utils::Duration(), otherConn);
    otherConn.Close();
    other->Stop();
    ASSERT_EQ(First("SELECT COUNT(*) FROM sqltext_pass_mark"), "0");  // swept
    const auto before = SqlTextPassCounters();
    const int refusedBefore = queue_->PushFailCnt();
    SqlTextPassConn mine;
    ahead(mine);
    SqlTextPass(*queue_, ds_, clock_, utils::Duration(), mine);
    mine.Close();
    EXPECT_EQ(queue_->Count(), 0);
    EXPECT_EQ(Count("k='cs'"), 3);
    EXPECT_EQ(SqlTextPassCounters().dropped - before.dropped, 3);
    EXPECT_EQ(queue_->PushFailCnt() - refusedBefore, 3);
  }
}

// Without the mark table the texts still land (unmarked), and the queue
// logs that once per interval, naming the table and the fix; a pending
// mark that cannot be checked holds its item, with the same one line.
TEST_P(SqlTextFaults, MissingMarkTableIsLoggedOncePerIntervalWithTheFix) {
  testsupport::LogCapture log;
  for (int i = 1; i <= 3; i++) PushHist("mt", i);
  proxy_->Arm(Cut::kAfterAnswer, kCommit);
  Pass();
  ASSERT_EQ(queue_->Count(), 1);
  proxy_->Disarm();
  auto db = dbs_->OpenMain();
  ASSERT_FALSE(dbtest::W(db).Exec("RENAME TABLE sqltext_pass_mark TO sqltext_pass_mark_away").second);
  struct Restore {
    testsupport::SchemaDbs* dbs;
    ~Restore() { (void)dbtest::W(dbs->OpenMain()).Exec("RENAME TABLE sqltext_pass_mark_away TO sqltext_pass_mark"); }
  } restore{dbs_};
  const auto marked = [&] {
    std::vector<std::string> out;
    for (const auto& line : log.TypedLines())
      if (line.find("标记表sqltext_pass_mark") != std::string::npos) out.push_back(line);
    return out;
  };
  for (int round = 0; round < 5; round++) {
    PushHist("fr", round);
    Pass();
  }
  EXPECT_EQ(Count("k='mt'"), 3);
  EXPECT_EQ(queue_->Weight(), 3 + 5);  // the pending item holds the queue
  auto lines = marked();
  ASSERT_EQ(lines.size(), 1u) << log.All();
  EXPECT_NE(lines[0].find("tollgate-schema"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("SQL队列[" + ds_ + "]"), std::string::npos) << lines[0];
  // Fresh texts run unmarked while nothing is pending.
  ASSERT_FALSE(dbtest::W(db).Exec("RENAME TABLE sqltext_pass_mark_away TO sqltext_pass_mark").second);
  Drain(2);
  EXPECT_EQ(queue_->Count(), 0);
  EXPECT_EQ(Count("k='mt'"), 3);
  EXPECT_EQ(Count("k='fr'"), 5);
  ASSERT_FALSE(dbtest::W(db).Exec("RENAME TABLE sqltext_pass_mark TO sqltext_pass_mark_away").second);
  for (int round = 0; round < 5; round++) {
    PushHist("un", round);
    Pass();
  }
  EXPECT_EQ(Count("k='un'"), 5);
  EXPECT_EQ(marked().size(), 1u) << log.All();
  clock_.Advance(kSqlTextLogEvery.ToChrono());
  PushHist("un", 5);
  Pass();
  EXPECT_EQ(Count("k='un'"), 6);
  lines = marked();
  ASSERT_EQ(lines.size(), 2u) << log.All();
  EXPECT_NE(lines[1].find("(9 more like it held back)"), std::string::npos) << lines[1];
}

// A transaction cut while its texts ran (the link half-open at its second
// statement) leaves its session in the server holding its row. The next
// lock wait on that row ends the session: the texts behind land within
// seconds, and the held ones land once.
TEST_P(SqlTextFaults, TransactionCutMidwayDoesNotStallTheQueue) {
  testsupport::LogCapture log;
  ASSERT_FALSE(dbtest::W(dbs_->OpenMain()).Exec("INSERT INTO state (fid, n) VALUES ('mw', 0)").second);
  ASSERT_FALSE(queue_->Push({"UPDATE state SET n=1 WHERE fid='mw'"}));
  PushHist("mw", 1);
  proxy_->Arm(Cut::kHold, "('mw', 1)");
  Pass();
  ASSERT_EQ(queue_->Weight(), 2);
  for (int i = 0; i < 100; i++) PushHist("fresh", i);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_LE(Drain(5), 3);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(queue_->Count(), 0);
  EXPECT_EQ(Count("k='fresh'"), 100);
  EXPECT_EQ(Count("k='mw'"), 1);
  EXPECT_EQ(First("SELECT n FROM state WHERE fid='mw'"), "1");
  EXPECT_EQ(Lines(log, "SQL|WARN|SQL队列[" + ds_ + "]结束会话").size(), 1u) << log.All();
  proxy_->Release();  // its statement reaches a session that is gone
  EXPECT_EQ(Count("k='mw'"), 1);
  EXPECT_EQ(First("SELECT COUNT(*) FROM sqltext_pass_mark"), "0");
}

// The client makes a lost connection anew between statements without a
// word (after the mark's DELETE or the sweep was cut): a COMMIT held after
// that is recorded with the session that ran it, which is then ended.
TEST_P(SqlTextFaults, SessionMadeAnewSilentlyIsTheOneEnded) {
  const std::pair<const char*, std::string> cases[] = {
      {"the mark's DELETE cut", "DELETE FROM sqltext_pass_mark WHERE fid"},
      {"the sweep cut", "DELETE FROM sqltext_pass_mark WHERE ftime"},
  };
  for (const auto& [name, cutAt] : cases) {
    SCOPED_TRACE(name);
    testsupport::LogCapture log;
    ASSERT_FALSE(dbtest::W(dbs_->OpenMain()).Exec("DELETE FROM hist").second);
    // A queue of its own: it sweeps at its first pass.
    auto q = utils::NewQueueTaskFunc<SqlTexts>();
    q->ConfigGrowWorkerIfTaskNum(0).ConfigMaxQueueSize(kDbQueueBound).ConfigWeigh(SqlTextsWeight);
    SqlTextPassConn held;  // kept across passes, as a worker keeps it
    auto pass = [&] { return SqlTextPass(*q, ds_, clock_, utils::Duration(), held); };
    ASSERT_FALSE(q->Push({"INSERT INTO hist (k, n) VALUES ('sr', 0)"}));
    const int cuts = proxy_->Cuts();
    proxy_->Arm(Cut::kBefore, cutAt);
    pass();
    EXPECT_EQ(proxy_->Cuts(), cuts + 1);
    EXPECT_EQ(Count("k='sr'"), 1);
    for (int i = 1; i <= 3; i++) ASSERT_FALSE(q->Push({"INSERT INTO hist (k, n) VALUES ('sr', " + std::to_string(i) + ")"}));
    proxy_->Arm(Cut::kHold, kCommit);
    pass();
    EXPECT_EQ(q->Count(), 1);
    for (int i = 0; i < 50; i++) ASSERT_FALSE(q->Push({"INSERT INTO hist (k, n) VALUES ('srf', " + std::to_string(i) + ")"}));
    const auto started = std::chrono::steady_clock::now();
    int passes = 0;
    while (q->Count() > 0 && passes++ < 5) pass();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(q->Count(), 0);
    EXPECT_EQ(Count("k='sr'"), 4);
    EXPECT_EQ(Count("k='srf'"), 50);
    EXPECT_EQ(Lines(log, "SQL|WARN|SQL队列[" + ds_ + "]结束会话").size(), 1u) << log.All();
    proxy_->Release();
    EXPECT_EQ(Count("k='sr'"), 4);
    held.Close();
    q->Stop();
  }
}

// After a server restart an id we recorded may name another client's
// session idle in its own transaction: it is not ended. Here it holds the
// row of the mark being checked: the check gives up for now, the session
// commits its own row, and the texts are then found landed, once.
TEST_P(SqlTextFaults, RecordedIdAfterARestartEndsNoOtherSession) {
  testsupport::LogCapture log;
  ASSERT_FALSE(dbtest::W(dbs_->OpenMain()).Exec("DELETE FROM state").second);
  // The row keeps the id of the session that ran the transaction.
  ASSERT_FALSE(queue_->Push({"INSERT INTO hist (k, n) VALUES ('rs', CONNECTION_ID())"}));
  proxy_->Arm(Cut::kAfterAnswer, kCommit);
  Pass();
  ASSERT_EQ(queue_->Count(), 1);
  const std::string id = First("SELECT n FROM hist WHERE k='rs'");
  const std::string mark = First("SELECT fid FROM sqltext_pass_mark");
  ASSERT_NE(mark, "<none>");
  const std::string extra = std::string("TAVO_MARIADBD_EXTRA='--max-allowed-packet=65536 --innodb-lock-wait-timeout=1 ") +
                            (GetParam() ? "--innodb-rollback-on-timeout=1" : "") + "' ";
  for (const char* cmd : {" kill ", " restart "}) {
    ASSERT_EQ(std::system((extra + "bash " TAVO_MARIADB_SH + cmd + server_->dir.path() + " >>" +
                           server_->dir.File("start.log") + " 2>&1").c_str()), 0);
  }
  // Another client of the same user gets that id.
  dbutils::DBConnPtr other;
  for (int i = 0; i < 20000 && !other; i++) {
    auto c = dbs_->OpenMain();
    const std::string got = dbutils::GetFirstValAsStr(*c, "", "SELECT CONNECTION_ID()");
    ASSERT_FALSE(got.empty());
    if (got == id) other = std::move(c);
  }
  ASSERT_TRUE(other) << "id " << id << " not handed out again";
  ASSERT_FALSE(dbtest::W(other).BeginTrans());
  ASSERT_FALSE(dbtest::W(other).Exec("SELECT * FROM sqltext_pass_mark WHERE fid='" + mark + "' FOR UPDATE").second);
  ASSERT_FALSE(dbtest::W(other).Exec("INSERT INTO state (fid, n) VALUES ('other', 1)").second);
  Pass();
  EXPECT_EQ(queue_->Count(), 1);  // not known yet
  EXPECT_FALSE(dbtest::W(other).Exec("SELECT 1").second) << "the other client's session was ended";
  EXPECT_FALSE(dbtest::W(other).Commit());
  EXPECT_EQ(First("SELECT n FROM state WHERE fid='other'"), "1");
  const auto before = SqlTextPassCounters();
  Drain(2);
  EXPECT_EQ(queue_->Count(), 0);
  EXPECT_EQ(Count("k='rs'"), 1);
  EXPECT_EQ(SqlTextPassCounters().landed - before.landed, 1);
  EXPECT_EQ(Lines(log, "SQL|WARN|SQL队列[" + ds_ + "]结束会话").size(), 0u) << log.All();
}

// Another client holds one state row (an open FOR UPDATE): that row's
// texts wait aside, in their order, while the texts of every other row
// land; once it lets go they land, and the row ends at its last report.
TEST_P(SqlTextFaults, RowHeldByAnotherClientHoldsOnlyItsOwnTexts) {
  constexpr int kStations = 10, kReports = 5;
  auto db = dbs_->OpenMain();
  for (int s = 0; s < kStations; s++)
    ASSERT_FALSE(dbtest::W(db).Exec("INSERT INTO state (fid, n) VALUES ('f" + std::to_string(s) + "', -1)").second);
  auto holder = dbs_->OpenMain();
  ASSERT_FALSE(dbtest::W(holder).BeginTrans());
  ASSERT_FALSE(dbtest::W(holder).Exec("SELECT * FROM state WHERE fid='f3' FOR UPDATE").second);
  for (int r = 0; r < kReports; r++) {
    for (int s = 0; s < kStations; s++) {
      const std::string fid = "f" + std::to_string(s), n = std::to_string(r);
      ASSERT_FALSE(queue_->Push({"INSERT INTO state (fid, n) VALUES ('" + fid + "', " + n + ") ON DUPLICATE KEY UPDATE n=VALUES(n)"}));
      PushHist(fid, r);
    }
  }
  // A pass per held wait at most: the row's texts are told apart from their
  // neighbours a piece at a time.
  for (int i = 0; i < 4 && queue_->Weight() > kReports; i++) Pass();
  EXPECT_EQ(queue_->Weight(), kReports);
  EXPECT_EQ(Count("k LIKE 'f%'"), kStations * kReports);
  EXPECT_EQ(First("SELECT COUNT(*) FROM state WHERE fid LIKE 'f%' AND n = " + std::to_string(kReports - 1)),
            std::to_string(kStations - 1));
  EXPECT_EQ(First("SELECT n FROM state WHERE fid='f3'"), "-1");
  ASSERT_FALSE(dbtest::W(holder).Commit());
  Drain(3);
  EXPECT_EQ(queue_->Count(), 0);
  EXPECT_EQ(First("SELECT COUNT(*) FROM state WHERE fid LIKE 'f%' AND n = " + std::to_string(kReports - 1)),
            std::to_string(kStations));
  EXPECT_EQ(Count("k LIKE 'f%'"), kStations * kReports);
}

// Every connection cut each 1.2 s while a row is held longer than that:
// the row's UPDATE waits for it and is cut on most tries, spaced in time,
// while other texts commit between the cuts. Nothing counts against it,
// nothing is dropped, and the rows end at their last reports.
TEST_P(SqlTextFaults, FlappingLinkWithAHeldRowDropsNothing) {
  constexpr int kReports = 40;
  auto db = dbs_->OpenMain();
  // Lock waits that outlive the link.
  ASSERT_FALSE(dbtest::W(db).Exec("SET GLOBAL innodb_lock_wait_timeout = 5").second);
  struct Restore {
    dbutils::DBConn& db;
    ~Restore() { (void)dbtest::W(db).Exec("SET GLOBAL innodb_lock_wait_timeout = 1"); }
  } restore{*db};
  ASSERT_FALSE(dbtest::W(db).Exec("INSERT INTO state (fid, n) VALUES ('fl0', -1)").second);
  const auto before = SqlTextPassCounters();
  auto served = utils::NewQueueTaskFunc<SqlTexts>();
  StartSqlTextQueue(*served, ds_, utils::SystemClock::Instance(), 50 * utils::Millisecond, 200000);
  auto holder = dbs_->OpenMain();
  ASSERT_FALSE(dbtest::W(holder).BeginTrans());
  ASSERT_FALSE(dbtest::W(holder).Exec("SELECT * FROM state WHERE fid='fl0' FOR UPDATE").second);
  std::atomic<bool> storm{true};
  std::thread cutter([&] {
    while (storm) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the link's own pace
      proxy_->CutAll();
    }
  });
  const auto held = std::chrono::steady_clock::now();
  for (int r = 0; r < kReports; r++) {
    const std::string n = std::to_string(r);
    if (r % 10 == 0 || r == kReports - 1) {
      EXPECT_FALSE(served->Push({"UPDATE state SET n=" + n + " WHERE fid='fl0'"}));
    }
    EXPECT_FALSE(served->Push({"INSERT INTO state (fid, n) VALUES ('fl1', " + n + ") ON DUPLICATE KEY UPDATE n=VALUES(n)"}));
    EXPECT_FALSE(served->Push({"INSERT INTO hist (k, n) VALUES ('fl', " + n + ")"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the reports' pace
    if (holder && std::chrono::steady_clock::now() - held > std::chrono::seconds(8)) {
      EXPECT_FALSE(dbtest::W(holder).Commit());
      holder.reset();
    }
  }
  if (holder) {
    EXPECT_FALSE(dbtest::W(holder).Commit());
  }
  storm = false;
  cutter.join();
  const bool drained = testsupport::Eventually(
      [&] { return served->Weight() == 0 && Count("k='fl'") >= kReports; }, std::chrono::seconds(60));
  served->Stop();
  ASSERT_TRUE(drained) << served->String();
  EXPECT_EQ(SqlTextPassCounters().dropped - before.dropped, 0);
  EXPECT_EQ(Count("k='fl'"), kReports);
  const std::string last = std::to_string(kReports - 1);
  EXPECT_EQ(First("SELECT GROUP_CONCAT(n ORDER BY fid) FROM state WHERE fid LIKE 'fl%'"), last + "," + last);
  EXPECT_EQ(served->PushFailCnt(), 0);
}

// The README's connection string (readTimeout=30s) against the server's
// default lock wait (50 s): the pass's sessions wait a few seconds for a
// held row and take it as a lock wait, never as a lost connection. The
// other rows land in the first pass, within seconds; the held row's texts
// land in their order once it is let go.
TEST_P(SqlTextFaults, HeldRowUnderTheReadmeSettings) {
  testsupport::LogCapture log;
  auto db = dbs_->OpenMain();
  ASSERT_FALSE(dbtest::W(db).Exec("SET GLOBAL innodb_lock_wait_timeout = 50").second);
  struct Restore {
    dbutils::DBConn& db;
    std::string ds;
    ~Restore() {
      (void)dbtest::W(db).Exec("SET GLOBAL innodb_lock_wait_timeout = 1");
      PrjConf::RemoveDatasource(ds);
    }
  } restore{*db, ds_ + "_rt"};
  testsupport::DbFacts facts = dbs_->Facts();
  facts.port = proxy_->Port();
  ASSERT_TRUE(PrjConf::ConfigDatasourceAll(restore.ds,
                                           testsupport::ConnString(facts, dbs_->MainDb(), "timeout=5s&readTimeout=30s&writeTimeout=30s"),
                                           "mysql", "mysql", "", ""));
  constexpr int kStations = 5, kReports = 3;
  for (int s = 0; s < kStations; s++)
    ASSERT_FALSE(dbtest::W(db).Exec("INSERT INTO state (fid, n) VALUES ('r" + std::to_string(s) + "', -1)").second);
  auto holder = dbs_->OpenMain();
  ASSERT_FALSE(dbtest::W(holder).BeginTrans());
  ASSERT_FALSE(dbtest::W(holder).Exec("SELECT * FROM state WHERE fid='r0' FOR UPDATE").second);
  for (int r = 0; r < kReports; r++) {
    for (int s = 0; s < kStations; s++) {
      const std::string fid = "r" + std::to_string(s), n = std::to_string(r);
      ASSERT_FALSE(queue_->Push({"UPDATE state SET n=" + n + " WHERE fid='" + fid + "'"}));
      PushHist(fid, r);
    }
  }
  // The first pass waits a few seconds, far from the 30 s read timeout;
  // the texts merged with the held row's run a piece at a time at the next.
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 3 && queue_->Weight() > kReports; i++) SqlTextPass(*queue_, restore.ds, clock_, utils::Duration());
  const auto took = std::chrono::steady_clock::now() - started;
  // Not scaled: a pass that waited out the 30 s read timeout must fail here
  // at any speed.
  EXPECT_LT(took, std::chrono::seconds(25));
  EXPECT_EQ(Count("k LIKE 'r%'"), kStations * kReports);
  EXPECT_EQ(First("SELECT GROUP_CONCAT(fid, ':', n ORDER BY fid) FROM state WHERE fid LIKE 'r%'"),
            "r0:-1,r1:2,r2:2,r3:2,r4:2");
  EXPECT_EQ(queue_->Weight(), kReports);
  EXPECT_EQ(Lines(log, "SQL|WARN|SQL队列[" + restore.ds + "]等待行锁超时,持锁会话:").size(), 1u) << log.All();
  EXPECT_EQ(log.All().find("Error 2013"), std::string::npos) << log.All();
  // The held row's texts land in their order after the release.
  ASSERT_FALSE(dbtest::W(holder).Exec("UPDATE state SET n=100 WHERE fid='r0'").second);
  ASSERT_FALSE(dbtest::W(holder).Commit());
  for (int i = 0; i < 3 && queue_->Count() > 0; i++) SqlTextPass(*queue_, restore.ds, clock_, utils::Duration());
  EXPECT_EQ(queue_->Count(), 0);
  EXPECT_EQ(First("SELECT n FROM state WHERE fid='r0'"), std::to_string(kReports - 1));
  EXPECT_EQ(Count("k LIKE 'r%'"), kStations * kReports);
}

// However many rows another client holds, the texts of the other rows land
// in the same pass: only the first lock waits of a pass are waited out,
// later held rows fail at once and their texts wait aside in order.
TEST_P(SqlTextFaults, ManyHeldRowsStopNothing) {
  for (const int held : {10, 50}) {
    SCOPED_TRACE(std::to_string(held) + " rows held");
    auto db = dbs_->OpenMain();
    for (const char* sql : {"DELETE FROM hist", "DELETE FROM state"}) ASSERT_FALSE(dbtest::W(db).Exec(sql).second);
    constexpr int kFree = 20, kReports = 3, kOthers = 100;
    for (int s = 0; s < held; s++)
      ASSERT_FALSE(dbtest::W(db).Exec("INSERT INTO state (fid, n) VALUES ('h" + std::to_string(s) + "', -1)").second);
    for (int s = 0; s < kFree; s++)
      ASSERT_FALSE(dbtest::W(db).Exec("INSERT INTO state (fid, n) VALUES ('u" + std::to_string(s) + "', -1)").second);
    // Those rows alone, by their key (a scan would lock every row it reads).
    auto holder = dbs_->OpenMain();
    ASSERT_FALSE(dbtest::W(holder).BeginTrans());
    for (int s = 0; s < held; s++)
      ASSERT_FALSE(dbtest::W(holder).Exec("SELECT * FROM state WHERE fid='h" + std::to_string(s) + "' FOR UPDATE").second);
    auto upsert = [&](const std::string& fid, int n) {
      ASSERT_FALSE(queue_->Push({"INSERT INTO state (fid, n) VALUES ('" + fid + "', " + std::to_string(n) +
                                 ") ON DUPLICATE KEY UPDATE n=VALUES(n)"}));
    };
    for (int r = 0; r < kReports; r++) {
      for (int s = 0; s < held; s++) upsert("h" + std::to_string(s), r);
      for (int s = 0; s < kFree; s++) upsert("u" + std::to_string(s), r);
      for (int j = 0; j < kOthers; j++) PushHist("o", r * kOthers + j);
    }
    Pass();
    EXPECT_EQ(Count("k='o'"), kReports * kOthers);
    // The free rows merged with held ones wait aside one pass at most.
    for (int i = 0; i < 2; i++) Pass();
    EXPECT_EQ(First("SELECT COUNT(*) FROM state WHERE fid LIKE 'u%' AND n = " + std::to_string(kReports - 1)),
              std::to_string(kFree));
    EXPECT_EQ(First("SELECT COUNT(*) FROM state WHERE fid LIKE 'h%' AND n = -1"), std::to_string(held));
    EXPECT_EQ(queue_->Weight(), held * kReports);
    ASSERT_FALSE(dbtest::W(holder).Commit());
    Drain(4);
    EXPECT_EQ(queue_->Count(), 0);
    EXPECT_EQ(First("SELECT COUNT(*) FROM state WHERE n = " + std::to_string(kReports - 1)), std::to_string(held + kFree));
    EXPECT_EQ(Count("k='o'"), kReports * kOthers);
    EXPECT_EQ(First("SELECT COUNT(DISTINCT n) FROM hist WHERE k='o'"), std::to_string(kReports * kOthers));
  }
}

// A transaction lost on the wire at a round trip no text made, the check
// of @@in_transaction after a text failed on its own (1366) or the
// ROLLBACK after a lock wait, lives on in the server holding its rows. The
// connection recorded it: the next lock wait on those rows ends it, and
// every text lands once.
TEST_P(SqlTextFaults, LossAtTheCheckOrTheRollbackIsRecorded) {
  struct Case {
    const char* name;
    std::string at;    // the statement cut (held: its session lives on)
    bool heldByOther;  // another client holds the last row (a lock wait first)
  };
  const Case cases[] = {
      {"lost at the check", "SELECT @@in_transaction", false},
      {"lost at the ROLLBACK", "ROLLBACK", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    auto db = dbs_->OpenMain();
    for (const char* sql : {"DELETE FROM hist", "DELETE FROM state", "DELETE FROM kint"})
      ASSERT_FALSE(dbtest::W(db).Exec(sql).second);
    constexpr int kRows = 10;
    for (int s = 0; s <= kRows; s++)
      ASSERT_FALSE(dbtest::W(db).Exec("INSERT INTO state (fid, n) VALUES ('l" + std::to_string(s) + "', -1)").second);
    auto holder = dbs_->OpenMain();
    if (c.heldByOther) {
      ASSERT_FALSE(dbtest::W(holder).BeginTrans());
      ASSERT_FALSE(dbtest::W(holder).Exec("SELECT * FROM state WHERE fid='l" + std::to_string(kRows) + "' FOR UPDATE").second);
    }
    for (int s = 0; s < kRows; s++) ASSERT_FALSE(queue_->Push({"UPDATE state SET n=1 WHERE fid='l" + std::to_string(s) + "'"}));
    if (c.heldByOther) {
      ASSERT_FALSE(queue_->Push({"UPDATE state SET n=1 WHERE fid='l" + std::to_string(kRows) + "'"}));
    } else {
      ASSERT_FALSE(queue_->Push({"INSERT INTO kint (id, v) VALUES (1, 'not a number')"}));
    }
    proxy_->Arm(Cut::kHold, c.at);
    Pass();
    proxy_->Disarm();
    if (c.heldByOther) {
      ASSERT_FALSE(dbtest::W(holder).Commit());
    }
    for (int s = 0; s < kRows; s++) ASSERT_FALSE(queue_->Push({"UPDATE state SET n=2 WHERE fid='l" + std::to_string(s) + "'"}));
    for (int i = 0; i < 100; i++) PushHist("lf", i);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_LE(Drain(6), 4);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(queue_->Count(), 0);
    EXPECT_EQ(Count("k='lf'"), 100);
    EXPECT_EQ(First("SELECT COUNT(*) FROM state WHERE fid LIKE 'l%' AND n = 2"), std::to_string(kRows));
    EXPECT_EQ(First("SELECT COUNT(*) FROM kint"), "0");
    EXPECT_EQ(Lines(log, "SQL|WARN|SQL队列[" + ds_ + "]结束会话").size(), 1u) << log.All();
    proxy_->Release();
    EXPECT_EQ(First("SELECT COUNT(*) FROM state WHERE fid LIKE 'l%' AND n = 2"), std::to_string(kRows));
  }
}

// A text that breaks the link at each pass, and each time a cut at the
// mark DELETE after another transaction's commit: the link is not shown to
// work between the breaks, so nothing is dropped.
TEST_P(SqlTextFaults, CutAtTheMarkDeleteBetweenBreaksDropsNothing) {
  const auto before = SqlTextPassCounters();
  ASSERT_FALSE(queue_->Push({"INSERT INTO hist (k, n, pad) VALUES ('bz', 0, 'brittle')"}));
  proxy_->Arm(Cut::kBefore, "brittle", true);
  for (int round = 1; round <= 6; round++) {
    PushHist("bf", round);
    proxy_->ArmAlso(Cut::kBefore, "DELETE FROM sqltext_pass_mark WHERE fid");
    Pass();
    clock_.Advance(kSqlTextBreakSpacing.ToChrono());
  }
  EXPECT_EQ(Count("k='bf'"), 6);
  EXPECT_EQ(SqlTextPassCounters().dropped - before.dropped, 0);
  EXPECT_EQ(queue_->Weight(), 1);
  proxy_->Disarm();
  Drain(2);
  EXPECT_EQ(queue_->Count(), 0);
  EXPECT_EQ(Count("k='bz'"), 1);
  EXPECT_EQ(Count("k='bf'"), 6);
}

// Two passes meeting a lock wait at once never both end the same session.
TEST_P(SqlTextFaults, OneSessionIsEndedOnceByTwoPasses) {
  using namespace tollgate::sqltext;
  auto qs = StateOf(*queue_, clock_);
  SessionBook& book = SessionBookOf(ds_);
  for (int round = 0; round < 20; round++) {
    testsupport::LogCapture log;
    auto lost = dbs_->OpenMain();
    ASSERT_FALSE(dbtest::W(lost).BeginTrans());
    const std::string id = dbutils::GetFirstValAsStr(*lost, "", "SELECT CONNECTION_ID()");
    // The server lists a session idle once it has ended its statement, a
    // moment after answering it; until then the book rightly asks again.
    ASSERT_TRUE(testsupport::Eventually(
        [&] { return First("SELECT COMMAND FROM information_schema.PROCESSLIST WHERE ID = " + id) == "Sleep"; }));
    book.Record({static_cast<uint64_t>(std::stoll(id)), std::chrono::steady_clock::now()});
    std::vector<std::thread> passes;
    for (int t = 0; t < 2; t++) {
      passes.emplace_back([&] {
        auto [c, err] = PrjConf::GetDBConn(ds_);
        if (err) return;
        (void)book.EndLost(*c, KillFailLog(*qs));
      });
    }
    for (auto& t : passes) t.join();
    EXPECT_EQ(Lines(log, "SQL|WARN|SQL队列[" + ds_ + "]结束会话" + id + ":").size(), 1u) << "round " << round << log.All();
  }
}

// A half-open COMMIT's session stays in the book through many ordinary
// losses after it (each recorded, each session gone from the server): the
// book clears the ended ones, and the pending mark is still answered at
// once by ending that session.
TEST_P(SqlTextFaults, LiveSessionOutlivesManyLosses) {
  testsupport::LogCapture log;
  for (int i = 1; i <= 3; i++) PushHist("hc", i);
  proxy_->Arm(Cut::kHold, kCommit);
  Pass();
  ASSERT_EQ(queue_->Count(), 1);
  auto other = utils::NewQueueTaskFunc<SqlTexts>();
  other->ConfigGrowWorkerIfTaskNum(0).ConfigMaxQueueSize(kDbQueueBound).ConfigWeigh(SqlTextsWeight);
  ASSERT_FALSE(other->Push({"INSERT INTO hist (k, n) VALUES ('ol', 1)"}));
  for (int i = 0; i < 70; i++) {
    proxy_->Arm(Cut::kBefore, kMark);  // a transaction lost at its mark
    SqlTextPass(*other, ds_, clock_, utils::Duration());
  }
  proxy_->Disarm();
  EXPECT_LE(sqltext::SessionBookOf(ds_).Recorded(), sqltext::kLostSessionsKept + 1);
  for (int i = 0; i < 50; i++) PushHist("hf", i);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_LE(Drain(4), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(queue_->Count(), 0);
  EXPECT_EQ(Count("k='hc'"), 3);
  EXPECT_EQ(Count("k='hf'"), 50);
  EXPECT_EQ(Lines(log, "SQL|WARN|SQL队列[" + ds_ + "]结束会话").size(), 1u) << log.All();
  EXPECT_EQ(log.All().find("断线会话记录已满"), std::string::npos) << log.All();
  proxy_->Release();
  EXPECT_EQ(Count("k='hc'"), 3);
  SqlTextPass(*other, ds_, clock_, utils::Duration());
  EXPECT_EQ(other->Count(), 0);
  EXPECT_EQ(Count("k='ol'"), 1);
  other->Stop();
}

// A table with two unique keys (gnss_device's shape: fid, ftid): a keyed
// UPDATE or DELETE by either key writes one row. One row held sends only
// its own texts aside; the other rows land by the next pass, and the held
// row's texts land in their order after the release, the one naming it by
// its other key last.
TEST_P(SqlTextFaults, RowsOfATableWithTwoUniqueKeysAreToldByEitherKey) {
  constexpr int kDevices = 20, kReports = 3;
  auto db = dbs_->OpenMain();
  for (int d = 0; d < kDevices; d++)
    ASSERT_FALSE(dbtest::W(db).Exec("INSERT INTO dev (fid, ftid, n) VALUES (" + std::to_string(d + 1) + ", 't" + std::to_string(d) +
                          "', -1)").second);
  auto holder = dbs_->OpenMain();
  ASSERT_FALSE(dbtest::W(holder).BeginTrans());
  ASSERT_FALSE(dbtest::W(holder).Exec("SELECT * FROM dev WHERE ftid='t3' FOR UPDATE").second);
  for (int r = 0; r < kReports; r++) {
    for (int d = 0; d < kDevices; d++) {
      ASSERT_FALSE(queue_->Push({"UPDATE dev SET n=" + std::to_string(r) + " WHERE ftid='t" + std::to_string(d) + "'"}));
      PushHist("t" + std::to_string(d), r);
    }
  }
  ASSERT_FALSE(queue_->Push({"DELETE FROM dev WHERE ftid='t19'"}));
  ASSERT_FALSE(queue_->Push({"UPDATE dev SET n=100 WHERE fid='4'"}));  // t3 by its other key
  for (int i = 0; i < 4 && queue_->Weight() > kReports + 1; i++) Pass();
  EXPECT_EQ(queue_->Weight(), kReports + 1);
  EXPECT_EQ(Count("k LIKE 't%'"), kDevices * kReports);
  EXPECT_EQ(First("SELECT COUNT(*) FROM dev WHERE n = " + std::to_string(kReports - 1)), std::to_string(kDevices - 2));
  EXPECT_EQ(First("SELECT COUNT(*) FROM dev WHERE ftid='t19'"), "0");
  EXPECT_EQ(First("SELECT n FROM dev WHERE ftid='t3'"), "-1");
  ASSERT_FALSE(dbtest::W(holder).Commit());
  Drain(3);
  EXPECT_EQ(queue_->Count(), 0);
  EXPECT_EQ(First("SELECT n FROM dev WHERE ftid='t3'"), "100");
  EXPECT_EQ(First("SELECT COUNT(*) FROM dev WHERE n = " + std::to_string(kReports - 1)), std::to_string(kDevices - 2));
  EXPECT_EQ(Count("k LIKE 't%'"), kDevices * kReports);
}

// An older transaction waits for the row too: the session named is the
// one holding the row, never a waiter ahead in the row's queue.
TEST_P(SqlTextFaults, HolderNamedIsNeverAnotherWaiter) {
  testsupport::LogCapture log;
  auto db = dbs_->OpenMain();
  ASSERT_FALSE(dbtest::W(db).Exec("INSERT INTO state (fid, n) VALUES ('w0', -1)").second);
  auto waiter = dbs_->OpenMain();
  ASSERT_FALSE(dbtest::W(waiter).Exec("SET SESSION innodb_lock_wait_timeout = 30").second);
  ASSERT_FALSE(dbtest::W(waiter).BeginTrans());
  ASSERT_FALSE(dbtest::W(waiter).Exec("INSERT INTO hist (k, n) VALUES ('ww', 0)").second);
  const std::string waiterId = dbutils::GetFirstValAsStr(*waiter, "", "SELECT CONNECTION_ID()");
  // The server renews its transaction tables only when they were not read
  // for 100 ms: read them no faster.
  auto trx = [&](const std::string& sql) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return First(sql);
  };
  // The waiter's transaction began at least a second (the tables' grain)
  // before the holder's.
  ASSERT_TRUE(testsupport::Eventually([&] {
    return trx("SELECT TIMESTAMPDIFF(SECOND, trx_started, NOW()) >= 1 FROM information_schema.INNODB_TRX "
                 "WHERE trx_mysql_thread_id = " + waiterId) == "1";
  }));
  auto holder = dbs_->OpenMain();
  ASSERT_FALSE(dbtest::W(holder).BeginTrans());
  ASSERT_FALSE(dbtest::W(holder).Exec("SELECT * FROM state WHERE fid='w0' FOR UPDATE").second);
  const std::string holderId = dbutils::GetFirstValAsStr(*holder, "", "SELECT CONNECTION_ID()");
  utils::Error waitErr;
  std::thread waits([&] { waitErr = dbtest::W(waiter).Exec("UPDATE state SET n=7 WHERE fid='w0'").second; });
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{waits};
  ASSERT_TRUE(testsupport::Eventually([&] {
    return trx("SELECT trx_state FROM information_schema.INNODB_TRX WHERE trx_mysql_thread_id = " + waiterId) ==
           "LOCK WAIT";
  }));
  ASSERT_FALSE(queue_->Push({"UPDATE state SET n=1 WHERE fid='w0'"}));
  Pass();
  EXPECT_EQ(Lines(log, "SQL|WARN|SQL队列[" + ds_ + "]等待行锁超时,持锁会话:" + holderId + " ").size(), 1u) << log.All();
  ASSERT_FALSE(dbtest::W(holder).RollBack());
  waits.join();
  ASSERT_FALSE(dbtest::W(waiter).RollBack());
  Drain(2);
  EXPECT_EQ(queue_->Count(), 0);
  EXPECT_EQ(First("SELECT n FROM state WHERE fid='w0'"), "1");
}

// A split pass waits out kSqlTextHeldWaitsPerPass lock waits in all, not
// that many in each of its parts: rows held in every part cost it a few
// waits (the server's row-lock time), and every other text lands.
TEST_P(SqlTextFaults, SplitPassWaitsOutItsHeldWaitsOnceInAll) {
  constexpr int kHeld = 40, kOthers = 2500;
  auto db = dbs_->OpenMain();
  auto holder = dbs_->OpenMain();
  ASSERT_FALSE(dbtest::W(holder).BeginTrans());
  for (int s = 0; s < kHeld; s++) {
    const std::string fid = "p" + std::to_string(s);
    ASSERT_FALSE(dbtest::W(db).Exec("INSERT INTO state (fid, n) VALUES ('" + fid + "', -1)").second);
    ASSERT_FALSE(dbtest::W(holder).Exec("SELECT * FROM state WHERE fid='" + fid + "' FOR UPDATE").second);
    // An upsert and an UPDATE of the row: statements of their own.
    ASSERT_FALSE(queue_->Push({"INSERT INTO state (fid, n) VALUES ('" + fid + "', 1) ON DUPLICATE KEY UPDATE n=VALUES(n)"}));
    ASSERT_FALSE(queue_->Push({"UPDATE state SET n=2 WHERE fid='" + fid + "'"}));
  }
  for (int j = 0; j < kOthers; j++) PushHist("po", j);
  auto lockMs = [&] {
    return std::atoll(
        First("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'INNODB_ROW_LOCK_TIME'").c_str());
  };
  const int64_t before = lockMs();
  Pass();
  const int64_t waited = lockMs() - before;
  EXPECT_EQ(Count("k='po'"), kOthers);
  // 1 s each: those of the pass (one under way in each part at most when
  // the count is reached), and the probe that names the holder.
  EXPECT_LT(waited, (kSqlTextHeldWaitsPerPass + kSqlTextParts - 1) * 1000 + sqltext::kBlockerProbeWait * 1000 + testsupport::Scaled(std::chrono::milliseconds(500)).count());
  EXPECT_EQ(queue_->Weight(), 2 * kHeld);
  ASSERT_FALSE(dbtest::W(holder).Commit());
  Drain(4);
  EXPECT_EQ(queue_->Count(), 0);
  EXPECT_EQ(First("SELECT COUNT(*) FROM state WHERE fid LIKE 'p%' AND n = 2"), std::to_string(kHeld));
  EXPECT_EQ(Count("k='po'"), kOthers);
}

// The program's account without SUPER (as the README sets it up), under a
// feed: the server read-only for a while (a planned switch-over), the
// account's INSERT and UPDATE revoked for a while. Every text waits in its
// queue and lands once after, the rows end at the last report, nothing is
// dropped, and the log says once what to do (not to run tollgate-schema).
// A table refused alone while other texts land is the texts' own fault.
TEST_P(SqlTextFaults, ServerOrAccountRefusingWritesForAWhileLosesNothing) {
  auto root = dbs_->OpenMain();
  const std::string db = dbs_->MainDb();
  const std::string user = "'tg_plain'@'127.0.0.1'";
  const std::vector<std::string> tables = {"hist", "state", "sqltext_pass_mark"};
  auto onTables = [&](const std::string& verb, const std::string& rights, const std::string& to) {
    for (const auto& t : tables)
      if (auto err = dbtest::W(root).Exec(verb + " " + rights + " ON `" + db + "`.`" + t + "` " + to + " " + user).second) return err;
    return utils::Error();
  };
  ASSERT_FALSE(dbtest::W(root).Exec("CREATE USER IF NOT EXISTS " + user + " IDENTIFIED BY 'plainpw'").second);
  ASSERT_FALSE(onTables("GRANT", "SELECT, INSERT, UPDATE, DELETE", "TO"));
  testsupport::DbFacts facts = dbs_->Facts();
  facts.port = proxy_->Port();
  facts.user = "tg_plain";
  facts.password = "plainpw";
  // Other suites of the shared server may hold tables a while: read_only
  // waits for them, as an administrator's session would.
  ASSERT_FALSE(dbtest::W(root).Exec("SET SESSION lock_wait_timeout = 600").second);
  struct Restore {
    dbutils::DBConn& root;
    std::string ds;
    ~Restore() {
      (void)dbtest::W(root).Exec("SET GLOBAL read_only = 0");
      PrjConf::RemoveDatasource(ds);
    }
  } restore{*root, ds_ + "_plain"};
  const std::string& ds = restore.ds;
  ASSERT_TRUE(PrjConf::ConfigDatasourceAll(ds, testsupport::ConnString(facts, db), "mysql", "mysql", "", ""));
  struct Case {
    const char* name;
    std::function<utils::Error()> refuse, allow;
  };
  const Case cases[] = {
      {"read-only", [&] { return dbtest::W(root).Exec("SET GLOBAL read_only = 1").second; },
       [&] { return dbtest::W(root).Exec("SET GLOBAL read_only = 0").second; }},
      {"INSERT and UPDATE revoked", [&] { return onTables("REVOKE", "INSERT, UPDATE", "FROM"); },
       [&] { return onTables("GRANT", "INSERT, UPDATE", "TO"); }},
  };
  constexpr int kReports = 300, kStations = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    for (const char* sql : {"DELETE FROM hist", "DELETE FROM state"}) ASSERT_FALSE(dbtest::W(root).Exec(sql).second);
    const auto before = SqlTextPassCounters();
    auto served = utils::NewQueueTaskFunc<SqlTexts>();
    StartSqlTextQueue(*served, ds, utils::SystemClock::Instance(), 50 * utils::Millisecond, 200000);
    auto feed = [&](int from, int to) {
      for (int r = from; r < to; r++) {
        const std::string n = std::to_string(r), fid = "rs" + std::to_string(r % kStations);
        EXPECT_FALSE(served->Push({"INSERT INTO state (fid, n) VALUES ('" + fid + "', " + n + ") ON DUPLICATE KEY UPDATE n=VALUES(n)"}));
        EXPECT_FALSE(served->Push({"INSERT INTO hist (k, n) VALUES ('rw', " + n + ")"}));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the reports' pace
      }
    };
    feed(0, kReports / 3);
    ASSERT_FALSE(c.refuse());
    feed(kReports / 3, 2 * kReports / 3);
    // Refused for as long as it takes the queue to meet it and say so.
    const bool told = testsupport::Eventually(
        [&] { return !Lines(log, "SQL|WARN|SQL队列[" + ds + "]数据库拒绝写入,").empty(); }, std::chrono::seconds(10));
    ASSERT_FALSE(c.allow());
    EXPECT_TRUE(told) << log.All();
    feed(2 * kReports / 3, kReports);
    const bool drained = testsupport::Eventually(
        [&] { return served->Weight() == 0 && Count("k='rw'") >= kReports; }, std::chrono::seconds(20));
    served->Stop();
    ASSERT_TRUE(drained) << served->String() << log.All();
    EXPECT_EQ(Count("k='rw'"), kReports);
    EXPECT_EQ(First("SELECT COUNT(DISTINCT n) FROM hist WHERE k='rw'"), std::to_string(kReports));
    std::string last;
    for (int s = 0; s < kStations; s++)
      last += (s ? "," : "") + std::to_string(kReports - kStations + ((s - kReports % kStations + kStations) % kStations));
    EXPECT_EQ(First("SELECT GROUP_CONCAT(n ORDER BY fid) FROM state WHERE fid LIKE 'rs%'"), last);
    EXPECT_EQ(SqlTextPassCounters().dropped - before.dropped, 0);
    EXPECT_EQ(served->PushFailCnt(), 0);
    // Once for the server; while the rights are taken table by table, a
    // table refused before the mark table is named on a line of its own.
    EXPECT_EQ(Lines(log, "SQL|WARN|SQL队列[" + ds + "]数据库拒绝写入,").size(), 1u) << log.All();
    EXPECT_EQ(log.All().find("tollgate-schema"), std::string::npos) << log.All();
    EXPECT_EQ(log.All().find("执行异常"), std::string::npos) << log.All();
  }
  // Refused for one table only while the others' texts land: the fault is
  // the texts' own, and they are dropped (counted) once others committed.
  {
    SCOPED_TRACE("one table refused");
    testsupport::LogCapture log;
    for (const char* sql : {"DELETE FROM hist", "DELETE FROM state"}) ASSERT_FALSE(dbtest::W(root).Exec(sql).second);
    ASSERT_FALSE(dbtest::W(root).Exec("REVOKE INSERT ON `" + db + "`.`hist` FROM " + user).second);
    const auto before = SqlTextPassCounters();
    constexpr int kTexts = 20;
    for (int r = 0; r < kTexts; r++) {
      ASSERT_FALSE(queue_->Push({"INSERT INTO hist (k, n) VALUES ('ro', " + std::to_string(r) + ")"}));
      ASSERT_FALSE(queue_->Push({"INSERT INTO state (fid, n) VALUES ('ro', " + std::to_string(r) +
                                 ") ON DUPLICATE KEY UPDATE n=VALUES(n)"}));
    }
    for (int i = 0; i < 4 && queue_->Count() > 0; i++) SqlTextPass(*queue_, ds, clock_, utils::Duration());
    ASSERT_FALSE(dbtest::W(root).Exec("GRANT INSERT ON `" + db + "`.`hist` TO " + user).second);
    EXPECT_EQ(queue_->Count(), 0);
    EXPECT_EQ(First("SELECT n FROM state WHERE fid='ro'"), std::to_string(kTexts - 1));
    EXPECT_EQ(Count("k='ro'"), 0);
    EXPECT_EQ(SqlTextPassCounters().dropped - before.dropped, kTexts);
  }
}

// A table that refuses (full, or held whole by another client; of keyless
// inserts or of keyed upserts) with more than a pass's worth of its texts
// waiting: the texts of another table pushed meanwhile land at the next
// pass, within a lock wait. Past the bound of one table's waiting texts its
// further texts are refused, counted under its name. Once it takes writes
// again every text waiting lands once, each station's rows keep their
// order in both tables, and keyed rows end at their last text kept.
TEST_P(SqlTextFaults, RefusingTableHoldsBackOnlyItsOwnTexts) {
  auto db = dbs_->OpenMain();
  auto holder = dbs_->OpenMain();
  struct Case {
    const char* name;
    std::string table;  // refusing: rt_hist (keyless inserts) or ft_state (keyed upserts)
    std::function<utils::Error()> refuse, allow;
  };
  const Case cases[] = {
      {"table full", "rt_hist", [&] { return dbtest::W(db).Exec("INSERT INTO rt_full VALUES (1)").second; },
       [&] { return dbtest::W(db).Exec("DELETE FROM rt_full").second; }},
      {"table held", "rt_hist", [&] { return dbtest::W(holder).Exec("LOCK TABLES rt_hist WRITE").second; },
       [&] { return dbtest::W(holder).Exec("UNLOCK TABLES").second; }},
      {"keyed table full", "ft_state", [&] { return dbtest::W(db).Exec("INSERT INTO ft_full VALUES ('ft_state')").second; },
       [&] { return dbtest::W(db).Exec("DELETE FROM ft_full").second; }},
  };
  constexpr int kStations = 10, kFirst = 10500, kOthers = 10;
  struct Allow {
    const Case* c = nullptr;
    ~Allow() {
      if (c) (void)c->allow();
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    for (const char* sql : {"DELETE FROM rt_hist", "DELETE FROM rt_shard", "DELETE FROM ft_state"})
      ASSERT_FALSE(dbtest::W(db).Exec(sql).second);
    const bool keyed = c.table == "ft_state";
    queue_->Stop();
    queue_ = utils::NewQueueTaskFunc<SqlTexts>();
    queue_->ConfigGrowWorkerIfTaskNum(0).ConfigMaxQueueSize(200000).ConfigWeigh(SqlTextsWeight);
    const auto before = SqlTextPassCounters();
    int next[2][kStations] = {};
    int pushed = 0, lastKept[kStations] = {};  // of the refusing table: texts, and each station's last within the bound
    auto push = [&](const std::string& table, int n) {
      const int t = table == c.table ? 0 : 1;
      for (int i = 0; i < n; i++) {
        const int s = i % kStations;
        const std::string k = "'s" + std::to_string(s) + "'", v = std::to_string(next[t][s]++);
        if (t == 0 && pushed++ < kSqlTextTableWaitMax) lastKept[s] = next[t][s] - 1;
        ASSERT_FALSE(queue_->Push({t == 0 && keyed ? "INSERT INTO ft_state (fid, n) VALUES (" + k + ", " + v +
                                                         ") ON DUPLICATE KEY UPDATE n=VALUES(n)"
                                                   : "INSERT INTO " + table + " (k, n) VALUES (" + k + ", " + v + ")"}));
      }
    };
    ASSERT_FALSE(c.refuse());
    Allow allow{&c};
    push(c.table, kFirst);
    for (int i = 0; i < 3; i++) Pass();
    ASSERT_EQ(queue_->Weight(), kFirst);
    // However many wait, another table's texts land at the next pass.
    push("rt_shard", kOthers);
    const auto started = std::chrono::steady_clock::now();
    Pass();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(First("SELECT COUNT(*) FROM rt_shard"), std::to_string(kOthers));
    EXPECT_LT(took, std::chrono::seconds(5 * testsupport::Slowness()));
    // Past the bound the table's new texts are refused, counted under its
    // name; the others go on.
    constexpr int kOver = 100;
    const int32_t refusedBefore = queue_->PushFailCnt();
    push(c.table, static_cast<int>(kSqlTextTableWaitMax) - kFirst + kOver);
    push("rt_shard", kOthers);
    // The fresh texts ahead of them are taken a pass's worth at a time.
    for (int i = 0; i < 4; i++) Pass();
    EXPECT_EQ(First("SELECT COUNT(*) FROM rt_shard"), std::to_string(2 * kOthers));
    EXPECT_EQ(queue_->PushFailCnt() - refusedBefore, kOver);
    EXPECT_EQ(SqlTextPassCounters().dropped - before.dropped, kOver);
    EXPECT_EQ(queue_->Weight(), kSqlTextTableWaitMax);
    EXPECT_EQ(Lines(log, "SQL|WARN|SQL队列[" + ds_ + "]表" + c.table + "等待写入的SQL已达上限").size(), 1u) << log.All();
    // Refusals within the line's interval are held back, written at a stop.
    push(c.table, 5);
    Pass();
    const SqlTextRefusals logged = SqlTextRefusalsLogged();
    EXPECT_EQ(sqltext::FlushTableRefusals(*queue_, ds_), 5);
    // Named as refused for their table, not by a full queue.
    const SqlTextRefusals told = SqlTextRefusalsLogged() - logged;
    EXPECT_EQ(told.table, 5);
    EXPECT_EQ(told.queueFull, 0);
    EXPECT_EQ(Lines(log, "SQL|WARN|SQL队列[" + ds_ + "]表" + c.table + "等待写入的SQL已达上限32768条,5条新SQL被拒绝丢弃(累计105条)").size(), 1u)
        << log.All();
    ASSERT_FALSE(c.allow());
    allow.c = nullptr;
    Drain(40);
    EXPECT_EQ(queue_->Count(), 0);
    if (keyed) {
      // Each row at the last text within the bound.
      std::string want;
      for (int s = 0; s < kStations; s++) want += (s ? "," : "") + std::to_string(lastKept[s]);
      EXPECT_EQ(First("SELECT GROUP_CONCAT(n ORDER BY fid) FROM ft_state"), want);
    } else {
      EXPECT_EQ(First("SELECT COUNT(*) FROM rt_hist"), std::to_string(kSqlTextTableWaitMax));
      EXPECT_EQ(First("SELECT COUNT(DISTINCT k, n) FROM rt_hist"), std::to_string(kSqlTextTableWaitMax));
    }
    for (const char* table : {"rt_hist", "rt_shard"}) {
      EXPECT_EQ(First(std::string("SELECT COUNT(*) FROM (SELECT n, LAG(n) OVER (PARTITION BY k ORDER BY id) AS p FROM ") +
                      table + ") x WHERE p >= n"),
                "0")
          << table;
    }
  }
}

namespace {

// Reports of stations as the queues write them, one text of each kind per
// report: a keyed upsert (ft_state), a keyed UPDATE (ft_dev), a keyless
// insert (ft_hist) and an insert into the station's shard (ft_shard0/1).
struct Reports {
  int stations;
  int next = 0;             // the next report's number
  std::string prefix = "s";  // of the stations' names
  void Push(SqlTextQueue& q, int n) {
    for (int r = 0; r < n; r++, next++) {
      for (int s = 0; s < stations; s++) {
        const std::string k = "'" + prefix + std::to_string(s) + "'", v = std::to_string(next);
        const std::string shard = "ft_shard" + std::to_string(s % 2);
        for (const std::string& sql :
             {"INSERT INTO ft_state (fid, n) VALUES (" + k + ", " + v + ") ON DUPLICATE KEY UPDATE n=VALUES(n)",
              "UPDATE ft_dev SET n=" + v + " WHERE ftid=" + k, "INSERT INTO ft_hist (k, n) VALUES (" + k + ", " + v + ")",
              "INSERT INTO " + shard + " (k, n) VALUES (" + k + ", " + v + ")"})
          ASSERT_FALSE(q.Push({sql}));
      }
    }
  }
  // Texts of a table per report.
  int PerReport(const std::string& table) const {
    if (table == "ft_shard0") return (stations + 1) / 2;
    if (table == "ft_shard1") return stations / 2;
    return stations;
  }
};

// Checks table t at the reports [0, upTo) of r's stations, those of
// [lostFrom, lostTo) left out: the keyed tables at the last report (ft_dev's
// rows are there from the start, at -1), the others with each report's row
// once, in order. first runs a query.
void ExpectReportsAt(const std::function<std::string(const std::string&)>& first, const Reports& r, const std::string& t,
                     int upTo, int lostFrom = 0, int lostTo = 0) {
  SCOPED_TRACE(t + " " + r.prefix);
  const std::string key = t == "ft_state" ? "fid" : t == "ft_dev" ? "ftid" : "k";
  const std::string of = " WHERE " + key + " LIKE '" + r.prefix + "%'";
  if (key != "k") {
    EXPECT_EQ(first("SELECT COUNT(*) FROM " + t + of + " AND n = " + std::to_string(upTo - 1)),
              std::to_string(upTo > 0 || t == "ft_dev" ? r.stations : 0));
    return;
  }
  const std::string n = std::to_string((upTo - (lostTo - lostFrom)) * r.PerReport(t));
  EXPECT_EQ(first("SELECT COUNT(*) FROM " + t + of), n);
  EXPECT_EQ(first("SELECT COUNT(DISTINCT k, n) FROM " + t + of), n);
  EXPECT_EQ(first("SELECT COUNT(*) FROM " + t + of + " AND n >= " + std::to_string(lostFrom) + " AND n < " +
                  std::to_string(lostTo)),
            "0");
  EXPECT_EQ(first("SELECT COUNT(*) FROM (SELECT n, LAG(n) OVER (PARTITION BY k ORDER BY id) AS p FROM " + t + of +
                  ") x WHERE p >= n"),
            "0");
}

}  // namespace

// Tables refusing writes (full) while the other tables of their queue take
// them, for each kind of text and one or two tables at a time: the other
// tables get every text at each pass, each row at its newest state,
// however long the refusing ones refuse; the refusing tables' texts wait
// (none refused, none dropped) and land once, in order, when they take
// writes again.
TEST_P(SqlTextFaults, FullTablesHoldBackOnlyTheirOwnTextsOfEveryKind) {
  auto db = dbs_->OpenMain();
  struct Case {
    const char* name;
    std::vector<std::string> full;
  };
  const Case cases[] = {
      {"keyed upsert", {"ft_state"}},
      {"keyed UPDATE", {"ft_dev"}},
      {"keyless insert", {"ft_hist"}},
      {"shard insert", {"ft_shard0"}},
      {"two keyed tables", {"ft_state", "ft_dev"}},
      {"two insert tables", {"ft_hist", "ft_shard1"}},
      {"keyed upsert and shard insert", {"ft_state", "ft_shard0"}},
  };
  // Over kSqlTextSplitAt texts a round: a pass runs in parts.
  constexpr int kStations = 10, kRound = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(FreshFtTables(kStations));
    const auto before = SqlTextPassCounters();
    for (const auto& t : c.full) ASSERT_FALSE(dbtest::W(db).Exec("INSERT INTO ft_full VALUES ('" + t + "')").second);
    auto refusing = [&](const std::string& t) { return std::find(c.full.begin(), c.full.end(), t) != c.full.end(); };
    auto first = [&](const std::string& sql) { return First(sql); };
    auto expectAt = [&](const std::string& t, int upTo) { ExpectReportsAt(first, Reports{kStations}, t, upTo); };
    Reports reports{kStations};
    int64_t waiting = 0;
    for (int round = 1; round <= 3; round++) {
      SCOPED_TRACE("round " + std::to_string(round));
      reports.Push(*queue_, kRound);
      for (const char* t : kFullTables)
        if (refusing(t)) waiting += kRound * reports.PerReport(t);
      // One pass: every table that takes writes is at the newest report.
      Pass();
      for (const char* t : kFullTables) expectAt(t, refusing(t) ? 0 : round * kRound);
      EXPECT_EQ(queue_->Weight(), waiting);
    }
    EXPECT_EQ(queue_->PushFailCnt(), 0);
    // Each refusing table named, once in the interval.
    for (const auto& t : c.full)
      EXPECT_EQ(Lines(log, "SQL|WARN|SQL队列[" + ds_ + "]数据库拒绝写入表" + t + ",").size(), 1u) << log.All();
    ASSERT_FALSE(dbtest::W(db).Exec("DELETE FROM ft_full").second);
    reports.Push(*queue_, 1);
    Drain(10);
    EXPECT_EQ(queue_->Count(), 0);
    for (const char* t : kFullTables) expectAt(t, reports.next);
    EXPECT_EQ(SqlTextPassCounters().dropped - before.dropped, 0);
  }
}

// Every table of the texts refusing, each after its transaction's mark
// landed: nothing commits, and each pass waits before the next try,
// doubling, as after the server's refusal; nothing is lost.
TEST_P(SqlTextFaults, EveryTableRefusingWaitsBeforeTheNextTry) {
  auto db = dbs_->OpenMain();
  for (const char* t : kFullTables) ASSERT_FALSE(dbtest::W(db).Exec(std::string("DELETE FROM ") + t).second);
  ASSERT_FALSE(dbtest::W(db).Exec("DELETE FROM ft_full").second);
  ASSERT_FALSE(dbtest::W(db).Exec("INSERT INTO ft_dev (ftid, n) VALUES ('s0', -1), ('s1', -1)").second);
  for (const char* t : kFullTables) ASSERT_FALSE(dbtest::W(db).Exec(std::string("INSERT INTO ft_full VALUES ('") + t + "')").second);
  Reports reports{2};
  reports.Push(*queue_, 3);
  for (const auto waitMs : {250, 500}) {
    SCOPED_TRACE(waitMs);
    std::thread pass([&] { SqlTextPass(*queue_, ds_, clock_, 5 * utils::Second); });
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(std::chrono::milliseconds(waitMs - 1));
    EXPECT_EQ(clock_.Sleepers(), 1u);
    clock_.Advance(std::chrono::milliseconds(1));
    pass.join();
  }
  EXPECT_EQ(queue_->Weight(), 3 * 8);
  ASSERT_FALSE(dbtest::W(db).Exec("DELETE FROM ft_full").second);
  Drain(3);
  EXPECT_EQ(queue_->Count(), 0);
  EXPECT_EQ(First("SELECT COUNT(*) FROM ft_dev WHERE n = 2"), "2");
  EXPECT_EQ(First("SELECT COUNT(*) FROM ft_hist"), "6");
}

// A table of keyed rows held whole by another client (LOCK TABLES) for
// many passes: each pass lands the other tables' texts, at their newest
// state, and sets the held table's texts aside at the cost of a lock wait,
// not of a statement per row, also between the holder's lines. Once let
// go every row ends at its newest state.
TEST_P(SqlTextFaults, HeldTableCostsEachPassOneWaitNotOneStatementPerRow) {
  auto db = dbs_->OpenMain();
  constexpr int kStations = 300;
  for (const char* t : kFullTables) ASSERT_FALSE(dbtest::W(db).Exec(std::string("DELETE FROM ") + t).second);
  ASSERT_FALSE(dbtest::W(db).Exec("DELETE FROM ft_full").second);
  for (int s = 0; s < kStations; s++)
    ASSERT_FALSE(dbtest::W(db).Exec("INSERT INTO ft_dev (ftid, n) VALUES ('s" + std::to_string(s) + "', -1)").second);
  auto holder = dbs_->OpenMain();
  ASSERT_FALSE(dbtest::W(holder).Exec("LOCK TABLES ft_dev WRITE").second);
  struct Release {
    dbutils::DBConnPtr& holder;
    ~Release() {
      if (holder) (void)dbtest::W(holder).Exec("UNLOCK TABLES");
    }
  } release{holder};
  testsupport::LogCapture log;
  Reports reports{kStations};
  for (int round = 1; round <= 4; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    reports.Push(*queue_, 1);
    const auto before = SqlTextPassCounters();
    Pass();
    EXPECT_EQ(First("SELECT COUNT(*) FROM ft_state WHERE n = " + std::to_string(reports.next - 1)),
              std::to_string(kStations));
    EXPECT_EQ(First("SELECT COUNT(*) FROM ft_hist"), std::to_string(kStations * reports.next));
    EXPECT_EQ(queue_->Weight(), kStations * reports.next);
    // After the first pass's probe: a pass of 1 200 texts in a few statements.
    if (round > 1) {
      EXPECT_LT(SqlTextPassCounters().statements - before.statements, 20);
    }
  }
  EXPECT_EQ(Lines(log, "SQL|WARN|SQL队列[" + ds_ + "]等待表锁超时,表ft_dev被其他会话占用").size(), 1u) << log.All();
  ASSERT_FALSE(dbtest::W(holder).Exec("UNLOCK TABLES").second);
  holder.reset();
  Drain(5);
  EXPECT_EQ(queue_->Count(), 0);
  EXPECT_EQ(First("SELECT COUNT(*) FROM ft_dev WHERE n = " + std::to_string(reports.next - 1)), std::to_string(kStations));
}

// A table waiting aside (full) while other faults strike: a deadlock on
// another table or on the waiting one, a table refusing then taking writes
// again mid-pass, a right missing on one table, the server turning
// read-only, the connection cut right after a table's refusal. Whatever the
// fault, the tables it spares are at their newest state after the passes
// under it; once it ends every text lands once, in order, and only the
// texts refused for a missing right are dropped.
TEST_P(SqlTextFaults, TableWaitingAsideUnderOtherFaultsLosesNothing) {
  auto root = dbs_->OpenMain();
  const std::string db = dbs_->MainDb();
  const std::string user = "'tg_aside'@'127.0.0.1'";
  ASSERT_FALSE(dbtest::W(root).Exec("CREATE USER IF NOT EXISTS " + user + " IDENTIFIED BY 'asidepw'").second);
  ASSERT_FALSE(dbtest::W(root).Exec("GRANT ALL ON `" + db + "`.* TO " + user).second);
  ASSERT_FALSE(dbtest::W(root).Exec("SET SESSION lock_wait_timeout = 600").second);
  testsupport::DbFacts facts = dbs_->Facts();
  facts.port = proxy_->Port();
  facts.user = "tg_aside";
  facts.password = "asidepw";
  struct Restore {
    dbutils::DBConnPtr& root;
    std::string ds;
    CutProxy* proxy;
    ~Restore() {
      proxy->Disarm();
      (void)dbtest::W(root).Exec("SET GLOBAL read_only = 0");
      (void)dbtest::W(root).Exec("DELETE FROM ft_fail");
      (void)dbtest::W(root).Exec("DELETE FROM ft_full");
      PrjConf::RemoveDatasource(ds);
    }
  } restore{root, ds_ + "_aside", proxy_};
  const std::string& ds = restore.ds;
  ASSERT_TRUE(PrjConf::ConfigDatasourceAll(ds, testsupport::ConnString(facts, db), "mysql", "mysql", "", ""));
  auto exec = [&](const std::string& sql) { return dbtest::W(root).Exec(sql).second; };
  // Faults of one table at a time, outlasting the rollback of the statement
  // they fail (a table of no transactions): while ft_fail names a table, its
  // writes fail with errno, times more (-1: until told). Only while this
  // test runs: a table held whole would hold ft_fail, and so every table.
  struct Triggers {
    dbutils::DBConnPtr& root;
    ~Triggers() {
      for (const char* t : kFullTables)
        for (const char* when : {"INSERT", "UPDATE"})
          (void)dbtest::W(root).Exec(std::string("DROP TRIGGER IF EXISTS ") + t + "_fail_" + when);
    }
  } triggers{root};
  ASSERT_FALSE(exec("CREATE TABLE IF NOT EXISTS ft_fail (name VARCHAR(32) PRIMARY KEY, errno INT, times INT) ENGINE=MEMORY"));
  for (const char* t : kFullTables) {
    const std::string table = t;
    for (const char* when : {"INSERT", "UPDATE"})
      ASSERT_FALSE(exec("CREATE TRIGGER " + table + "_fail_" + when + " BEFORE " + when + " ON " + table +
                        " FOR EACH ROW BEGIN DECLARE e INT; SET e = (SELECT errno FROM ft_fail WHERE name = '" + table +
                        "' AND times <> 0); IF e IS NOT NULL THEN UPDATE ft_fail SET times = times - 1 WHERE name = '" +
                        table + "' AND times > 0; SIGNAL SQLSTATE 'HY000' SET MYSQL_ERRNO = e, "
                        "MESSAGE_TEXT = 'refused by ft_fail'; END IF; END"));
  }
  auto fail = [&](const std::string& table, int errnum, int times) {
    return exec("INSERT INTO ft_fail VALUES ('" + table + "', " + std::to_string(errnum) + ", " + std::to_string(times) + ")");
  };
  struct Case {
    const char* name;
    std::string waiting;                  // full from the first pass on
    std::function<utils::Error()> fault;  // before the second report round
    std::vector<std::string> behind;      // tables the fault may leave behind meanwhile
    std::string dropped;                  // a table whose texts of the round under the fault are dropped
  };
  const Case cases[] = {
      // ft_state's texts are each report's first: its piece is the first
      // statement after the transaction's mark, at every pass.
      {"deadlock on another table", "ft_state", [&] { return fail("ft_hist", 1213, 1); }, {}, ""},
      {"deadlock on the waiting table", "ft_hist",
       [&] {
         if (auto err = exec("DELETE FROM ft_full")) return err;
         return fail("ft_hist", 1213, 1);
       },
       {}, ""},
      {"another table refusing then taking writes mid-pass", "ft_state", [&] { return fail("ft_hist", 1114, 2); },
       {"ft_hist"}, ""},
      {"the waiting table taking writes between its pieces", "ft_hist",
       [&] {
         if (auto err = exec("DELETE FROM ft_full")) return err;
         return fail("ft_hist", 1114, 1);
       },
       {"ft_hist"}, ""},
      {"a right missing on another table", "ft_state", [&] { return fail("ft_hist", 1142, -1); }, {}, "ft_hist"},
      {"server read-only", "ft_state", [&] { return exec("SET GLOBAL read_only = 1"); },
       {"ft_dev", "ft_hist", "ft_shard0", "ft_shard1"}, ""},
      {"cut right after the refusal", "ft_state",
       [&] {
         proxy_->Arm(Cut::kBefore, "ROLLBACK");
         return utils::Error();
       },
       {}, ""},
      {"cut at the refusal's answer", "ft_state",
       [&] {
         proxy_->Arm(Cut::kAfterAnswer, "INSERT INTO ft_state");
         return utils::Error();
       },
       {}, ""},
  };
  constexpr int kStations = 4, kRound = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    ASSERT_FALSE(exec("DELETE FROM ft_fail"));
    ASSERT_NO_FATAL_FAILURE(FreshFtTables(kStations));
    const auto before = SqlTextPassCounters();
    auto pass = [&] { SqlTextPass(*queue_, ds, clock_, utils::Duration()); };
    auto first = [&](const std::string& sql) { return First(sql); };
    auto expectAt = [&](const std::string& t, int upTo, int lostFrom = 0, int lostTo = 0) {
      ExpectReportsAt(first, Reports{kStations}, t, upTo, lostFrom, lostTo);
    };
    Reports reports{kStations};
    ASSERT_FALSE(exec("INSERT INTO ft_full VALUES ('" + c.waiting + "')"));
    reports.Push(*queue_, kRound);
    pass();
    for (const char* t : kFullTables) expectAt(t, t == c.waiting ? 0 : kRound);
    const int cuts = proxy_->Cuts();
    ASSERT_FALSE(c.fault());
    reports.Push(*queue_, kRound);
    for (int i = 0; i < 2; i++) pass();
    if (std::string(c.name).starts_with("cut")) {
      EXPECT_EQ(proxy_->Cuts() - cuts, 1);
    }
    for (const char* t : kFullTables) {
      if (t == c.waiting || std::find(c.behind.begin(), c.behind.end(), t) != c.behind.end()) continue;
      expectAt(t, 2 * kRound, t == c.dropped ? kRound : 0, t == c.dropped ? 2 * kRound : 0);
    }
    proxy_->Disarm();
    ASSERT_FALSE(exec("SET GLOBAL read_only = 0"));
    ASSERT_FALSE(exec("DELETE FROM ft_fail"));
    ASSERT_FALSE(exec("DELETE FROM ft_full"));
    reports.Push(*queue_, 1);
    for (int i = 0; i < 10 && queue_->Count() > 0; i++) pass();
    EXPECT_EQ(queue_->Count(), 0);
    for (const char* t : kFullTables)
      expectAt(t, reports.next, t == c.dropped ? kRound : 0, t == c.dropped ? 2 * kRound : 0);
    const int64_t dropped = c.dropped.empty() ? 0 : kRound * Reports{kStations}.PerReport(c.dropped);
    EXPECT_EQ(SqlTextPassCounters().dropped - before.dropped, dropped);
    // A refusal of the server is never taken for its tables', nor a
    // table's for the server's.
    const std::string q = "SQL|WARN|SQL队列[" + ds + "]数据库拒绝写入";
    EXPECT_EQ(Lines(log, q + ",").size(), c.name == std::string("server read-only") ? 1u : 0u) << log.All();
    EXPECT_EQ(Lines(log, q + "表" + c.waiting + ",").size(), 1u) << log.All();
  }
}

// A table whose account lost a right to write it (INSERT or UPDATE
// revoked), for each kind of text, with 2 000 texts set aside at one pass
// (3 000, in a pass run in parts):
// at the next they are dropped together, on one line held back per table,
// and another table's text pushed meanwhile lands within that pass, a
// matter of seconds. Dropped are exactly the texts refused at two tries;
// those refused once land when the right is back, each row at its newest
// text.
TEST_P(SqlTextFaults, TableMissingARightDropsItsTextsTogetherWithoutStallingThePass) {
  auto root = dbs_->OpenMain();
  const std::string db = dbs_->MainDb();
  const std::string user = "'tg_right'@'127.0.0.1'";
  auto exec = [&](const std::string& sql) { return dbtest::W(root).Exec(sql).second; };
  ASSERT_FALSE(exec("CREATE USER IF NOT EXISTS " + user + " IDENTIFIED BY 'rightpw'"));
  ASSERT_FALSE(exec("GRANT CREATE TEMPORARY TABLES ON `" + db + "`.* TO " + user));
  auto grantAll = [&] {
    for (const char* t : {"ft_state", "ft_dev", "ft_hist", "ft_shard0", "sqltext_pass_mark"})
      if (auto err = exec("GRANT SELECT, INSERT, UPDATE, DELETE ON `" + db + "`.`" + t + "` TO " + user)) return err;
    return utils::Error();
  };
  ASSERT_FALSE(grantAll());
  testsupport::DbFacts facts = dbs_->Facts();
  facts.port = proxy_->Port();
  facts.user = "tg_right";
  facts.password = "rightpw";
  struct Restore {
    std::function<utils::Error()> grantAll;
    std::string ds;
    ~Restore() {
      (void)grantAll();
      PrjConf::RemoveDatasource(ds);
    }
  } restore{grantAll, ds_ + "_right"};
  const std::string& ds = restore.ds;
  ASSERT_TRUE(PrjConf::ConfigDatasourceAll(ds, testsupport::ConnString(facts, db), "mysql", "mysql", "", ""));
  struct Case {
    const char* name;
    std::string table, revoke;
    int refused;  // texts set aside at the first pass
  };
  const Case cases[] = {
      {"keyless insert losing INSERT", "ft_hist", "INSERT", 2000},
      {"keyless insert losing INSERT, a pass in parts", "ft_hist", "INSERT", 3000},
      {"keyed upsert losing INSERT and UPDATE", "ft_state", "INSERT, UPDATE", 2000},
      {"keyed upsert losing UPDATE", "ft_state", "UPDATE", 2000},
      {"keyed UPDATE losing UPDATE", "ft_dev", "UPDATE", 2000},
  };
  constexpr int kStations = 10, kOnce = 10, kOthers = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(FreshFtTables(kStations));
    const auto before = SqlTextPassCounters();
    const SqlTextRefusals loggedBefore = SqlTextRefusalsLogged();
    auto pass = [&] { SqlTextPass(*queue_, ds, clock_, utils::Duration()); };
    std::map<std::string, std::vector<int>> next;
    auto push = [&](const std::string& table, int n) {
      auto& at = next[table];
      at.resize(kStations);
      for (int i = 0; i < n; i++) {
        const int s = i % kStations;
        const std::string k = "'s" + std::to_string(s) + "'", v = std::to_string(at[s]++);
        const std::string sql =
            table == "ft_state" ? "INSERT INTO ft_state (fid, n) VALUES (" + k + ", " + v + ") ON DUPLICATE KEY UPDATE n=VALUES(n)"
            : table == "ft_dev" ? "UPDATE ft_dev SET n=" + v + " WHERE ftid=" + k
                                : "INSERT INTO " + table + " (k, n) VALUES (" + k + ", " + v + ")";
        ASSERT_FALSE(queue_->Push({sql}));
      }
    };
    auto count = [&](const std::string& t) { return First("SELECT COUNT(*) FROM " + t); };
    ASSERT_FALSE(exec("REVOKE " + c.revoke + " ON `" + db + "`.`" + c.table + "` FROM " + user));
    // Refused once: set aside, the other table lands.
    push(c.table, c.refused);
    push("ft_shard0", kOthers);
    pass();
    EXPECT_EQ(count("ft_shard0"), std::to_string(kOthers));
    ASSERT_EQ(queue_->Weight(), c.refused);
    // Refused again after others committed: dropped together, and the
    // other table's newest text lands in the same pass, at once.
    testsupport::LogCapture log;
    push(c.table, kOnce);
    push("ft_shard0", 1);
    const auto started = std::chrono::steady_clock::now();
    pass();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(count("ft_shard0"), std::to_string(kOthers + 1));
    EXPECT_LT(took, std::chrono::seconds(3 * testsupport::Slowness()));
    EXPECT_EQ(SqlTextPassCounters().dropped - before.dropped, c.refused);
    EXPECT_EQ(queue_->Weight(), kOnce);
    EXPECT_EQ(Lines(log, "SQL|WARN|SQL队列[" + ds + "]表" + c.table + "缺少写入权限,").size(), 1u) << log.All().substr(0, 4000);
    EXPECT_LE(log.TypedLines().size(), 3u) << log.All().substr(0, 4000);
    // Once the right is back the texts refused once land, and the later.
    ASSERT_FALSE(grantAll());
    push(c.table, kOnce);
    for (int i = 0; i < 5 && queue_->Count() > 0; i++) pass();
    EXPECT_EQ(queue_->Count(), 0);
    if (c.table == "ft_hist") {
      EXPECT_EQ(count("ft_hist"), std::to_string(2 * kOnce));
      EXPECT_EQ(First("SELECT COUNT(DISTINCT k, n) FROM ft_hist WHERE n >= " + std::to_string(c.refused / kStations)),
                std::to_string(2 * kOnce));
    } else {
      const std::string last = std::to_string(next[c.table][0] - 1);
      EXPECT_EQ(First("SELECT COUNT(*) FROM " + c.table + " WHERE n = " + last), std::to_string(kStations));
    }
    EXPECT_EQ(count("ft_shard0"), std::to_string(kOthers + 1));
    for (const char* t : {"ft_hist", "ft_shard0"})
      EXPECT_EQ(First(std::string("SELECT COUNT(*) FROM (SELECT n, LAG(n) OVER (PARTITION BY k ORDER BY id) AS p FROM ") +
                      t + ") x WHERE p >= n"),
                "0")
          << t;
    EXPECT_EQ(SqlTextPassCounters().dropped - before.dropped, c.refused);
    EXPECT_EQ(queue_->PushFailCnt(), c.refused);
    // The held-back count is written at a stop: the lines give every text
    // dropped, once.
    (void)sqltext::FlushTableRefusals(*queue_, ds);
    const SqlTextRefusals told = SqlTextRefusalsLogged() - loggedBefore;
    EXPECT_EQ(told.dropped, c.refused);
    EXPECT_EQ(told.table, 0);
  }
}

// Two queues (as the main and the logs queue) passing at once over the same
// tables, one table full: each queue's other tables are at the newest
// report after each of its passes, each queue names the table once, and
// once it takes writes every text of both lands once, in order.
TEST_P(SqlTextFaults, TwoQueuesWithATableRefusingLoseNothing) {
  auto db = dbs_->OpenMain();
  constexpr int kStations = 4, kRound = 30;
  for (const char* t : kFullTables) ASSERT_FALSE(dbtest::W(db).Exec(std::string("DELETE FROM ") + t).second);
  ASSERT_FALSE(dbtest::W(db).Exec("DELETE FROM ft_full").second);
  std::vector<Reports> reports = {{kStations, 0, "s"}, {kStations, 0, "q"}};
  for (const auto& r : reports)
    for (int s = 0; s < kStations; s++)
      ASSERT_FALSE(dbtest::W(db).Exec("INSERT INTO ft_dev (ftid, n) VALUES ('" + r.prefix + std::to_string(s) + "', -1)").second);
  std::vector<std::shared_ptr<SqlTextQueue>> queues;
  for (int i = 0; i < 2; i++) {
    queues.push_back(utils::NewQueueTaskFunc<SqlTexts>());
    queues.back()->ConfigGrowWorkerIfTaskNum(0).ConfigMaxQueueSize(200000).ConfigWeigh(SqlTextsWeight);
  }
  struct StopAll {
    std::vector<std::shared_ptr<SqlTextQueue>>& queues;
    ~StopAll() {
      for (auto& q : queues) q->Stop();
    }
  } stopAll{queues};
  const auto before = SqlTextPassCounters();
  testsupport::LogCapture log;
  auto first = [&](const std::string& sql) { return First(sql); };
  auto passBoth = [&] {
    std::vector<std::thread> passes;
    for (auto& q : queues) passes.emplace_back([&] { SqlTextPass(*q, ds_, clock_, utils::Duration()); });
    for (auto& t : passes) t.join();
  };
  ASSERT_FALSE(dbtest::W(db).Exec("INSERT INTO ft_full VALUES ('ft_state')").second);
  for (int round = 1; round <= 3; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (size_t i = 0; i < queues.size(); i++) reports[i].Push(*queues[i], kRound);
    passBoth();
    for (size_t i = 0; i < queues.size(); i++) {
      for (const char* t : kFullTables) ExpectReportsAt(first, reports[i], t, t == std::string("ft_state") ? 0 : round * kRound);
      EXPECT_EQ(queues[i]->Weight(), round * kRound * kStations);
    }
  }
  EXPECT_EQ(Lines(log, "SQL|WARN|SQL队列[" + ds_ + "]数据库拒绝写入表ft_state,").size(), 2u) << log.All();
  ASSERT_FALSE(dbtest::W(db).Exec("DELETE FROM ft_full").second);
  for (int i = 0; i < 5; i++) passBoth();
  for (size_t i = 0; i < queues.size(); i++) {
    EXPECT_EQ(queues[i]->Count(), 0);
    EXPECT_EQ(queues[i]->PushFailCnt(), 0);
    for (const char* t : kFullTables) ExpectReportsAt(first, reports[i], t, reports[i].next);
  }
  EXPECT_EQ(SqlTextPassCounters().dropped - before.dropped, 0);
}

// A lock wait is named by what the server shows of it: a row another
// client holds, one table held (LOCK TABLES), every table held as a dump
// holds them (the transaction's mark waits first) and a global read lock.
// Whatever the kind, the texts land once it is let go.
TEST_P(SqlTextFaults, LockWaitsAreNamedByTheirKind) {
  auto db = dbs_->OpenMain();
  ASSERT_FALSE(dbtest::W(db).Exec("INSERT INTO state (fid, n) VALUES ('lk', -1)").second);
  struct Case {
    const char* name;
    std::vector<std::string> hold;
    const char* release;
    std::string line;
  };
  const std::string q = "SQL|WARN|SQL队列[" + ds_ + "]";
  const Case cases[] = {
      {"row", {"START TRANSACTION", "SELECT * FROM state WHERE fid='lk' FOR UPDATE"}, "COMMIT", q + "等待行锁超时,持锁会话:"},
      {"one table", {"LOCK TABLES state WRITE"}, "UNLOCK TABLES",
       q + "等待表锁超时,表state被其他会话占用(Waiting for table metadata lock,"},
      {"every table", {"LOCK TABLES state READ, hist READ, sqltext_pass_mark READ"}, "UNLOCK TABLES",
       q + "等待表锁超时,表sqltext_pass_mark被其他会话占用(Waiting for table metadata lock,"},
      {"global read lock", {"FLUSH TABLES WITH READ LOCK"}, "UNLOCK TABLES",
       q + "等待全局读锁超时(Waiting for backup lock,"},  // the server's state of it since 10.4
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture log;
    queue_->Stop();
    queue_ = utils::NewQueueTaskFunc<SqlTexts>();
    queue_->ConfigGrowWorkerIfTaskNum(0).ConfigMaxQueueSize(kDbQueueBound).ConfigWeigh(SqlTextsWeight);
    auto holder = dbs_->OpenMain();
    for (const auto& sql : c.hold) ASSERT_FALSE(dbtest::W(holder).Exec(sql).second) << sql;
    struct Release {
      dbutils::DBConnPtr& holder;
      const char* sql;
      ~Release() {
        if (holder) (void)dbtest::W(holder).Exec(sql);
      }
    } release{holder, c.release};
    ASSERT_FALSE(queue_->Push({"UPDATE state SET n=" + std::to_string(++n) + " WHERE fid='lk'"}));
    Pass();
    const auto lines = Lines(log, c.line);
    EXPECT_EQ(lines.size(), 1u) << log.All();
    EXPECT_EQ(Lines(log, q + "等待").size(), 1u) << log.All();
    EXPECT_EQ(queue_->Weight(), 1);
    ASSERT_FALSE(dbtest::W(holder).Exec(c.release).second);
    holder.reset();
    Drain(3);
    EXPECT_EQ(queue_->Count(), 0);
    EXPECT_EQ(First("SELECT n FROM state WHERE fid='lk'"), std::to_string(n));
  }
}

INSTANTIATE_TEST_SUITE_P(RollbackOnTimeout, SqlTextFaults, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "On" : "Off"; });
