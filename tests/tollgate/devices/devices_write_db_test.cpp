// The device routes that write records, against the application tables on
// an account with table rights only (as the README grants them): records
// refused for a while land once writes are taken again, the batch row of
// the issue and of the sign poll ends as one row when both write it at
// once, and a configuration record and its rebuilt list land together or
// not at all.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "command_publish.h"
#include "datasource.h"
#include "db_text.h"
#include "dbrows.h"
#include "eventually.h"
#include "machine_manage.h"
#include "process.h"
#include "registry.h"
#include "route_call.h"
#include "schema_fixture.h"
#include "sql_queues.h"
#include "timeutil.h"
#include "token.h"
#include "config_builder.h"
#include "upgrade.h"
#include "test_writes.h"

namespace tollgate {
namespace {

using testsupport::CallRoute;
using testsupport::Eventually;
using testsupport::SchemaDbs;
using Rows = testsupport::TextRows;

constexpr const char* kUser = "devw";

class DevicesWriteTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    auto [dbs, err] = SchemaDbs::Build("devices_write");
    dbs_ = dbs;
    ASSERT_FALSE(err) << err.Text();
    admin_ = dbs_.Open("").release();
    ASSERT_TRUE(admin_);
    const std::string user = Account();
    Admin("DROP USER IF EXISTS " + user);
    Admin("CREATE USER " + user + " IDENTIFIED BY 'devw-pw'");
    for (const auto& r : Query("SELECT TABLE_SCHEMA, TABLE_NAME FROM information_schema.TABLES "
                                        "WHERE TABLE_SCHEMA IN ('" + dbs_.MainDb() + "', '" + dbs_.LogsDb() + "')")) {
      Admin("GRANT SELECT, INSERT, UPDATE, DELETE ON `" + r[0] + "`.`" + r[1] + "` TO " + user);
    }
    testsupport::DbFacts w = dbs_.Facts();
    w.user = kUser;
    w.password = "devw-pw";
    PrjConf::ConfigDatasourceAll("main", testsupport::ConnString(w, dbs_.MainDb()), "mysql", "mysql", "", "");
    PrjConf::ConfigDatasourceAll("logs", testsupport::ConnString(w, dbs_.LogsDb()), "mysql", "mysql", "", "");
    logsDbExecQueue().ConfigWorkNum(1, 2);
    logsDbExecQueue().StartDBExecQueueService("logs");
    StartSqlTextQueue(logDbQueue(), "logs", utils::SystemClock::Instance(), 20 * utils::Millisecond);
    SetCommandPublisher([](std::string_view, std::string_view) { return utils::Error(); });
    SetTokenSigningKey("devices-write-key");
    Admin("INSERT INTO " + Main("sys_users") + " (fid, fname, fpassword) VALUES ('dw', 'DW', 'pw')");
    RegisterMachinemanageFunc();
  }
  static void TearDownTestSuite() {
    SetCommandPublisher(nullptr);
    PrjConf::RemoveDatasource("main");
    PrjConf::RemoveDatasource("logs");
    if (!admin_) return;
    Admin("DROP USER IF EXISTS " + Account());
    delete admin_;
    dbs_.Drop();
  }

 protected:
  static std::string Account() { return "'" + std::string(kUser) + "'@'" + dbs_.Facts().host + "'"; }
  // The route with the token of a known user.
  static std::string Gated(const std::string& route) {
    return route + (route.find('?') == std::string::npos ? "?" : "&") +
           "token=" + MakeToken("dw", utils::Now().Add(3600 * utils::Second));
  }
  static std::string Logs(const std::string& table) { return "`" + dbs_.LogsDb() + "`." + table; }
  static std::string Main(const std::string& table) { return "`" + dbs_.MainDb() + "`." + table; }
  static void Admin(const std::string& sql) {
    auto [r, err] = dbtest::W(admin_).Exec(sql);
    ASSERT_FALSE(err) << sql << ": " << err.Text();
  }
  static Rows Query(const std::string& sql) {
    auto [rows, err] = testsupport::QueryTexts(*admin_, sql);
    EXPECT_FALSE(err) << sql << ": " << err.Text();
    return rows;
  }
  // Rows written through a queue: true once the query gives want.
  static bool Becomes(const std::string& sql, const Rows& want) {
    if (Eventually([&] { return Query(sql) == want; }, std::chrono::seconds(30))) return true;
    ADD_FAILURE() << sql << " gave " << testing::PrintToString(Query(sql));
    return false;
  }

