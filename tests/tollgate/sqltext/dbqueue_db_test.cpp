// The SQL-text queues against the private MariaDB server: a failing text
// among good ones, the bound of 8192 texts, a database outage that loses
// nothing once the database is back, and the batched pass (merged rows,
// order, a failing row inside a merged statement, a connection lost before
// the commit, a COMMIT whose answer was lost).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app_harness.h"
#include "blockcounter.h"
#include "clock.h"
#include "cut_proxy.h"
#include "datasource.h"
#include "dbconn.h"
#include "db_facts.h"
#include "dbrows.h"
#include "eventually.h"
#include "log_capture.h"
#include "sql_lexer.h"
#include "sql_pass_log.h"
#include "sql_queues.h"
#include "status_handler.h"
#include "schema_fixture.h"
#include "sqlval.h"
#include "test_writes.h"

using namespace tollgate;
using testsupport::SchemaDbs;

namespace {

class SqlTextQueueDb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto [dbs, err] = SchemaDbs::Build("dbqueue_pass");
    ASSERT_FALSE(err) << err.Text();
    dbs_ = new SchemaDbs(dbs);
  }
  static void TearDownTestSuite() {
    if (dbs_) dbs_->Drop();
    delete dbs_;
    dbs_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(dbs_, nullptr);
    PrjConf::ConfigDatasourceAll("qmain", dbs_->MainConn(), "mysql", "mysql", "", "");
    auto c = dbs_->OpenMain();
    ASSERT_FALSE(dbtest::W(c).Exec("DELETE FROM sys_users").second);
    ASSERT_FALSE(dbtest::W(c).Exec("DELETE FROM gnss_status").second);
  }
  void TearDown() override {
    if (queue_) queue_->Stop();
    dbutils::ConfigDBConnBlock(nullptr);
  }

  int64_t Users() {
    auto c = dbs_->OpenMain();
    auto [v, err] = dbutils::GetFirstVal(*c, "SELECT COUNT(*) FROM sys_users");
    return err || !v ? -1 : v->AsInt64(-1);
  }

  SqlTextQueue& Start(const std::string& ds) {
    queue_ = utils::NewQueueTaskFunc<SqlTexts>();
    StartSqlTextQueue(*queue_, ds, clock_);
    return *queue_;
  }

  // A queue no worker serves: the test runs the passes itself.
  SqlTextQueue& Unserved() {
    queue_ = utils::NewQueueTaskFunc<SqlTexts>();
    queue_->ConfigGrowWorkerIfTaskNum(0).ConfigMaxQueueSize(kDbQueueBound);
    return *queue_;
  }
  int Pass(SqlTextQueue& q) { return SqlTextPass(q, "qmain", clock_, 5 * utils::Second); }

  std::string First(const std::string& sql) {
    auto c = dbs_->OpenMain();
    return dbutils::GetFirstValAsStr(*c, "<none>", sql);
  }

  static std::string Insert(const std::string& id, const std::string& name) {
    return "INSERT INTO sys_users (fid, fname) VALUES ('" + id + "', '" + name + "')";
  }
  static std::string Insert(const std::string& id) {
    return "INSERT INTO sys_users (fid, fname) VALUES ('" + id + "', 'n')";
  }

  static SchemaDbs* dbs_;
  utils::ManualClock clock_;
  std::shared_ptr<SqlTextQueue> queue_;
};

SchemaDbs* SqlTextQueueDb::dbs_ = nullptr;

}  // namespace

TEST_F(SqlTextQueueDb, FailingTextIsLoggedOnceAndTheOthersRun) {
  testsupport::LogCapture log;
  auto& q = Start("qmain");
  for (int i = 1; i <= 6; i++) {
    const std::string sql = i == 5 ? "INSERT INTO no_such_table VALUES (1)" : Insert("u" + std::to_string(i));
    ASSERT_FALSE(q.Push({sql}));
  }
  // A push does not wake a worker asleep on the clock: the idle sleeps are
  // run through while waiting.
  ASSERT_TRUE(testsupport::Eventually([&] {
    clock_.Advance(std::chrono::seconds(5));
    return q.Count() == 0 && Users() == 5;
  }));
  int failures = 0;
  for (const auto& line : log.TypedLines()) {
    if (line.rfind("SQL|WARN|SQL(INSERT INTO no_such_table VALUES (1))执行异常:Error 1146", 0) == 0) failures++;
    else EXPECT_EQ(line.find("SQL|"), std::string::npos) << line;
  }
  EXPECT_EQ(failures, 1) << log.All();
}

