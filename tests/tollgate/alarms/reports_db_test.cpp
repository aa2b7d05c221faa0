// Report runs on MariaDB: the five fault lists at a chosen moment, and a
// run's messages through the subscriptions' callbacks to the SMS stub.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "app_harness.h"
#include "clock.h"
#include "datasource.h"
#include "multigrouptask.h"
#include "plugin_stub.h"
#include "process.h"
#include "reports.h"
#include "run_stop.h"
#include "schema_fixture.h"
#include "subscribe_center.h"
#include "supervalue.h"
#include "log_capture.h"
#include "eventually.h"
#include "temp_dir.h"
#include "test_writes.h"

namespace tollgate {
namespace {

using testsupport::PluginStub;
using testsupport::SchemaDbs;

// 2026-12-15 10:00:00 local: "today" of the lists.
utils::Time RunAt() { return utils::Date(2026, 12, 15, 10, 0, 0, 0, utils::Location::Local()); }

// Stations (ftid, fcode, fproject, fwarnstatus) with their status
// (frawwritedelay, fgnsssat, fbatteryflag, ftemp, ftime2).
constexpr const char* kSeed[] = {
    "INSERT INTO gnss_device (ftid,fcode,fproject,fwarnstatus) VALUES "
    "('t1','A01','p1',1),('t2','A02','p1',0),('t3','A03','p1',1),('t4','A04','p1',2),"
    "('t5','B01','p2',0),('t6','E01','',0)",
    "INSERT INTO gnss_status (fid,frawwritedelay,fgnsssat,fbatteryflag,ftemp,ftime2) VALUES "
    "('t1',61,0,0,70,'2026-12-15 00:00:00'),"
    "('t2',60,5,1,71,'2026-12-14 23:59:59'),"
    "('t3',61.9,0,1,300,NULL),"
    "('t4',0,3,1,999,'2026-12-15 09:00:00'),"
    "('t5',100,0,0,80,'2026-12-15 09:00:00'),"
    "('t6',0,1,0,0,NULL),"
    "('t7',99,0,1,80,'2026-12-15 09:00:00')",  // no station row
};

class ReportsDbTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    auto [dbs, err] = SchemaDbs::Build("rptlists");
    dbs_ = dbs;
    ASSERT_FALSE(err) << err.Text();
    PrjConf::ConfigDatasourceAll("main", dbs_.MainConn(), "mysql", "mysql", "", "");
    for (const char* sql : kSeed) Main(sql);
  }
  static void TearDownTestSuite() {
    PrjConf::RemoveDatasource("main");
    if (dbs_.Facts().port) dbs_.Drop();
  }
  static void Main(const std::string& sql) {
    auto [res, err] = dbtest::W(dbs_.OpenMain()).Exec(sql);
    ASSERT_FALSE(err) << sql << ": " << err.Text();
  }
  static SchemaDbs dbs_;
};
SchemaDbs ReportsDbTest::dbs_;

using ListFn = std::function<FaultListResult(const std::string&, const std::string&, dbutils::DBConn&,
                                             const utils::Time&)>;

