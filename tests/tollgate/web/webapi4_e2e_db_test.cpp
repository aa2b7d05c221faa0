// The log intake and the project list through the built program.
#include <gtest/gtest.h>

#include <string>

#include "app_harness.h"
#include "dbrows.h"
#include "eventually.h"
#include "table_names.h"
#include "supervalue.h"

using testsupport::AppHarness;
using testsupport::AppOptions;
using testsupport::Json;

// Starts the built program on a database of its own, posts two log entries for one station without
// a token and polls the logs database until they are stored. It then shows that the project list
// refuses a request without a token, logs in, and repeats the request with the token from the
// login reply. The login depends on the seeded user, so the seed has to be in the options before
// Start.
TEST(WebApi4Serving, LogIntakeReachesTheMonthTableAndTheProjectListChecksItsToken) {
  AppHarness app;
  AppOptions opts;
  opts.dbName = "webapi4_e2e";
  opts.schema.monthly = tollgate::MonthlyTables::kOfIds;
  opts.schema.deviceIds = {"0a01"};
  opts.seedMainSql =
      "INSERT INTO sys_users (fid, fname, fpassword, fproject) VALUES ('alice', 'Alice', 'pw', 'p2');"
      "INSERT INTO sys_projects (fid, fname) VALUES ('p1', 'P1'), ('p2', 'P2')";
  opts.extraConfig = "\"token-signing-key\":\"abcdefghijkl\"";
  ASSERT_FALSE(app.Start(opts));

  // The stations need no token; the reply is always empty.
  auto added = app.Request("POST", "/sys/log/add?id=0a01",
                           R"({"list":[{"t":1636000000,"lvl":"E","src":"s","msg":"服务器不可达"},{"msg":"ok"}]})",
                           "Content-Type: application/json\r\n");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, 200);
  EXPECT_EQ(added->body, "");
  auto logs = app.Dbs()->OpenLogs();
  ASSERT_TRUE(logs);
  auto count = [&](const std::string& table) {
    return dbutils::GetFirstValAsStr(*logs, "", "SELECT COUNT(*) FROM " + table + " WHERE fname='0a01'");
  };
  const std::string table = tollgate::Hash("0a01");
  // The rows are polled for up to 20 seconds instead of being read once after the reply. Both
  // entries must reach the station's month table, but just one the fail log; of the two, the first
  // alone carries a level.
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return count(table) == "2" && count("gnss_receiver_server_fail_log") == "1"; },
      std::chrono::seconds(20)))
      << count(table);

  EXPECT_EQ(app.Get("/submanage/project")->body, R"({"code":-1,"errcode":10002,"msg":"\u7F3A\u5C11TOKEN\u53C2\u6570"})");
  auto login = app.Request("POST", "/api/web/sys/login", R"({"userid":"alice","pass":"pw"})");
  ASSERT_TRUE(login);
  const std::string token = Json(login->body).StringByName("token", "");
  ASSERT_FALSE(token.empty()) << login->body;
  // alice's fproject is p2, so the seeded p1 must be missing from her list.
  EXPECT_EQ(app.Get("/submanage/project?token=" + token)->body, R"({"list":[{"fid":"p2","fname":"P2"}],"code":0})");

  // The web-client routes of these pages are behind the token gate.
  for (const char* route : {"/gnss/gnssdelay", "/robot/conf/receiverlog", "/submanage/reload"}) {
    // The default 0 makes a reply without errcode fail here.
    EXPECT_EQ(Json(app.Get(route)->body).IntByName("errcode", 0), 10002) << route;
  }
  EXPECT_EQ(app.Get(std::string("/submanage/reload?token=") + token)->body, R"({"code":0})");
}