// A worker keeps its connection across passes: 1 000 texts over 5 s of
// passes take one connection of the data source's pool; more than a second
// without texts closes it, and the next pass takes one again.
TEST_F(SqlTextQueueDb, WorkerKeepsItsConnectionAcrossPasses) {
  auto& q = Unserved();
  SqlTextPassConn held;
  const auto opened = [] {
    auto p = PrjConf::DataSourcePool("qmain");
    return p ? p->Opened() + p->Reused() : 0;
  };
  // The pool is made at the first connection of the data source.
  (void)PrjConf::GetDBConn("qmain");
  const int64_t before = opened();
  int id = 0;
  for (int step = 0; step < 25; step++) {
    for (int i = 0; i < 40; i++) ASSERT_FALSE(q.Push({Insert("w" + std::to_string(id++))}));
    ASSERT_EQ(SqlTextPass(q, "qmain", clock_, 5 * utils::Second, held), 40);
    clock_.Advance(std::chrono::milliseconds(200));
    held.CloseIfIdle(clock_, false);
    ASSERT_NE(held.conn, nullptr) << step;
  }
  EXPECT_EQ(Users(), 1000);
  EXPECT_EQ(opened() - before, 1);

  clock_.Advance(std::chrono::milliseconds(900));
  held.CloseIfIdle(clock_, false);
  EXPECT_EQ(held.conn, nullptr);
  ASSERT_FALSE(q.Push({Insert("again")}));
  ASSERT_EQ(SqlTextPass(q, "qmain", clock_, 5 * utils::Second, held), 1);
  EXPECT_EQ(opened() - before, 2);
  held.CloseIfIdle(clock_, true);
  EXPECT_EQ(held.conn, nullptr);
}

TEST_F(SqlTextQueueDb, FullQueueRefusesAndAcceptsAgainOnceAPassTookTexts) {
  // Every pass waits for a connection slot, so nothing is taken meanwhile.
  auto counter = utils::NewBlockCounter(1);
  dbutils::ConfigDBConnBlock(counter);
  auto held = counter->BeginUse2();
  auto& q = Start("qmain");
  for (int i = 0; i < kDbQueueBound - 1; i++) ASSERT_FALSE(q.Push({"DO 1"}));
  ASSERT_FALSE(q.Push({Insert("last")}));
  auto refused = q.Push({Insert("lost")});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Text(), "队列超过堆积数量[8192]！");
  EXPECT_NE(q.String().find(R"("remain":8192)"), std::string::npos) << q.String();
  EXPECT_NE(q.String().find(R"("push_fail_cnt":1)"), std::string::npos) << q.String();

  held->EndUse();
  // The worker keeps the one slot with its connection: the test's own
  // connections take none.
  dbutils::ConfigDBConnBlock(nullptr);
  ASSERT_TRUE(testsupport::Eventually([&] { return q.Count() == 0 && Users() == 1; }, std::chrono::seconds(60)));
  EXPECT_FALSE(q.Push({Insert("again")}));
  clock_.Advance(std::chrono::seconds(5));  // one text waits for the idle sleep
  ASSERT_TRUE(testsupport::Eventually([&] { return Users() == 2; }));
}

// The lines of one kind among the captured ones.
std::vector<std::string> LinesStarting(const testsupport::LogCapture& log, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& line : log.TypedLines())
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

TEST_F(SqlTextQueueDb, OutageKeepsTheTextsUntilTheDatabaseIsBack) {
  testsupport::LogCapture log;
  // Nothing listens on this port: connections are refused.
  const std::string down = "tavo:x@tcp(127.0.0.1:" + std::to_string(testsupport::FreePort()) + ")/" + dbs_->MainDb();
  PrjConf::ConfigDatasourceAll("qout", down, "mysql", "mysql", "", "");
  auto& q = Start("qout");
  for (int i = 1; i <= 3; i++) ASSERT_FALSE(q.Push({Insert("o" + std::to_string(i))}));
  // Each pass fails to connect and waits for its retry, run through here
  // (whether the worker's first pass came before the texts or after them):
  // a second connection line comes only after passes over more than the
  // interval of held-back lines. The texts are kept meanwhile.
  const std::string refused = "SQL|WARN|准备连接异常:";
  ASSERT_TRUE(testsupport::Eventually([&] {
    clock_.Advance(std::chrono::seconds(5));
    return LinesStarting(log, refused).size() >= 2;
  })) << log.All();
  EXPECT_EQ(q.Count(), 3);
  EXPECT_EQ(Users(), 0);

  // Whatever sleep the worker is in when the database is back, the
  // advances end it: every text lands, once.
  PrjConf::ConfigDatasourceAll("qout", dbs_->MainConn(), "mysql", "mysql", "", "");
  ASSERT_TRUE(testsupport::Eventually([&] {
    clock_.Advance(std::chrono::seconds(5));
    return q.Count() == 0 && Users() == 3;
  })) << q.Count() << " texts queued, " << Users() << " rows\n"
      << log.All();
  for (const auto& line : log.TypedLines()) {
    EXPECT_TRUE(line.rfind(refused, 0) == 0) << line;
    EXPECT_EQ(line.find("tavo:x@"), std::string::npos) << line;  // no connection string in the log
  }
}

