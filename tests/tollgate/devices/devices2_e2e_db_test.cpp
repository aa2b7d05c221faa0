// The version and strategy hand-shakes through the built program: the
// upgrade command, the station's fetch, the polls before and after a status
// report with a new version, the distribution sign after a batch issue, and
// the token gate of the web routes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app_harness.h"
#include "schema_fixture.h"
#include "dbrows.h"
#include "eventually.h"
#include "schema.h"
#include "table_names.h"
#include "supervalue.h"

using testsupport::AppHarness;
using testsupport::AppOptions;
using testsupport::Eventually;
using testsupport::Json;

namespace {

using namespace std::chrono_literals;

// A query error, a missing value and NULL all come back as an empty string, so a polling lambda
// can call this before the row exists and simply compare unequal.
std::string One(dbutils::DBConn& c, const std::string& sql) {
  auto [v, err] = dbutils::GetFirstVal(c, sql);
  return err || !v || v->IsNull() ? "" : v->AsString("");
}

// The version is spliced into the JSON as it stands, so it must hold no quote or backslash. The
// uuid is fixed to s1, the station seeded below.
std::string Status(const std::string& version) {
  return R"({"__topic":"/vey-gnss/status","uuid":"s1","lastTemperature":45.5,"mem-free":100,"mem-all":400,)"
         R"("monitor-driver-all":100,"monitor-driver-free":50,"gnss-satn":12,"raw-write-delay":0.2,)"
         R"("build-time":")" + version + R"("})";
}

}  // namespace

