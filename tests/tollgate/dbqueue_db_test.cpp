// The SQL-text queues against the private MariaDB server: a failing text
// among good ones, the bound of 8192 texts, and a database outage that
// loses nothing once the database is back.
#include <gtest/gtest.h>

#include <string>

#include "app_harness.h"
#include "blockcounter.h"
#include "clock.h"
#include "datasource.h"
#include "dbconn.h"
#include "dbrows.h"
#include "eventually.h"
#include "log_capture.h"
#include "proj.db.service.h"
#include "schema_fixture.h"

using namespace tollgate;
using testsupport::SchemaDbs;

namespace {

// Runs the SQL text queue against a real database and checks what it stores, refuses, keeps and
// logs. Each test calls Start for a queue of its own, pushes texts, and waits until the queue is
// empty and Users() gives the expected count. The queue sleeps on clock_, which moves only when a
// test advances it, while the waiting in Eventually takes real time. The database is shared by the
// suite, and SetUp empties sys_users before each test.
class SqlTextQueueDb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto [dbs, err] = SchemaDbs::Build("dbqueue_pass");
    ASSERT_FALSE(err) << err.Text();
    // Set only after a good build. While it is null, SetUp fails each test and the tear-down drops
    // nothing.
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
    // The tests compare the count of the whole table, so rows of an earlier test would spoil it.
    ASSERT_FALSE(c->Exec("DELETE FROM sys_users").second);
  }
  void TearDown() override {
    // Stopped before the connection limit is lifted, so no pass is still waiting on the counter.
    if (queue_) queue_->Stop();
    dbutils::ConfigDBConnBlock(nullptr);
  }

  int64_t Users() {
    auto c = dbs_->OpenMain();
    auto [v, err] = dbutils::GetFirstVal(*c, "SELECT COUNT(*) FROM sys_users");
    // An error gives -1, which matches no expected count, so a waiting test goes on polling.
    return err || !v ? -1 : v->AsInt64(-1);
  }

  SqlTextQueue& Start(const std::string& ds) {
    queue_ = utils::NewQueueTaskFunc<SqlTexts>();
    // The queue works on the fixture's clock. clock_ is declared before queue_ and is therefore
    // destroyed after it.
    StartSqlTextQueue(*queue_, ds, clock_);
    return *queue_;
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
  // The fifth of six texts fails, so five users are expected, and u6 shows that the work goes on
  // after a failure.
  for (int i = 1; i <= 6; i++) {
    const std::string sql = i == 5 ? "INSERT INTO no_such_table VALUES (1)" : Insert("u" + std::to_string(i));
    ASSERT_FALSE(q.Push({sql}));
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return q.Count() == 0 && Users() == 5; }));
  int failures = 0;
  for (const auto& line : log.TypedLines()) {
    if (line.rfind("SQL|WARN|SQL(INSERT INTO no_such_table VALUES (1))执行异常:Error 1146", 0) == 0) failures++;
    else EXPECT_EQ(line.find("SQL|"), std::string::npos) << line;
  }
  EXPECT_EQ(failures, 1) << log.All();
}

TEST_F(SqlTextQueueDb, FullQueueRefusesAndAcceptsAgainOnceAPassTookTexts) {
  // Every pass waits for a connection slot, so nothing is taken meanwhile.
  auto counter = utils::NewBlockCounter(1);
  // The limit has to be in place and its one slot taken before the queue starts, or the first pass
  // could take texts.
  dbutils::ConfigDBConnBlock(counter);
  auto held = counter->BeginUse2();
  auto& q = Start("qmain");
  // 8191 texts here and "last" make 8192, the bound; the next push is refused.
  for (int i = 0; i < kDbQueueBound - 1; i++) ASSERT_FALSE(q.Push({"DO 1"}));
  ASSERT_FALSE(q.Push({Insert("last")}));
  auto refused = q.Push({Insert("lost")});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Text(), "队列超过堆积数量[8192]！");
  EXPECT_NE(q.String().find(R"("remain":8192)"), std::string::npos) << q.String();
  EXPECT_NE(q.String().find(R"("push_fail_cnt":1)"), std::string::npos) << q.String();

  held->EndUse();
  // One user, not two: "last" ran and the refused "lost" was not kept.
  ASSERT_TRUE(testsupport::Eventually([&] { return q.Count() == 0 && Users() == 1; }, std::chrono::seconds(60)));
  EXPECT_FALSE(q.Push({Insert("again")}));
  clock_.Advance(std::chrono::seconds(5));  // one text waits for the idle sleep
  ASSERT_TRUE(testsupport::Eventually([&] { return Users() == 2; }));
}

TEST_F(SqlTextQueueDb, OutageKeepsTheTextsUntilTheDatabaseIsBack) {
  testsupport::LogCapture log;
  // Nothing listens on this port: connections are refused.
  const std::string down = "tavo:x@tcp(127.0.0.1:" + std::to_string(testsupport::FreePort()) + ")/" + dbs_->MainDb();
  PrjConf::ConfigDatasourceAll("qout", down, "mysql", "mysql", "", "");
  auto& q = Start("qout");
  for (int i = 1; i <= 3; i++) ASSERT_FALSE(q.Push({Insert("o" + std::to_string(i))}));
  // A pass failed to connect and waits for its retry; the texts are kept.
  ASSERT_TRUE(testsupport::Eventually([&] { return log.All().find("准备连接异常:") != std::string::npos; }));
  // Advancing the clock before the worker sleeps on it would not wake it later.
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  EXPECT_EQ(q.Count(), 3);

  // The same name now leads to the working server, so the retry has to look the data source up
  // again.
  PrjConf::ConfigDatasourceAll("qout", dbs_->MainConn(), "mysql", "mysql", "", "");
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(testsupport::Eventually([&] { return q.Count() == 0 && Users() == 3; }));
  for (const auto& line : log.TypedLines()) {
    EXPECT_TRUE(line.rfind("SQL|WARN|准备连接异常:", 0) == 0) << line;
    EXPECT_EQ(line.find("tavo:x@"), std::string::npos) << line;  // no connection string in the log
  }
}