  static SchemaDbs dbs_;
  static dbutils::DBConn* admin_;
};

SchemaDbs DevicesWriteTest::dbs_;
dbutils::DBConn* DevicesWriteTest::admin_ = nullptr;

// Writes refused (the account without its rights on the two record tables):
// each route answers as it would, and its record lands once the rights are
// back.
TEST_F(DevicesWriteTest, RecordsRefusedForAWhileLandAfterwards) {
  Admin("INSERT INTO " + Main("sys_conf") + " (fid, ftype, fcaption, fconf) VALUES "
        "('wc1', 1, 'plan w', '[{\"id\":\"IO-1\",\"conf\":{\"topic\":\"$topic$\"}}]'), "
        "('wup', 0, 'vey-versionupdata', '{\"cmd\":\"up\"}')");
  Admin("INSERT INTO " + Main("gnss_device") + " (ftid, fmap, fconfid) VALUES ('ws-1', 'MPW', 'wc1')");
  auto strategy = std::make_shared<devidestrategy>("ws-1");
  strategy->loadflag = 1;
  deviceStrategyMap().Store("ws-1", strategy);
  deviceVerMap().Store("ws-1", std::make_shared<devicever>("ws-1"));

  for (const char* t : {"gnss_batch_log", "gnss_restart_history"}) {
    Admin("REVOKE INSERT, UPDATE ON " + Logs(t) + " FROM " + Account());
  }
  testing::internal::CaptureStdout();
  const auto issue = CallRoute(Gated("/vey-robot/batchlssue"), R"({"data":{"ftid":"ws-1","fconfid":"wc1","key":"WK1"}})");
  const auto upgrade = CallRoute(Gated("/vey-robot/versionupgrade"), R"({"data":{"ftid":"ws-1","key":"WK2"}})");
  const auto fetch = CallRoute("/vey-robot/conf/get?appuuid=ws-1", "{}");
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(issue.Body(), R"({"code":0})");
  EXPECT_EQ(upgrade.Body(), R"({"code":0})");
  EXPECT_EQ(fetch.Body(), R"([{"id":"IO-1","conf":{"topic":"ws-1"}}])");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM " + Logs("gnss_batch_log") + " WHERE ftid = 'ws-1'"), (Rows{{"0"}}));

  for (const char* t : {"gnss_batch_log", "gnss_restart_history"}) {
    Admin("GRANT INSERT, UPDATE ON " + Logs(t) + " TO " + Account());
  }
  EXPECT_TRUE(Becomes("SELECT fsign, fmode, fmsg, finformation FROM " + Logs("gnss_batch_log") +
                          " WHERE ftid = 'ws-1' ORDER BY fsign",
                      Rows{{"WK1", "策略下发", "plan w", "等待"}, {"WK2", "版本升级", "vey-versionupdata", "等待"}}));
  EXPECT_TRUE(Becomes("SELECT COUNT(*) FROM " + Logs("gnss_restart_history") + " WHERE fname = 'ws-1'", Rows{{"1"}}));
  deviceStrategyMap().Remove("ws-1");
  deviceVerMap().Remove("ws-1");
}

