// The built program: an instant subscription added through the web API, a
// station's status reports through the relay raising its temperature above
// 70 and bringing it back; the SMS requests reach the alarm port and their
// rows land in the "logs" table.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app_harness.h"
#include "schema_fixture.h"
#include "eventually.h"
#include "plugin_stub.h"
#include "schema.h"
#include "table_names.h"

using testsupport::AppHarness;
using testsupport::AppOptions;
using testsupport::Eventually;
using testsupport::Json;
using testsupport::PluginStub;

namespace {

using namespace std::chrono_literals;

// Reads the resource file in binary, so its bytes stay as they are on disk. A file that cannot be
// opened yields an empty string, not an error, so the test checks for that first.
std::string AppRes() {
  const std::filesystem::path p = TOLLGATE_APP_RES;
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// fname|fproject|fmsg of each row.
std::vector<std::string> Rows(const dbutils::DBConnPtr& c, const std::string& sql) {
  // A failed query returns the same empty list as a query without rows. The polling callers
  // therefore just try again, and a lasting error shows up as their timeout.
  std::vector<std::string> out;
  auto [rows, err] = c->Query(sql);
  if (err) return out;
  while (rows && rows->Next()) {
    std::string line;
    for (size_t i = 0; i < rows->Columns().size(); ++i) {
      // A value not held as text becomes "?", so the columns keep their places in the line.
      auto* s = std::get_if<std::string>(&rows->Value(i));
      line += (i ? "|" : "") + (s ? *s : std::string("?"));
    }
    out.push_back(line);
  }
  return out;
}

// A body without "args" gives an empty list; callers assert the size before they index into it.
std::vector<std::string> Args(const testsupport::StubRequest& r) {
  std::vector<std::string> out;
  auto v = Json(r.body);
  auto a = v.ValueByName("args");
  for (int64_t i = 0; a && i < a->Length(); ++i) out.push_back(a->ValueByIndex(i).String());
  return out;
}

// std::to_string writes six decimals, so 75 goes out as 75.000000. The other readings are the same
// in each report, which leaves the temperature as the only cause of an alarm.
std::string Report(double temp) {
  return R"({"__topic":"/vey-gnss/status","uuid":"ie1","lastTemperature":)" + std::to_string(temp) +
         R"(,"lastInputvoltage":"12.1","lastBatteryvoltage":"12.4","mem-free":100,"mem-all":400,)"
         R"("monitor-driver-all":100,"monitor-driver-free":50,"gnss-satn":12,"raw-write-delay":0.2,"t":1700000000})";
}

TEST(InstantAlarmsServing, TemperatureAlarmAndRecoveryBySms) {
  const std::string res = AppRes();
  ASSERT_FALSE(res.empty());
  PluginStub alarm;
  PluginStub report;  // never asked here
  alarm.Script("/plug/sms-quarn/do", {200, "OK", R"({"code":0,"msg":"ok"})"});
  AppHarness app;
  AppOptions opts;
  opts.dbName = "inst_e2e";
  // The station starts at 40 degrees, below the limit of 70. Its code, version and provider return
  // later in the SMS as "C1/v9/移动".
  opts.seedMainSql =
      "INSERT INTO sys_users (fid, fname, fpassword, fproject) VALUES ('alice', 'Alice', 'pw', '*');"
      "INSERT INTO gnss_device (ftid, fcode, fproject, fstatus, fver, fnetprovider) "
      "VALUES ('ie1', 'C1', 'P1', 1, 'v9', '移动');"
      "INSERT INTO gnss_status (fid, ftemp, fgnsssat, frawwritedelay) VALUES ('ie1', 40, 12, 0.2);";
  opts.seedLogsSql = testsupport::StationHistorySql("ie1");
  // The two ports are separate stubs, so an alarm sent to the report port would show in
  // report.Requests().
  opts.extraConfig = "\"token-signing-key\":\"abcdefghijkl\",\"smsAlarmURL\":\"" +
                     alarm.URL("/plug/sms-quarn/do?action=0") + "\",\"smsReportURL\":\"" +
                     report.URL("/plug/sms-quarn/do?action=0") + "\"";
  opts.files = {{"app.res", res}};
  ASSERT_FALSE(app.Start(opts)) << app.Log();
  auto& relay = app.Relay();
  // A report published before the program has subscribed would have no receiver, so nothing is
  // published until the relay counts one.
  ASSERT_TRUE(Eventually([&] { return relay.Subscribers("/vey-gnss/status") == 1; }, 20s)) << app.Log();

  auto login = app.Request("POST", "/api/web/sys/login", R"({"userid":"alice","pass":"pw"})");
  ASSERT_TRUE(login);
  const std::string token = Json(login->body).StringByName("token", "");
  ASSERT_FALSE(token.empty()) << login->body;
  // The subscription has to exist before the report of 75, as the alarm is sent only when it
  // opens. Project P1 matches the seeded station.
  auto add = app.Request("POST", "/api/web/submanage/add?token=" + token,
                         R"({"data":{"fcate":1,"fmetinfo":4,"fcondet":"13900000001","fpro":"P1","fequ":"*",)"
                         R"("falert":"温度"}})",
                         "Content-Type: application/json\r\n");
  ASSERT_TRUE(add);
  ASSERT_EQ(Json(add->body).IntByName("code", -9), 0) << add->body;

  // A normal report first, so the station's record is made and loaded.
  auto logs = app.Dbs()->OpenLogs();
  relay.Publish(Report(45));
  ASSERT_TRUE(Eventually([&] { return Rows(logs, "SELECT fid FROM gnss_real_status").size() == 1; }, 10s))
      << app.Log();

  // Each report waits for the SMS of the one before, which fixes the order of the requests: 75
  // opens the alarm, 60 closes it.
  relay.Publish(Report(75));
  ASSERT_TRUE(alarm.WaitRequests(1, 15s)) << app.Log();
  relay.Publish(Report(60));
  ASSERT_TRUE(alarm.WaitRequests(2, 15s)) << app.Log();

  const auto reqs = alarm.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The program runs on the real clock, so only the shape of the time can be checked here.
  const std::regex time(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  auto first = Args(reqs[0]);
  ASSERT_EQ(first.size(), 4u) << reqs[0].body;
  EXPECT_EQ(first[0], "设备告警");
  EXPECT_EQ(first[1], "C1/v9/移动");
  EXPECT_TRUE(std::regex_match(first[2], time)) << first[2];
  EXPECT_EQ(first[3], "温度超过70度,当前温度是75.0");
  auto second = Args(reqs[1]);
  ASSERT_EQ(second.size(), 4u) << reqs[1].body;
  EXPECT_EQ(second[1], "C1/v9/移动");
  const std::regex span(R"((\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})-(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(second[2], m, span)) << second[2];
  // These texts run from year to second with fixed widths, so comparing them as strings compares
  // the times. Equality is allowed because both may fall within one second.
  EXPECT_LE(m[1].str(), m[2].str());
  EXPECT_EQ(second[3], "温度恢复正常,当前温度是60.0");
  EXPECT_EQ(Json(reqs[1].body).StringByName("tel", ""), "+8613900000001");

  const std::string rows = "SELECT fname, fproject, fmsg FROM gnss_sub_management_warning ORDER BY fid";
  // The rows can land after the requests, hence the polling. Ordered by fid they follow the
  // requests, and fmsg holds the request body unchanged.
  ASSERT_TRUE(Eventually([&] { return Rows(logs, rows).size() == 2; }, 10s)) << app.Log();
  EXPECT_EQ(Rows(logs, rows), (std::vector<std::string>{"C1|P1|" + reqs[0].body, "C1|P1|" + reqs[1].body}));
  EXPECT_TRUE(report.Requests().empty());
}

}  // namespace