TEST_F(ReportsDbTest, FaultLists) {
  struct Case {
    const char* name;
    ListFn fn;
    const char* project;
    const char* devices;
    const char* want;
  };
  const Case cases[] = {
      // 61 today new, 61.9 read as 61 with no ftime2, 60 not listed.
      {"sd", sdfault, "p1", "", "1:A01-新增,2:A03"},
      {"sat", gnsssatfault, "p1", "", "1:A01-新增,2:A03"},
      // Offline and online on battery under one numbering; status 2 left out.
      {"battery", batteryfault, "p1", "", "1:A02(离线),2:A03"},
      {"offline", offlinefault, "p1", "", "1:A02"},
      // 70, 300 and 999 are out; 71 yesterday is in without the mark.
      {"temp", tempturefault, "p1", "", "1:A02"},
      {"two projects", sdfault, "p1,p2", "", "1:A01-新增,2:A03,3:B01-新增"},
      {"device list", sdfault, "p1", "t3,t5", "1:A03"},
      {"star", offlinefault, "p1", "*", "1:A02"},
      {"empty project", offlinefault, "", "", "1:E01"},
      {"unknown project", sdfault, "p9", "", ""},
      {"quote", sdfault, "p1','p2", "", ""},
      {"device quote", sdfault, "p1", "t1') OR ('1'='1", ""},
  };
  auto c = dbs_.OpenMain();
  for (const auto& k : cases) {
    auto [got, err] = k.fn(k.project, k.devices, *c, RunAt());
    EXPECT_FALSE(err) << k.name << ": " << err.Text();
    EXPECT_EQ(got, k.want) << k.name;
  }
  // The day after, nothing is new.
  const auto next = RunAt().Add(24 * utils::Hour);
  EXPECT_EQ(sdfault("p1,p2", "", *c, next).first, "1:A01,2:A03,3:B01");
  // A failed read is an error, never an empty list.
  ASSERT_FALSE(dbtest::W(c).Exec("RENAME TABLE gnss_status TO gnss_status_away").second);
  auto [list, err] = offlinefault("p1", "", *c, RunAt());
  ASSERT_FALSE(dbtest::W(c).Exec("RENAME TABLE gnss_status_away TO gnss_status").second);
  EXPECT_TRUE(err) << list;
}

