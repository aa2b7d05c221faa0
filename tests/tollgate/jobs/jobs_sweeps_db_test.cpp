// The sweeps' statements and the run frame on the private MariaDB server: the
// UPDATE texts reach the right rows also for keys with a quote or a
// backslash, and the frame gives its work an open "logs" connection that it
// gives back on every way out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "blockcounter.h"
#include "clock.h"
#include "datasource.h"
#include "dbconn.h"
#include "dbrows.h"
#include "eventually.h"
#include "app_harness.h"
#include "log_capture.h"
#include "panic_guard.h"
#include "sql_queues.h"
#include "jobs.h"
#include "sweeps.h"
#include "schema_fixture.h"
#include "time_routines.h"
#include "test_writes.h"

using namespace tollgate;
using testsupport::SchemaDbs;

namespace {

class JobsDb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto [dbs, err] = SchemaDbs::Build("jobs_sweeps");
    ASSERT_FALSE(err) << err.Text();
    dbs_ = new SchemaDbs(dbs);
  }
  static void TearDownTestSuite() {
    if (dbs_) dbs_->Drop();
    delete dbs_;
    dbs_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(dbs_, nullptr); }
  void TearDown() override {
    if (queue_) queue_->Stop();
    dbutils::ConfigDBConnBlock(nullptr);
  }

  std::string One(const std::string& sql) {
    auto c = dbs_->OpenMain();
    auto [v, err] = dbutils::GetFirstVal(*c, sql);
    return err || !v ? "<none>" : v->AsString("<null>");
  }

  static SchemaDbs* dbs_;
  utils::ManualClock clock_;
  std::shared_ptr<SqlTextQueue> queue_;
};

SchemaDbs* JobsDb::dbs_ = nullptr;

TEST_F(JobsDb, StatementsReachTheirRowsWithQuotedKeys) {
  const std::string quoted = "o'k\\1";
  auto c = dbs_->OpenMain();
  for (const char* sql : {
           "INSERT INTO gnss_device (ftid, fmap, fwarnstatus) VALUES ('o''k\\\\1', 'X', 1), ('other', 'M2', 1), "
           "('o', 'M''P', 0)",
           "INSERT INTO gnss_caster_status (fuuid, ftype) VALUES ('c''1\\\\', 0), ('c2', 0)",
       }) {
    ASSERT_FALSE(dbtest::W(c).Exec(sql).second) << sql;
  }
  PrjConf::ConfigDatasourceAll("jmain", dbs_->MainConn(), "mysql", "mysql", "", "");
  queue_ = utils::NewQueueTaskFunc<SqlTexts>();
  StartSqlTextQueue(*queue_, "jmain", clock_);

  // The queue runs its passes on up to eight workers, so the three texts
  // touch different rows: their outcome does not hang on their order.
  ASSERT_FALSE(queue_->Push({DeviceWarnStatusSql(quoted, 0)}));
  ASSERT_FALSE(queue_->Push({MapWarnStatusSql("M'P", 1)}));
  ASSERT_FALSE(queue_->Push({CasterTypeSql("c'1\\", 1)}));
  // The queue's worker may have lain down before the pushes: its clock runs
  // on while this waits, so that its next round comes.
  ASSERT_TRUE(testsupport::Eventually([&] {
    clock_.Advance(std::chrono::seconds(1));
    return One("SELECT GROUP_CONCAT(ftid, '=', fwarnstatus ORDER BY ftid) FROM gnss_device") ==
               "o=1,o'k\\1=0,other=1" &&
           One("SELECT GROUP_CONCAT(fuuid, '=', ftype ORDER BY fuuid) FROM gnss_caster_status") == "c'1\\=1,c2=0";
  })) << One("SELECT GROUP_CONCAT(ftid, '=', fwarnstatus ORDER BY ftid) FROM gnss_device");
}

TEST_F(JobsDb, FrameOpensLogsAndGivesItBackOnEveryWayOut) {
  PrjConf::ConfigDatasourceAll("logs", dbs_->LogsConn(), "mysql", "mysql", "", "");
  // One slot: a run that kept its connection would block the next one.
  dbutils::ConfigDBConnBlock(utils::NewBlockCounter(1));
  std::atomic<int> dumps{0};
  utils::SetOnPanicHook([&](const utils::CaughtFailure&) {
    dumps++;
    return true;
  });
  std::string db;
  RunJobFrame(
      [&](JobDAO& logs, const utils::Clock&) {
        auto [v, err] = dbutils::GetFirstVal(*logs.DBConn, "SELECT DATABASE()");
        db = err || !v ? "" : v->AsString("");
      },
      clock_);
  EXPECT_EQ(db, dbs_->LogsDb());
  RunJobFrame([](JobDAO&, const utils::Clock&) { throw std::runtime_error("work failed"); }, clock_);
  EXPECT_EQ(dumps.load(), 1);
  bool ran = false;
  RunJobFrame([&](JobDAO&, const utils::Clock&) { ran = true; }, clock_);
  EXPECT_TRUE(ran);
  utils::SetOnPanicHook(nullptr);

  // A "logs" that cannot be reached, or none at all: logged, the work is
  // skipped.
  const std::string down = "tollgate:x@tcp(127.0.0.1:" + std::to_string(testsupport::FreePort()) + ")/nowhere";
  for (bool configured : {true, false}) {
    if (configured) {
      PrjConf::ConfigDatasourceAll("logs", down, "mysql", "mysql", "", "");
    } else {
      PrjConf::RemoveDatasource("logs");
    }
    testsupport::LogCapture log;
    ran = false;
    RunJobFrame([&](JobDAO&, const utils::Clock&) { ran = true; }, clock_);
    EXPECT_FALSE(ran);
    ASSERT_EQ(log.TypedLines().size(), 1u) << log.All();
    EXPECT_EQ(log.TypedLines()[0].rfind("DB|EROR|重载数据库配置时出现了异常：", 0), 0u) << log.All();
  }
}

}  // namespace