// A stop bounded at 4 s whose database comes back 0.3 s before the bound
// (on the real clock, the queue's idle sleep 5 s): tried at most a second
// apart and once more at the bound, every text lands.
TEST_F(SqlTextQueueDb, StopFindsADatabaseBackJustBeforeItsBound) {
  const std::string down = "tavo:x@tcp(127.0.0.1:" + std::to_string(testsupport::FreePort()) + ")/" + dbs_->MainDb();
  PrjConf::ConfigDatasourceAll("qlate", down, "mysql", "mysql", "", "");
  queue_ = utils::NewQueueTaskFunc<SqlTexts>();
  StartSqlTextQueue(*queue_, "qlate", utils::SystemClock::Instance());
  for (int i = 1; i <= 50; i++) ASSERT_FALSE(queue_->Push({Insert("late" + std::to_string(i))}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  std::thread back([&] {
    std::this_thread::sleep_until(deadline - std::chrono::milliseconds(300));
    PrjConf::ConfigDatasourceAll("qlate", dbs_->MainConn(), "mysql", "mysql", "", "");
  });
  EXPECT_TRUE(queue_->StopUntil(deadline));
  back.join();
  EXPECT_EQ(queue_->Count(), 0);
  EXPECT_EQ(Users(), 50);
}

TEST_F(SqlTextQueueDb, RefusedPushesAreLoggedOncePerIntervalWithTheirCount) {
  testsupport::LogCapture log;
  auto& q = Unserved();
  q.ConfigMaxQueueSize(2);
  for (int i = 0; i < 5; i++) (void)q.Push({"DO 1"});  // 3 refused
  EXPECT_EQ(Pass(q), 2);
  const std::string refused = "SQL|WARN|SQL队列[qmain]已满,";
  EXPECT_EQ(LinesStarting(log, refused), std::vector<std::string>{refused + "3条SQL被拒绝丢弃(累计3条)"})
      << log.All();

  // Within the interval: held back, but counted for the next line.
  for (int i = 0; i < 4; i++) (void)q.Push({"DO 1"});  // 2 refused
  EXPECT_EQ(Pass(q), 2);
  (void)q.Push({"DO 1"});
  for (int i = 0; i < 2; i++) (void)q.Push({"DO 1"});  // 1 refused
  EXPECT_EQ(LinesStarting(log, refused).size(), 1u) << log.All();
  clock_.Advance(std::chrono::seconds(10));
  EXPECT_EQ(Pass(q), 2);
  EXPECT_EQ(LinesStarting(log, refused),
            (std::vector<std::string>{refused + "3条SQL被拒绝丢弃(累计3条)", refused + "3条SQL被拒绝丢弃(累计6条)"}))
      << log.All();
  // Nothing refused since: no line, however long it has been.
  clock_.Advance(std::chrono::seconds(60));
  EXPECT_EQ(Pass(q), 0);
  EXPECT_EQ(LinesStarting(log, refused).size(), 2u);
}

TEST_F(SqlTextQueueDb, OutageLogsOneConnectionLinePerIntervalWithTheHeldBackCount) {
  testsupport::LogCapture log;
  const std::string down = "tavo:x@tcp(127.0.0.1:" + std::to_string(testsupport::FreePort()) + ")/" + dbs_->MainDb();
  PrjConf::ConfigDatasourceAll("qdown", down, "mysql", "mysql", "", "");
  auto& q = Unserved();
  ASSERT_FALSE(q.Push({Insert("d1")}));
  auto pass = [&] { return SqlTextPass(q, "qdown", clock_, utils::Duration()); };
  for (int i = 0; i < 4; i++) EXPECT_EQ(pass(), 0);
  const std::string prefix = "SQL|WARN|准备连接异常:";
  auto lines = LinesStarting(log, prefix);
  ASSERT_EQ(lines.size(), 1u) << log.All();
  EXPECT_EQ(lines[0].find("held back"), std::string::npos) << lines[0];

  clock_.Advance(std::chrono::seconds(10));
  EXPECT_EQ(pass(), 0);
  lines = LinesStarting(log, prefix);
  ASSERT_EQ(lines.size(), 2u) << log.All();
  EXPECT_TRUE(lines[1].ends_with(" (3 more like it held back)")) << lines[1];
  EXPECT_EQ(q.Count(), 1);  // nothing lost meanwhile
  for (const auto& line : log.TypedLines()) EXPECT_EQ(line.find("tavo:x@"), std::string::npos) << line;
}

// A pass of this size runs in kSqlTextParts transactions at once, split by
// key: one statement per table in each.
TEST_F(SqlTextQueueDb, PassMergesInsertsAndUpsertsIntoFewStatementsPerTransaction) {
  auto& q = Unserved();
  // Texts as the status handler builds them: a row insert and a current-state
  // upsert per report, alternating.
  for (int i = 0; i < 2000; i++) {
    dbutils::RecUpdateUpbuilder user;
    user.SetValues("fid", "m" + std::to_string(i), "fname", std::string("n"));
    ASSERT_FALSE(q.Push({user.BuildInsert("sys_users")}));
    dbutils::RecUpdateUpbuilder st;
    st.SetValues("fid", "s" + std::to_string(i % 100), "ftemp", double(i));
    ASSERT_FALSE(q.Push({BuildGnssStatusUpsert(st)}));
  }
  const auto before = SqlTextPassCounters();
  EXPECT_EQ(Pass(q), 4000);
  const auto after = SqlTextPassCounters();
  EXPECT_EQ(q.Count(), 0);
  EXPECT_EQ(after.texts - before.texts, 4000);
  EXPECT_EQ(after.statements - before.statements, 2 * kSqlTextParts);
  EXPECT_EQ(after.commits - before.commits, kSqlTextParts);
  EXPECT_EQ(Users(), 2000);
  EXPECT_EQ(First("SELECT COUNT(*) FROM gnss_status"), "100");
  // The rows of one key in queue order: the last report wins.
  EXPECT_EQ(First("SELECT CAST(ftemp AS SIGNED) FROM gnss_status WHERE fid='s99'"), "1999");
  EXPECT_EQ(First("SELECT CAST(ftemp AS SIGNED) FROM gnss_status WHERE fid='s0'"), "1900");
}

TEST_F(SqlTextQueueDb, PassKeepsTheOrderOfTheTextsOfOneTable) {
  auto& q = Unserved();
  for (const auto& sql : {Insert("u1", "a"), std::string("UPDATE sys_users SET fname='b' WHERE fid='u1'"),
                          std::string("UPDATE sys_users SET fname='b' WHERE fid='u2'"), Insert("u2", "a"),
                          Insert("u3", "a"), std::string("DELETE FROM sys_users WHERE fid='u3'"), Insert("u3", "z"),
                          std::string("INSERT INTO gnss_status (fid) VALUES ('x')"), Insert("u4", "a")})
    ASSERT_FALSE(q.Push({sql}));
  Pass(q);
  EXPECT_EQ(First("SELECT GROUP_CONCAT(fid, fname ORDER BY fid) FROM sys_users"), "u1b,u2a,u3z,u4a");
  EXPECT_EQ(First("SELECT COUNT(*) FROM gnss_status"), "1");
}

TEST_F(SqlTextQueueDb, FailingRowOfAMergedStatementIsLoggedAndSkippedAlone) {
  testsupport::LogCapture log;
  auto& q = Unserved();
  std::vector<std::string> texts;
  for (int i = 0; i < 200; i++) texts.push_back(Insert("f" + std::to_string(i)));
  texts[120] = Insert("f10");  // duplicate key
  for (const auto& sql : texts) ASSERT_FALSE(q.Push({sql}));
  const auto before = SqlTextPassCounters();
  Pass(q);
  EXPECT_EQ(Users(), 199);
  EXPECT_EQ(SqlTextPassCounters().statements - before.statements, 1 + 200);
  const auto lines = log.TypedLines();
  ASSERT_EQ(lines.size(), 1u) << log.All();
  EXPECT_EQ(lines[0].rfind("SQL|WARN|SQL(" + dbutils::MaskSqlForDiagnostics(Insert("f10")) + ")执行异常:Error 1062", 0), 0u)
      << lines[0];
}

TEST_F(SqlTextQueueDb, TextsOfATransactionLostBeforeTheCommitArePutBackAndLand) {
  testsupport::LogCapture log;
  auto& q = Unserved();
  // The third statement waits for a lock the test holds; meanwhile the
  // test kills the pass's connection.
  auto holder = dbs_->OpenMain();
  ASSERT_EQ(dbutils::GetFirstValAsInt64(*holder, -1, "SELECT GET_LOCK('dbqueue_pass_k', 0)"), 1);
  const std::vector<std::string> texts = {
      Insert("k1"), Insert("k2"),
      "UPDATE sys_users SET fname=IF(GET_LOCK('dbqueue_pass_k', 60), 'locked', 'free') WHERE fid='k1'",
      Insert("k3")};
  for (const auto& sql : texts) ASSERT_FALSE(q.Push({sql}));
  ASSERT_FALSE(q.Push({Insert("k4")}));
  const auto before = SqlTextPassCounters();
  std::thread pass([&] { Pass(q); });
  std::string id;
  ASSERT_TRUE(testsupport::Eventually([&] {
    id = First("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO LIKE 'UPDATE sys_users%dbqueue_pass_k%'");
    return id != "<none>";
  }));
  EXPECT_FALSE(dbtest::W(dbs_->OpenMain()).Exec("KILL CONNECTION " + id).second);
  pass.join();

  EXPECT_EQ(Users(), 0);  // rolled back
  EXPECT_EQ(q.Count(), 1);
  EXPECT_EQ(SqlTextPassCounters().putBack - before.putBack, 5);
  bool logged = false;
  for (const auto& line : log.TypedLines()) logged = logged || line.rfind("SQL|WARN|SQL执行中断,5条SQL放回队列:", 0) == 0;
  EXPECT_TRUE(logged) << log.All();

  // Pushed after the loss, runs after the texts put back.
  ASSERT_FALSE(q.Push({"UPDATE sys_users SET fname='later' WHERE fid='k4'"}));
  ASSERT_FALSE(dbtest::W(holder).Exec("DO RELEASE_LOCK('dbqueue_pass_k')").second);
  Pass(q);
  EXPECT_EQ(q.Count(), 0);
  EXPECT_EQ(First("SELECT GROUP_CONCAT(fid, fname ORDER BY fid) FROM sys_users"), "k1locked,k2n,k3n,k4later");
}

// History rows (a table without a key) of a transaction whose COMMIT answer
// was lost are written once: the texts go back, and the next pass runs them
// only when their transaction did not land.
TEST_F(SqlTextQueueDb, LostCommitAnswerIsCheckedBeforeTheTextsRunAgain) {
  testsupport::CutProxy proxy(dbs_->Facts().port);
  ASSERT_NE(proxy.Port(), 0);
  testsupport::DbFacts facts = dbs_->Facts();
  facts.port = proxy.Port();
  PrjConf::ConfigDatasourceAll("qproxy", testsupport::ConnString(facts, dbs_->MainDb()), "mysql", "mysql", "", "");
  struct Case {
    const char* name;
    testsupport::CutProxy::Cut cut;
    const char* rowsAfterCut;
    int64_t landed;
  };
  const Case cases[] = {{"the commit landed", testsupport::CutProxy::Cut::kAfterAnswer, "3", 3},
                        {"the commit never arrived", testsupport::CutProxy::Cut::kBefore, "0", 0}};
  const std::string rows = "SELECT COUNT(*) FROM gnss_firmware_update WHERE fid LIKE 'lc-%'";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(dbtest::W(dbs_->OpenMain()).Exec("DELETE FROM gnss_firmware_update WHERE fid LIKE 'lc-%'").second);
    auto& q = Unserved();
    for (int i = 1; i <= 3; i++) {
      ASSERT_FALSE(q.Push({"INSERT INTO gnss_firmware_update (fid, fname) VALUES ('lc-" + std::to_string(i) + "', 'f')"}));
    }
    testsupport::LogCapture log;
    const auto before = SqlTextPassCounters();
    proxy.Arm(c.cut, "\x03" "COMMIT");
    EXPECT_EQ(SqlTextPass(*queue_, "qproxy", clock_, 5 * utils::Second), 3);
    EXPECT_EQ(First(rows), c.rowsAfterCut);
    EXPECT_EQ(q.Count(), 1);
    bool logged = false;
    for (const auto& line : log.TypedLines()) logged = logged || line.rfind("SQL|WARN|SQL执行中断,3条SQL放回队列:", 0) == 0;
    EXPECT_TRUE(logged) << log.All();

    SqlTextPass(*queue_, "qproxy", clock_, 5 * utils::Second);
    EXPECT_EQ(q.Count(), 0);
    EXPECT_EQ(First(rows), "3");
    EXPECT_EQ(SqlTextPassCounters().landed - before.landed, c.landed);
    EXPECT_EQ(First("SELECT COUNT(*) FROM sqltext_pass_mark"), "0");
  }
  PrjConf::RemoveDatasource("qproxy");
}

// The collations taken as caseless compare plain keys exactly as their fold
// does: ASCII letters without case, every other printable character only to
// itself, none ignored. A collation with more equal letters does not.
TEST_F(SqlTextQueueDb, CaselessCollationsCompareKeysAsTheirFold) {
  std::vector<std::string> keys{"aa"};
  for (char ch = 0x20; ch <= 0x7e; ch++) {
    if (ch != '\'' && ch != '\\' && ch != '"') keys.push_back(std::string("a") + ch + "a");
  }
  int64_t foldPairs = 0;  // ordered pairs whose folds are equal
  for (const auto& x : keys)
    for (const auto& y : keys) foldPairs += sqltext::FoldedKey(x) == sqltext::FoldedKey(y);
  auto equalPairs = [&](const std::string& collation) {
    auto c = dbs_->OpenMain();
    const std::string charset = collation.substr(0, collation.find('_'));
    EXPECT_FALSE(dbtest::W(c).Exec("CREATE OR REPLACE TABLE kchars (k VARCHAR(8) CHARACTER SET " + charset + " COLLATE " +
                         collation + ")").second);
    std::string rows = "INSERT INTO kchars VALUES ";
    for (size_t i = 0; i < keys.size(); i++) rows += (i ? ",('" : "('") + keys[i] + "')";
    EXPECT_FALSE(dbtest::W(c).Exec(rows).second);
    return dbutils::GetFirstValAsInt64(*c, -1, "SELECT COUNT(*) FROM kchars x JOIN kchars y ON x.k = y.k");
  };
  for (const char* collation : {"utf8mb4_general_ci", "utf8mb4_unicode_ci", "utf8mb4_unicode_520_ci", "utf8_general_ci",
                                "utf8mb3_general_ci", "utf8_unicode_ci", "utf8mb3_unicode_ci", "latin1_general_ci"}) {
    EXPECT_EQ(KeyCompareOf(collation), KeyCompare::kCaseless) << collation;
    EXPECT_EQ(equalPairs(collation), foldPairs) << collation;
  }
  EXPECT_EQ(equalPairs("utf8mb4_bin"), static_cast<int64_t>(keys.size()));
  EXPECT_NE(equalPairs("utf8mb4_roman_ci"), foldPairs);
  EXPECT_FALSE(dbtest::W(dbs_->OpenMain()).Exec("DROP TABLE kchars").second);
}

// Upserts of one row, however the column spells its key, land in their
// order: the last write wins; keys a binary column tells apart stay apart.
TEST_F(SqlTextQueueDb, UpsertsOfOneRowEndAtTheLastWriteWhateverTheCollation) {
  auto db = dbs_->OpenMain();
  for (const char* sql : {"CREATE OR REPLACE TABLE kroman (fid VARCHAR(64) COLLATE utf8mb4_roman_ci PRIMARY KEY, v INT)",
                          "CREATE OR REPLACE TABLE klong (fid VARCHAR(64) PRIMARY KEY, v INT)",
                          "CREATE OR REPLACE TABLE kbin (fid VARCHAR(64) COLLATE utf8mb4_bin PRIMARY KEY, v INT)"})
    ASSERT_FALSE(dbtest::W(db).Exec(sql).second) << sql;
  auto up = [](const std::string& table, const std::string& key, int v) {
    return "INSERT INTO `" + table + "` (`fid`,`v`) VALUES ('" + key + "'," + std::to_string(v) +
           ") ON DUPLICATE KEY UPDATE `v`=VALUES(`v`)";
  };
  const std::string a64(64, 'a');
  std::vector<std::string> many;  // a pass split into parts
  for (int i = 0; i <= static_cast<int>(kSqlTextSplitAt) + 52; i++) many.push_back(up("kroman", i % 2 ? "kj" : "ki", i));
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::string table;
    std::string want;
  };
  const Case cases[] = {
      {"letters the collation equates (i=j)", {up("kroman", "ki", 1), up("kroman", "kj", 2), up("kroman", "ki", 3)},
       "kroman", "ki:3"},
      {"keys over the column's length under sql_mode=''",
       {"SET SESSION sql_mode=''", up("klong", a64 + "X", 1), up("klong", a64 + "Y", 2), up("klong", a64 + "X", 3)},
       "klong", a64 + ":3"},
      {"a binary column: letter case makes another row", {up("kbin", "A", 1), up("kbin", "a", 2), up("kbin", "A", 3)},
       "kbin", "A:3,a:2"},
      {"a pass split into parts", many, "kroman", "ki:" + std::to_string(many.size() - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(dbtest::W(db).Exec("DELETE FROM " + c.table).second);
    auto& q = Unserved();
    for (const auto& t : c.texts) ASSERT_FALSE(q.Push({t}));
    EXPECT_EQ(Pass(q), static_cast<int>(c.texts.size()));
    EXPECT_EQ(First("SELECT GROUP_CONCAT(fid, ':', v ORDER BY fid) FROM " + c.table), c.want);
  }
  for (const char* t : {"kroman", "klong", "kbin"}) EXPECT_FALSE(dbtest::W(db).Exec(std::string("DROP TABLE ") + t).second);
}

// A count of refused pushes held back is written once the interval since the
// last line has passed, by the timer, with no pass after the flood.
TEST_F(SqlTextQueueDb, HeldBackRefusedCountReachesTheLogWhenTheFloodEnds) {
  testsupport::LogCapture log;
  auto& q = Unserved();
  q.ConfigMaxQueueSize(2);
  std::vector<std::pair<utils::Clock::MonoTime, std::function<void()>>> timers;
  sqltext::ConfigRefusalTimer(q, clock_, [&](utils::Duration d, std::function<void()> fn) {
    timers.emplace_back(clock_.Mono() + d.ToChrono(), std::move(fn));
  });
  auto advance = [&](std::chrono::nanoseconds d) {
    clock_.Advance(d);
    auto due = std::move(timers);
    timers.clear();
    for (auto& [at, fn] : due) {
      if (at <= clock_.Mono()) fn();
      else timers.emplace_back(at, std::move(fn));
    }
  };
  for (int i = 0; i < 5; i++) (void)q.Push({"DO 1"});  // 3 refused
  EXPECT_EQ(Pass(q), 2);
  advance(std::chrono::seconds(1));
  for (int i = 0; i < 4; i++) (void)q.Push({"DO 1"});  // 2 refused, the last ones
  EXPECT_EQ(Pass(q), 2);
  const std::string refused = "SQL|WARN|SQL队列[qmain]已满,";
  advance(std::chrono::seconds(8));
  EXPECT_EQ(LinesStarting(log, refused).size(), 1u) << log.All();
  advance(std::chrono::seconds(1));
  EXPECT_EQ(LinesStarting(log, refused),
            (std::vector<std::string>{refused + "3条SQL被拒绝丢弃(累计3条)", refused + "2条SQL被拒绝丢弃(累计5条)"}))
      << log.All();
  advance(std::chrono::seconds(60));
  EXPECT_EQ(Pass(q), 0);
  EXPECT_EQ(LinesStarting(log, refused).size(), 2u);
  EXPECT_TRUE(timers.empty());
}

// A worker with nothing to do gives its connection back before its idle
// sleep: at idle "/debug/dbblock" shows no connection in use.
TEST_F(SqlTextQueueDb, IdleWorkerGivesItsConnectionBack) {
  auto counter = utils::NewBlockCounter(8);
  dbutils::ConfigDBConnBlock(counter);
  auto& q = Start("qmain");
  // The worker's first pass found nothing; the texts wait for the next.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  for (int i = 0; i < 20; i++) ASSERT_FALSE(q.Push({Insert("i" + std::to_string(i))}));
  clock_.Advance(std::chrono::seconds(5));
  // The texts landed and the worker sleeps again: no clock time after the
  // pass.
  ASSERT_TRUE(testsupport::Eventually([&] { return Users() == 20 && clock_.Sleepers() == 1; }));
  EXPECT_EQ(counter->UseCnt(), 0);
  EXPECT_NE(DebugDBBlockText().find("block cnt:0\r\n"), std::string::npos) << DebugDBBlockText();
}

// Failures of one kind (error number and statement shape) are held back per
// queue and interval: 50 reports missing a column give one line, another
// kind its own, and the next line after the interval tells how many were
// held back.
TEST_F(SqlTextQueueDb, RepeatedFailuresOfOneKindAreHeldBackPerInterval) {
  testsupport::LogCapture log;
  auto& q = Unserved();
  const auto missing = [](int i) {
    return "INSERT INTO sys_users (fid, fname, fnosuch) VALUES ('m" + std::to_string(i) + "', 'n', " + std::to_string(i) + ")";
  };
  ASSERT_FALSE(q.Push({Insert("dup")}));
  for (int i = 0; i < 50; i++) ASSERT_FALSE(q.Push({missing(i)}));
  for (int i = 0; i < 3; i++) ASSERT_FALSE(q.Push({Insert("dup")}));
  ASSERT_FALSE(q.Push({"UPDATE sys_users SET fnosuch=1 WHERE fid='dup'"}));
  Pass(q);
  const std::string failed = "SQL|WARN|SQL(";
  auto lines = LinesStarting(log, failed);
  ASSERT_EQ(lines.size(), 3u) << log.All();
  EXPECT_EQ(lines[0].rfind(failed + dbutils::MaskSqlForDiagnostics(missing(0)) + ")执行异常:Error 1054", 0), 0u) << lines[0];
  EXPECT_NE(lines[1].find("执行异常:Error 1062"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("UPDATE sys_users SET fnosuch=1"), std::string::npos) << lines[2];
  EXPECT_EQ(Users(), 1);

  clock_.Advance(kSqlTextLogEvery.ToChrono());
  ASSERT_FALSE(q.Push({missing(50)}));
  Pass(q);
  lines = LinesStarting(log, failed);
  ASSERT_EQ(lines.size(), 4u) << log.All();
  EXPECT_NE(lines[3].find("Error 1054"), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find("(49 more like it held back)"), std::string::npos) << lines[3];
}

// The SQL-text queues are bounded in bytes as well as in texts. The
// defaults keep a minute of reports at 1 000 reports/s (3 texts of 600
// bytes a report) while the database is away; a byte bound reached refuses
// further pushes, counted, until a pass took texts.
TEST_F(SqlTextQueueDb, QueuesAreBoundedInBytesAndTheDefaultsHoldAMinuteOfReports) {
  testsupport::LogCapture log;  // the outage's lines
  auto [conf, err] = wrapper::NewSVFromBuf("{}");
  ASSERT_FALSE(err);
  {
    auto q = utils::NewQueueTaskFunc<SqlTexts>();
    // No such data source: the worker finds no connection and the texts stay.
    StartSqlTextQueue(*q, "qnowhere", clock_, 5 * utils::Second, SqlTextQueueBound(*conf), SqlTextQueueBytes(*conf));
    const std::string text = "INSERT INTO hist (k, pad) VALUES ('k', '" + std::string(558, 'x') + "')";
    ASSERT_EQ(text.size(), 600u);
    for (int i = 0; i < 60 * 1000 * 3; i++) ASSERT_FALSE(q->Push({text})) << i;
    EXPECT_EQ(q->PushFailCnt(), 0);
    EXPECT_EQ(q->Bytes(), int64_t{60 * 1000 * 3} * 600);
    q->Stop();
  }
  auto& q = Unserved();
  q.ConfigWeigh(SqlTextsWeight).ConfigMaxQueueBytes(4008, SqlTextsBytes);
  const std::string pad = "DO '" + std::string(995, 'p') + "'";
  ASSERT_EQ(pad.size(), 1000u);
  for (int i = 0; i < 4; i++) ASSERT_FALSE(q.Push({pad}));
  ASSERT_FALSE(PushSqlTextUnit(q, {"DO 1", "DO 2"}));  // its header is not counted
  EXPECT_EQ(q.Bytes(), 4008);
  auto refused = q.Push({"DO 3"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Text(), "队列超过堆积字节数[4008]！");
  EXPECT_EQ(q.PushFailCnt(), 1);
  EXPECT_EQ(Pass(q), 5);
  EXPECT_EQ(q.Bytes(), 0);
  EXPECT_FALSE(q.Push({"DO 3"}));
}