// The issue's "等待" row and the sign poll's "成功" row of one batch, written
// at the same moment on a table without a unique key: both wait on a held
// table, then write one after the other, so the batch keeps one row.
TEST_F(DevicesWriteTest, OneBatchRowWhenTheIssueAndThePollWriteAtOnce) {
  Admin("INSERT INTO " + Main("sys_conf") + " (fid, ftype, fcaption, fconf) VALUES ('wc2', 1, 'plan two', '[]')");
  auto strategy = std::make_shared<devidestrategy>("ws-2");
  strategy->loadflag = 0;  // not reset by the issue: the poll finds it signed
  strategy->sign = 1;
  deviceStrategyMap().Store("ws-2", strategy);
  const std::string rows = "SELECT finformation, fdesc FROM " + Logs("gnss_batch_log") + " WHERE ftid = 'ws-2'";

  auto holder = dbs_.OpenLogs();
  ASSERT_TRUE(holder);
  ASSERT_FALSE(dbtest::W(holder).Exec("LOCK TABLES gnss_batch_log WRITE").second);
  std::atomic<int> done{0};
  testing::internal::CaptureStdout();
  std::thread issue([&] {
    CallRoute(Gated("/vey-robot/batchlssue"), R"({"data":{"ftid":"ws-2","fconfid":"wc2","key":"WK3"}})");
    ++done;
  });
  std::thread poll([&] {
    CallRoute(Gated("/vey-robot/strategy/sign?ftid=ws-2&key=WK3"), "{}");
    ++done;
  });
  // Both writers have met the held table: the handlers are back (their
  // writes wait in the queue), or two sessions wait for it.
  const auto waiting = [&] {
    return Query("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" + dbs_.LogsDb() +
                 "' AND STATE LIKE 'Waiting for table metadata lock%'")[0][0];
  };
  EXPECT_TRUE(Eventually([&] { return (done == 2 && waiting() != "0") || waiting() == "2"; }));
  ASSERT_FALSE(dbtest::W(holder).Exec("UNLOCK TABLES").second);
  issue.join();
  poll.join();
  (void)testing::internal::GetCapturedStdout();
  // A last write of the row's key runs after both.
  QueueBatchRow("ws-2", "WK3", kOpStrategyIssue, {{"fdesc", std::string("end")}});
  ASSERT_TRUE(Eventually([&] { return Query(rows + " AND fdesc = 'end'").size() >= 1; }, std::chrono::seconds(30)))
      << testing::PrintToString(Query(rows));
  const Rows got = Query(rows);
  ASSERT_EQ(got.size(), 1u) << testing::PrintToString(got);
  EXPECT_TRUE(got[0][0] == "等待" || got[0][0] == "成功") << got[0][0];
  deviceStrategyMap().Remove("ws-2");
}

// The plan's UPDATE of gnss_device refused (defaultsetting 1): the issue
// answers the failure and queues no "等待" row for the command never sent.
TEST_F(DevicesWriteTest, RefusedPlanUpdateQueuesNoWaitingRow) {
  Admin("INSERT INTO " + Main("sys_conf") + " (fid, ftype, fcaption, fconf) VALUES ('wc4', 1, 'plan four', '[]')");
  Admin("INSERT INTO " + Main("gnss_device") + " (ftid, fmap, fconfid) VALUES ('ws-4', 'MP4', 'old')");
  deviceStrategyMap().Store("ws-4", std::make_shared<devidestrategy>("ws-4"));
  Admin("REVOKE UPDATE ON " + Main("gnss_device") + " FROM " + Account());
  testing::internal::CaptureStdout();
  const auto issue = CallRoute(Gated("/vey-robot/batchlssue?defaultsetting=1"),
                               R"({"data":{"ftid":"ws-4","fconfid":"wc4","key":"WK4"}})");
  (void)testing::internal::GetCapturedStdout();
  Admin("GRANT UPDATE ON " + Main("gnss_device") + " TO " + Account());
  EXPECT_NE(issue.Body().find(R"("code":-1,"errcode":503)"), std::string::npos) << issue.Body();
  EXPECT_EQ(Query("SELECT fconfid FROM " + Main("gnss_device") + " WHERE ftid = 'ws-4'"), (Rows{{"old"}}));
  // A last write of the row's key runs after anything the issue queued.
  QueueBatchRow("ws-4", "WK4", kOpStrategyIssue, {{"fdesc", std::string("end")}});
  EXPECT_TRUE(Becomes("SELECT COALESCE(finformation, ''), fdesc FROM " + Logs("gnss_batch_log") +
                          " WHERE ftid = 'ws-4'",
                      Rows{{"", "end"}}));
  deviceStrategyMap().Remove("ws-4");
}

