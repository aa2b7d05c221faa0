// The built program started a few seconds before a report hour (under
// libfaketime): the subscription's run posts its SMS to the report port and
// leaves its rows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app_harness.h"
#include "faketime_env.h"
#include "eventually.h"
#include "plugin_stub.h"
#include "supervalue.h"

using testsupport::AppHarness;
using testsupport::AppOptions;
using testsupport::PluginStub;

namespace {

using testsupport::kFaketimeLib;

int64_t Count(AppHarness& app, const std::string& sql) {
  auto c = app.Dbs()->OpenLogs();
  auto [rows, err] = c->Query(sql);
  if (err || !rows || !rows->Next()) return -1;
  const auto& v = rows->Value(0);
  if (auto* n = std::get_if<int64_t>(&v)) return *n;
  if (auto* n = std::get_if<uint64_t>(&v)) return static_cast<int64_t>(*n);
  if (auto* s = std::get_if<std::string>(&v)) return std::stoll(*s);
  return -1;
}

TEST(ReportsServing, ReportHourPostsOneSmsPerFaultList) {
  if (access(kFaketimeLib, R_OK) != 0) GTEST_SKIP() << "libfaketime not installed";
  PluginStub report;  // the report port
  PluginStub alarm;   // the instant alarms' port: never asked here
  report.Script("/plug/sms-quarn/do", {200, "OK", R"({"code":0,"msg":"ok"})"});
  AppOptions opts;
  opts.dbName = "rpt_e2e";
  opts.seedMainSql =
      "INSERT INTO gnss_device (ftid,fcode,fproject,fwarnstatus) VALUES ('t1','A01','p1',0),('t2','A02','p1',0);"
      "INSERT INTO gnss_status (fid,frawwritedelay,fgnsssat,fbatteryflag,ftemp,ftime2) VALUES "
      "('t1',0,0,0,40,'2026-12-15 07:00:00'),('t2',0,0,0,40,NULL);"
      "INSERT INTO gnss_sub_management_from (fid,fcondet,fpro,fequ,fcate,fmetinfo,falert,ftime) VALUES "
      "(21,'13900000001','p1','','2','4','rep','8')";
  opts.extraConfig = "\"smsReportURL\":\"" + report.URL("/plug/sms-quarn/do?action=0") + "\",\"smsAlarmURL\":\"" +
                     alarm.URL("/plug/sms-quarn/do?action=0") + "\"";
  // Up before the report hour, whatever the machine's load.
  std::unique_ptr<AppHarness> started;
  auto err = testsupport::StartBeforeDue(started, opts, "2026-12-15 08:00:00", std::chrono::seconds(12));
  ASSERT_FALSE(err) << err.Text() << "\n" << started->Log();
  AppHarness& app = *started;
  // A start that came up too late was stopped after its report hour had
  // passed: what it sent is not this run's. This one is up before the hour.
  report.Clear();
  alarm.Clear();
  // Both stations are stored offline (the online sweep leaves them so): the
  // run sends the no-satellite list and the offline list.
  ASSERT_TRUE(report.WaitRequests(2, std::chrono::seconds(40))) << app.Log();
  EXPECT_TRUE(app.WaitLog("i am rep ,my phone 13900000001,time is 00 00 08")) << app.Log();
  std::vector<std::string> kinds;
  for (const auto& r : report.Requests()) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/plug/sms-quarn/do?action=0");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    auto v = testsupport::Json(r.body);
    EXPECT_EQ(v.StringByName("tel", ""), "+8613900000001");
    auto args = v.ValueByName("args");
    ASSERT_TRUE(args);
    ASSERT_EQ(args->Length(), 4) << r.body;
    EXPECT_EQ(args->ValueByIndex(0).String(), "设备故障");
    EXPECT_EQ(args->ValueByIndex(1).String(), "1:A01-新增,2:A02");
    EXPECT_EQ(args->ValueByIndex(2).String().rfind("2026-12-15 08:00:0", 0), 0u) << r.body;
    kinds.push_back(args->ValueByIndex(3).String());
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"搜星异常", "离线"}));

  // The rows reach "logs" through the queue.
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        return Count(app, "SELECT COUNT(*) FROM gnss_sub_management_falut_log") == 2 &&
               Count(app, "SELECT COUNT(*) FROM gnss_sendmsg_log WHERE fname='rep' AND ftime='00 00 08'") == 1;
      },
      std::chrono::seconds(30)))
      << app.Log();
  EXPECT_EQ(report.Requests().size(), 2u);
  EXPECT_TRUE(alarm.Requests().empty());
}

}  // namespace