// The steps build on each other: the token, the last upgrade key and the rows in gnss_batch_log
// carry over from one block to the next, so the order matters.
TEST(Devices2Serving, VersionAndStrategyHandshakes) {
  AppHarness app;
  AppOptions opts;
  opts.dbName = "devices2_e2e";
  opts.seedMainSql =
      "INSERT INTO sys_users (fid, fname, fpassword, fproject) VALUES ('alice', 'Alice', 'pw', 'p1');"
      "INSERT INTO mp_info (fname) VALUES ('MP1');"
      "INSERT INTO gnss_device (ftid, fmap, fconfid, fstatus, fwarnstatus) VALUES ('s1', 'MP1', 'c1', 1, 1);"
      "INSERT INTO gnss_status (fid, fver) VALUES ('s1', 'v1');"
      "INSERT INTO sys_conf (fid, fcaption, ftype, fconf) VALUES"
      " ('c1', 'plan', 1, '[{\"id\":\"IO-1\",\"conf\":{\"mountpoint\":\"$mp$\",\"topic\":\"$topic$\"}}]'),"
      " ('up', 'vey-versionupdata', 0, '{ \"cmd\" : \"upgrade\" }')";
  opts.seedLogsSql = testsupport::StationHistorySql("s1");
  opts.extraConfig = "\"token-signing-key\":\"abcdefghijkl\"";
  ASSERT_FALSE(app.Start(opts)) << app.Log();
  auto logs = app.Dbs()->OpenLogs();
  ASSERT_TRUE(logs);
  auto& relay = app.Relay();
  // A report published before the program has subscribed could be lost, so nothing is sent until
  // the relay counts its subscriber.
  ASSERT_TRUE(Eventually([&] { return relay.Subscribers("/vey-gnss/status") == 1; }, 20s)) << app.Log();

  auto login = app.Request("POST", "/api/web/sys/login", R"({"userid":"alice","pass":"pw"})");
  ASSERT_TRUE(login);
  const std::string token = Json(login->body).StringByName("token", "");
  ASSERT_FALSE(token.empty()) << login->body;

  // The station reports v1: its records exist from then on.
  relay.Publish(Status("v1"));
  std::string key;
  int n = 0;
  // The report is handled asynchronously and code 0 alone does not prove it has arrived; the log
  // line naming v1 does. Each attempt takes a fresh key, and the key of the last one stays in use:
  // if V1 comes too early and V2 succeeds, the queries below look for V2.
  ASSERT_TRUE(Eventually(
      [&] {
        key = "V" + std::to_string(++n);
        auto r = app.Request("POST", "/vey-robot/versionupgrade?token=" + token,
                             R"({"data":{"ftid":"s1","key":")" + key + R"("}})");
        return r && r->body == R"({"code":0})" && app.WaitLog("升级前的版本号是v1", 0ms);
      },
      20s))
      << app.Log();
  const std::string waitSql = "SELECT finformation FROM gnss_batch_log WHERE ftid = 's1' AND fsign = '" + key + "'";
  EXPECT_TRUE(Eventually([&] { return One(*logs, waitSql) == "等待"; })) << One(*logs, waitSql);
  ASSERT_TRUE(Eventually([&] {
    // The comparison is byte for byte, with the topic placed in front of the command seeded in the
    // sys_conf row 'up'. Other frames may be present, so all are searched.
    for (const auto& f : relay.Frames()) {
      if (f == R"({"__topic":"/cmd/s1", "cmd":"upgrade"})") return true;
    }
    return false;
  }));

  // The station restarts and fetches its configuration (no token).
  auto conf = app.Get("/vey-robot/conf/get?appuuid=s1");
  ASSERT_TRUE(conf);
  EXPECT_EQ(conf->body, R"([{"id":"IO-1","conf":{"mountpoint":"MP1","topic":"s1"}}])");
  EXPECT_EQ(conf->Header("Content-Type"), "application/json");
  // The single fetch above must account for the only restart row; a second conf/get before this
  // check would upset the count.
  EXPECT_TRUE(Eventually([&] { return One(*logs, "SELECT COUNT(*) FROM gnss_restart_history WHERE fname = 's1'") == "1"; }));

  const std::string poll = "/vey-robot/version/upgrade?ftid=s1&key=" + key + "&token=" + token;
  // CONCAT_WS skips NULL together with its separator, so the later match on "成功|" also proves that
  // fdesc is an empty string and not NULL.
  const std::string rowSql = "SELECT CONCAT_WS('|', finformation, fdesc) FROM gnss_batch_log WHERE ftid = 's1' "
                             "AND fmode = '版本升级' AND fsign = '" + key + "'";
  auto p = app.Get(poll);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->body, "");
  // Only the query is repeated here. Sending the poll again would raise the visit count in the
  // expected text past 1.
  EXPECT_TRUE(Eventually([&] { return One(*logs, rowSql) == "等待|接口访问了1次"; })) << One(*logs, rowSql);

  // A report of the new version: the next poll finds the upgrade done.
  relay.Publish(Status("v2"));
  // Here the poll itself is repeated, because one sent before the v2 report has been taken in
  // cannot find the upgrade done.
  EXPECT_TRUE(Eventually([&] {
    app.Get(poll);
    return One(*logs, rowSql) == "成功|";
  }))
      << One(*logs, rowSql) << app.Log();

  // A batch issue, the station's sign, and the strategy poll.
  auto issue = app.Request("POST", "/vey-robot/batchlssue?token=" + token,
                           R"({"data":{"ftid":"s1","fconfid":"c1","key":"SK1"}})");
  ASSERT_TRUE(issue);
  EXPECT_EQ(issue->body, R"({"code":0})");
  auto sign = app.Get("/vey-robot/distribution/sign?appuuid=s1");
  ASSERT_TRUE(sign);
  EXPECT_EQ(sign->body, R"({"code":0})");
  // The strategy poll below is sent just once, so the station's sign must have been handled before
  // it goes out.
  EXPECT_TRUE(app.WaitLog("s1策略接口已被调用"));
  ASSERT_TRUE(app.Get("/vey-robot/strategy/sign?ftid=s1&key=SK1&token=" + token));
  EXPECT_TRUE(Eventually([&] {
    return One(*logs, "SELECT finformation FROM gnss_batch_log WHERE ftid = 's1' AND fsign = 'SK1' AND fmode = '策略下发'") ==
           "成功";
  }));

  // The web client's routes need a token.
  for (const std::string route : {"/gnss/conf/configure", "/vey-robot/data/machincemsg", "/vey-robot/versionupgrade",
                                  "/vey-robot/version/upgrade", "/vey-robot/firmwareupdate", "/vey-robot/strategyname",
                                  "/vey-robot/strategy/sign"}) {
    // One body carries the fields of all these routes, so the token is what is missing from each
    // request. The default of 0 below makes a reply without errcode fail as well.
    auto r = app.Request("POST", route, R"({"table":"gnss_status","id":"s1","ftid":"s1","key":"x","name":"f.bin"})");
    ASSERT_TRUE(r) << route;
    EXPECT_EQ(Json(r->body).IntByName("errcode", 0), 10002) << route << ": " << r->body;
  }
  app.Stop();
}