// Reads refused (the account without SELECT on one table): each route
// answers a failure its client can tell from "none", and no "等待" row waits
// for a command that was never sent.
TEST_F(DevicesWriteTest, RefusedReadsAnswerFailuresAndQueueNoWaitingRow) {
  Admin("INSERT INTO " + Main("sys_conf") + " (fid, ftype, fcaption, fconf) VALUES ('wc5', 1, 'plan five', '[]')");
  Admin("INSERT INTO " + Main("gnss_device") + " (ftid, fmap, fconfid) VALUES ('ws-5', 'MP5', 'wc5')");
  deviceStrategyMap().Store("ws-5", std::make_shared<devidestrategy>("ws-5"));
  deviceVerMap().Store("ws-5", std::make_shared<devicever>("ws-5"));
  struct Case {
    const char* name;
    const char* refused;  // the table without SELECT
    std::string route, body;
    const char* reply;    // a part of the reply
    const char* key;      // the batch whose row must not exist, or nullptr
    const char* mode;
  } cases[] = {
      {"configuration fetch", "sys_conf", "/vey-robot/conf/get?appuuid=ws-5", "{}", R"("code":-1,"errcode":-1,)",
       nullptr, nullptr},
      {"version upgrade", "sys_conf", Gated("/vey-robot/versionupgrade"), R"({"data":{"ftid":"ws-5","key":"WK5"}})",
       R"("code":-1,"errcode":503,)", "WK5", kOpVersionUpgrade},
      {"batch issue", "gnss_device", Gated("/vey-robot/batchlssue"),
       R"({"data":{"ftid":"ws-5","fconfid":"wc5","key":"WK6"}})", R"("code":-1,"errcode":503,)", "WK6",
       kOpStrategyIssue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Admin("REVOKE SELECT ON " + Main(c.refused) + " FROM " + Account());
    testing::internal::CaptureStdout();
    const auto w = CallRoute(c.route, c.body);
    (void)testing::internal::GetCapturedStdout();
    Admin("GRANT SELECT ON " + Main(c.refused) + " TO " + Account());
    EXPECT_NE(w.Body().find(c.reply), std::string::npos) << w.Body();
    if (!c.key) continue;
    // A last write of the row's key runs after anything the route queued.
    QueueBatchRow("ws-5", c.key, c.mode, {{"fdesc", std::string("end")}});
    EXPECT_TRUE(Becomes("SELECT COALESCE(finformation, ''), fdesc FROM " + Logs("gnss_batch_log") +
                            " WHERE ftid = 'ws-5' AND fsign = '" + c.key + "'",
                        Rows{{"", "end"}}));
  }
  deviceStrategyMap().Remove("ws-5");
  deviceVerMap().Remove("ws-5");
}

// The record and its rebuilt module list: both stored, or neither when the
// rebuild's store fails for its own statement or for the account's rights.
TEST_F(DevicesWriteTest, ConfigurationAndItsModuleListLandTogether) {
  Admin("CREATE TRIGGER " + Main("wt_refuse") + " BEFORE UPDATE ON " + Main("sys_conf") +
        " FOR EACH ROW IF NEW.fcaption = 'p-sig' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'store refused'; "
        "END IF");
  const std::string form = R"([{\"data_rate\":{\"eph\":-1}}])";
  const auto body = [&](const std::string& id, const std::string& caption) {
    return R"({"table":"sys_conf","data":{"fid":")" + id + R"(","fcaption":")" + caption + R"(","fconfshow":")" +
           form + R"("}})";
  };
  // The failure reply's start.
  const std::string kFailed = R"({"code":-1,"errcode":503,"msg":)";
  struct Case {
    const char* name;
    std::string fid, caption;
    bool revokeUpdate;
    std::string reply;
  } cases[] = {
      {"stored", "wcf1", "p-ok", false, R"({"code":0,"upcnt":1,"affect":1})"},
      {"store fails", "wcf2", "p-sig", false, kFailed},
      {"store refused", "wcf3", "p-ok3", true, kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.revokeUpdate) Admin("REVOKE UPDATE ON " + Main("sys_conf") + " FROM " + Account());
    const auto w = CallRoute(Gated("/gnss/conf/configure?__type=2"), body(c.fid, c.caption));
    if (c.revokeUpdate) Admin("GRANT UPDATE ON " + Main("sys_conf") + " TO " + Account());
    EXPECT_EQ(w.Body().rfind(c.reply, 0), 0u) << w.Body();
    const Rows stored = Query("SELECT fconf FROM " + Main("sys_conf") + " WHERE fid = '" + c.fid + "'");
    if (c.reply == kFailed) {
      EXPECT_TRUE(stored.empty()) << testing::PrintToString(stored);
    } else {
      EXPECT_EQ(stored, (Rows{{BuildModuleList(R"([{"data_rate":{"eph":-1}}])").first}}));
    }
  }
}

}  // namespace
}  // namespace tollgate