// A run dispatches every list; each subscription sends only the messages of
// its own category and key, with warningtype 4 and phones.
TEST_F(ReportsDbTest, RunsSendTheirOwnCategoryOnly) {
  PluginStub stub;
  stub.Script("/plug/sms-quarn/do", {200, "OK", R"({"code":0})"});
  SmsSettings s;
  s.reportURL = stub.URL("/plug/sms-quarn/do?action=0");
  SetSmsSettings(s);
  // The lists' "today" is the run's: a clock at RunAt(), whatever the date.
  static utils::ManualClock clock(RunAt().ToTimePoint());  // outlives the report workers
  SetReportClock(&clock);
  SetWarningDataSource("main");
  InitWarningReports();  // the runs' make-up
  SetReportCronHooks([](const WarningRecPtr&) {}, [](const WarningRecPtr&) {});
  Main("INSERT INTO gnss_sub_management_from (fid,fcondet,fpro,fequ,fcate,fmetinfo,falert,ftime) VALUES "
       "(11,'139,137','p1','','2','4','faults','8'),"
       "(12,'138','p1','','1','4','temps','8'),"
       "(13,'136','p1','','2','3','type3','8'),"
       "(14,'','p1','','2','4','nophone','8'),"
       "(15,'135','p2','t5','1','4','nothing','8')");
  ASSERT_FALSE(ReloadWarningReportSubscrible());
  auto drain = [] {
    reportSubMap.Range([](const std::string&, const WarningRecPtr& r) {
      EXPECT_TRUE(reportAlarmCenter().Task().WaitForFuncDone(r->SubscriberId(), 10 * utils::Second, [] {}));
      return true;
    });
  };
  auto run = [&](const char* id) {
    testing::internal::CaptureStdout();
    ReportJob(reportSubMap.Get(id, nullptr), "00 00 08");
    drain();
    return testing::internal::GetCapturedStdout();
  };
  auto args = [&](size_t i) {
    auto v = testsupport::Json(stub.Requests().at(i).body);
    std::vector<std::string> out{v.StringByName("tel", "")};
    auto a = v.ValueByName("args");
    for (int64_t k = 0; a && k < a->Length(); ++k) out.push_back(a->ValueByIndex(k).String());
    out[3] = out[3].size() == 19 ? "T" : out[3];  // the run time
    return out;
  };
  using S = std::vector<std::string>;

  const std::string out = run("11");
  EXPECT_EQ(out.rfind("i am faults ,my phone 139,137,time is 00 00 08\n", 0), 0u) << out;
  ASSERT_EQ(stub.Requests().size(), 4u);
  std::vector<S> got;
  for (size_t i = 0; i < 4; i++) got.push_back(args(i));
  std::sort(got.begin(), got.end());
  std::vector<S> want{
      {"+86139,137", "设备故障", "1:A01-新增,2:A03", "T", "SD卡异常"},
      {"+86139,137", "设备故障", "1:A01-新增,2:A03", "T", "搜星异常"},
      {"+86139,137", "设备故障", "1:A02(离线),2:A03", "T", "使用电池"},
      {"+86139,137", "设备故障", "1:A02", "T", "离线"},
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  run("12");
  ASSERT_EQ(stub.Requests().size(), 5u);
  EXPECT_EQ(args(4), (S{"+86138", "设备告警", "1:A02", "T", "温度超过70度"}));

  // No SMS for warningtype 3 or without phones. A category-1 run sends its
  // temperature list only: the fault lists it dispatches (B01 has three)
  // reach the category-2 subscriptions, whose key differs.
  run("13");
  run("14");
  EXPECT_EQ(stub.Requests().size(), 5u);
  run("15");
  ASSERT_EQ(stub.Requests().size(), 6u);
  EXPECT_EQ(args(5), (S{"+86135", "设备告警", "1:B01-新增", "T", "温度超过70度"}));

  // gnss_status held by another session: the lists cannot be read, so the
  // run sends nothing and leaves no row; it is recorded, and made up once
  // the table is free: its messages go and its row lands, once.
  {
    testsupport::TempDir dir;
    SetUnfinishedRunsPathForTests(dir.File("runs"));
    SetJobRetryDelaysForTests({std::chrono::seconds(1)});
    // A held table fails the read at once.
    PrjConf::ConfigDatasourceAll("main", dbs_.MainConn("readTimeout=2s"), "mysql", "mysql", "", "");
    auto holder = dbs_.OpenMain();
    ASSERT_FALSE(dbtest::W(holder).Exec("LOCK TABLES gnss_status WRITE").second);
    testsupport::LogCapture log;
    run("11");
    EXPECT_EQ(stub.Requests().size(), 6u);
    EXPECT_NE(log.All().find("故障报告faults读取失败"), std::string::npos) << log.All();
    const UnfinishedRun left{std::string(kSmsReportJob), std::chrono::floor<std::chrono::seconds>(clock.Now()),
                             "11|00 00 08"};
    EXPECT_EQ(UnfinishedRunsNow(), std::vector<UnfinishedRun>{left});
    ASSERT_FALSE(dbtest::W(holder).Exec("UNLOCK TABLES").second);
    EXPECT_TRUE(testsupport::Eventually(
        [&] { return UnfinishedRunsNow().empty() && MakeUpsWaiting() == 0 && stub.Requests().size() == 10u; },
        std::chrono::seconds(30)))
        << stub.Requests().size() << " " << testing::PrintToString(UnfinishedRunsNow().size());
    drain();
    EXPECT_EQ(stub.Requests().size(), 10u);
    PrjConf::ConfigDatasourceAll("main", dbs_.MainConn(), "mysql", "mysql", "", "");
    SetJobRetryDelaysForTests({});
    SetUnfinishedRunsPathForTests("");
  }

  // Every run that read its lists left its gnss_sendmsg_log row.
  SqlTexts t;
  std::vector<std::string> rows;
  while (logDbQueue().PopTaskArg(t))
    for (auto& sql : t)
      if (sql.find("gnss_sendmsg_log") != std::string::npos) rows.push_back(sql);
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_NE(rows[2].find("'type3'"), std::string::npos) << rows[2];
  EXPECT_NE(rows[3].find("'nophone'"), std::string::npos) << rows[3];
  EXPECT_NE(rows[5].find("'faults'"), std::string::npos) << rows[5];  // the make-up's

  Main("DELETE FROM gnss_sub_management_from");
  ASSERT_FALSE(ReloadWarningReportSubscrible());
  SetReportRecvHook(nullptr);
  SetReportCronHooks(nullptr, nullptr);
}

}  // namespace
}  // namespace tollgate
