// The dashboard routes through the built program: a login, then each route
// with the token and without it.
#include <gtest/gtest.h>

#include <string>

#include "app_harness.h"
#include "table_names.h"
#include "supervalue.h"

using testsupport::AppHarness;
using testsupport::Json;
using testsupport::AppOptions;

// Runs the same routes over HTTP against the built program with its own seeded databases. It logs
// in as a seeded user, then requests each route twice, first with the token from the login reply
// and then without it. Replies with fixed contents are compared whole, the others by shape. At the
// end it checks the program's output for the printed statements and for the absence of database
// errors and of the token.
TEST(WebApiServing, DashboardRoutesAnswerBehindTheTokenGate) {
  AppHarness app;
  AppOptions opts;
  opts.dbName = "webapi_e2e";
  opts.schema.monthly = tollgate::MonthlyTables::kOfIds;
  // The speed table of this station must be made before the logs seed runs, because the seed
  // inserts into it.
  opts.schema.deviceIds = {"0a01"};
  opts.seedMainSql =
      "INSERT INTO sys_users (fid, fname, fpassword, fproject) VALUES ('alice', 'Alice', 'pw', 'p1');"
      "INSERT INTO gnss_device (ftid, fcode, fproject, fstatus, fwarnstatus, falarm, fmap) VALUES"
      " ('0a01', 'C01', 'p1', 2, 1, 3, 'MP1'), ('0a02', 'C02', 'p2', 1, 0, 3, NULL);"
      // Reported just now: the program's 5 s online sweep keeps it online.
      "INSERT INTO gnss_status (fid, fcpu, ftime2) VALUES ('0a01', 3.5, NOW())";
  // The times are NOW(), so the replies that carry them have no fixed text, and their cases below
  // leave the body empty.
  opts.seedLogsSql =
      "INSERT INTO gnss_real_status (fid, ftime2, fcpu) VALUES ('0a01', NOW(), 7);"
      "INSERT INTO gnss_alarm_history (fname, ftime, fmsg) VALUES ('0a01', NOW(), 'x|');"
      "INSERT INTO " +
      tollgate::DeviceHash("0a01") + " VALUES ('0a01', NOW(), 4)";
  opts.extraConfig = "\"token-signing-key\":\"abcdefghijkl\"";
  ASSERT_FALSE(app.Start(opts));

  auto login = app.Request("POST", "/api/web/sys/login", R"({"userid":"alice","pass":"pw"})");
  ASSERT_TRUE(login);
  const std::string token = Json(login->body).StringByName("token", "");
  ASSERT_FALSE(token.empty()) << login->body;

  // An empty body stands for a reply checked by code and "list" alone, except for
  // "/vey-robot/rate", whose reply must really be empty. C02 belongs to p2, so alice gets num 0
  // for it, the answer for an unknown station.
  struct Case {
    std::string route;
    std::string body;  // the reply with the token
  } cases[] = {
      {"/robot/robotstatus",
       R"({"sum":1,"offline":0,"online":1,"maintain":1,"fault":1,"faultmsg":1,"maintainmsg":1,"code":0})"},
      {"/robot/breakdownquery", R"({"list":[{"fcode":"C01"}],"code":0})"},
      // The sums come as the database's decimal text.
      {"/robot/alarmlognum?id=C01", R"({"list":[{"num":1,"maintain":"1","fault":"1"}],"code":0})"},
      {"/robot/alarmlognum?id=C02", R"({"list":[{"num":0}],"code":0})"},
      {"/robot/cpumemory?id=C01", ""},
      {"/robot/alarmlogmsg?id=0a01", ""},
      {"/robot/boardspeed?id=0a01&timestart=2000-01-01&timeend=2100-01-01", ""},
      {"/robot/informationpreview", ""},
      {"/robot/informationpreview?id=C01", ""},
      {"/gnss/addsite", ""},
      {"/vey-robot/rate", ""},
  };
  for (const auto& c : cases) {
    const std::string sep = c.route.find('?') == std::string::npos ? "?" : "&";
    auto with = app.Get(c.route + sep + "token=" + token);
    ASSERT_TRUE(with) << c.route;
    EXPECT_EQ(with->status, 200);
    if (!c.body.empty()) {
      EXPECT_EQ(with->body, c.body) << c.route;
    } else if (c.route == "/vey-robot/rate") {
      EXPECT_EQ(with->body, "");
    } else {
      const auto v = Json(with->body);
      // The default 9 makes a reply without a code fail instead of passing as 0.
      EXPECT_EQ(v.IntByName("code", 9), 0) << c.route << " " << with->body;
      EXPECT_TRUE(v.ValueByName("list")) << c.route;
    }
    auto without = app.Get(c.route);
    ASSERT_TRUE(without) << c.route;
    // The errcode is the same whether the gate or a filtered handler refuses, so one check serves
    // all the routes.
    EXPECT_EQ(Json(without->body).IntByName("errcode", 0), 10002) << c.route << " " << without->body;
  }
  // The preview lists every station, the other project's too.
  EXPECT_EQ(Json(app.Get("/robot/informationpreview?token=" + token)->body).ValueByName("list")->Length(), 2);

  // The statements of four routes are written on standard output.
  EXPECT_TRUE(app.WaitLog("SELECT COUNT(d.fid)"));
  // The output comes from another process, so the test waits for the text instead of looking once.
  EXPECT_TRUE(app.WaitLog("SELECT d.fcode, d.fgrade, d.fdesc, d.fbelong FROM gnss_device d"));
  EXPECT_TRUE(app.WaitLog("SELECT r.fram, r.fcpu, r.ftime2"));
  EXPECT_TRUE(app.WaitLog("SELECT h.ftime, h.fmsg FROM gnss_alarm_history h"));
  // Failed statements and unknown data sources are logged with the prefixes "SQL|" and "DB|", so
  // no line may start with either. The token must not appear anywhere in a line.
  for (const auto& line : app.LogLines()) {
    EXPECT_NE(line.rfind("SQL|", 0), 0u) << line;
    EXPECT_NE(line.rfind("DB|", 0), 0u) << line;
    EXPECT_EQ(line.find(token), std::string::npos);
  }
  app.Stop();
}
