// The built program: a change through "/api/web/submanage/" reloads the
// subscriptions, and the sweep's lines reach its standard output.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app_harness.h"
#include "eventually.h"
#include "supervalue.h"
#include "test_writes.h"

using testsupport::AppHarness;
using testsupport::Json;
using testsupport::AppOptions;

namespace {

std::string AppRes() {
  const std::filesystem::path p = TOLLGATE_APP_RES;
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int CountLines(const AppHarness& app, const std::string& text) {
  int n = 0;
  // A line as printed, or the log record that carries it.
  for (const auto& l : app.LogLines())
    if (l == text || l.ends_with("|" + text)) n++;
  return n;
}

TEST(AlarmsServing, SubmanageChangeReloadsAndSweeps) {
  const std::string res = AppRes();
  ASSERT_FALSE(res.empty());
  AppHarness app;
  AppOptions opts;
  opts.dbName = "alarms_e2e";
  opts.seedMainSql =
      "INSERT INTO sys_users (fid, fname, fpassword, fproject) VALUES ('alice', 'Alice', 'pw', '*');"
      "INSERT INTO gnss_sub_management_from (fid, fcate, ftime) VALUES (7, 1, ''), (8, 2, '9')";
  opts.extraConfig = "\"token-signing-key\":\"abcdefghijkl\"";
  opts.files = {{"app.res", res}};
  ASSERT_FALSE(app.Start(opts));
  // Start-up loads the report subscriptions once.
  EXPECT_TRUE(app.WaitLog("取消订阅的是key:7")) << app.Log();

  auto login = app.Request("POST", "/api/web/sys/login", R"({"userid":"alice","pass":"pw"})");
  ASSERT_TRUE(login);
  const std::string token = Json(login->body).StringByName("token", "");
  ASSERT_FALSE(token.empty()) << login->body;

  const std::string json = "Content-Type: application/json\r\n";
  auto add = app.Request("POST", "/api/web/submanage/add?token=" + token,
                         R"({"data":{"fcate":1,"falert":"n","fcondet":"139"}})", json);
  ASSERT_TRUE(add);
  EXPECT_EQ(Json(add->body).IntByName("code", -9), 0) << add->body;
  // The reload ran before the reply; its line reaches the log a moment
  // later (the logger writes on its own thread).
  EXPECT_TRUE(testsupport::Eventually([&] { return CountLines(app, "取消订阅的是key:7") >= 2; })) << app.Log();
  EXPECT_EQ(CountLines(app, "取消订阅的是key:7"), 2) << app.Log();
  EXPECT_EQ(CountLines(app, "取消订阅的是key:8"), 0) << app.Log();

  // A deleted report row: the next change prints its line once.
  auto c = app.Dbs()->OpenMain();
  auto [r, err] = dbtest::W(c).Exec("DELETE FROM gnss_sub_management_from WHERE fid=8");
  ASSERT_FALSE(err) << err.Text();
  for (int i = 0; i < 2; ++i) {
    auto again = app.Request("POST", "/api/web/submanage/add?token=" + token, R"({"data":{"fcate":2}})", json);
    ASSERT_TRUE(again);
    EXPECT_EQ(Json(again->body).IntByName("code", -9), 0) << again->body;
  }
  EXPECT_TRUE(testsupport::Eventually([&] {
    return CountLines(app, "取消订阅的是key:7") >= 4 && CountLines(app, "取消订阅的是key:8") >= 1;
  })) << app.Log();
  EXPECT_EQ(CountLines(app, "取消订阅的是key:8"), 1) << app.Log();
  EXPECT_EQ(CountLines(app, "取消订阅的是key:7"), 4) << app.Log();
}

}  // namespace
