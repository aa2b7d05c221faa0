// The batch strategy issue through the built program: a login, the issue to
// two stations published on the relay, its history rows, the failure once
// the relay is gone, and the token gate.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_harness.h"
#include "dbrows.h"
#include "eventually.h"
#include "supervalue.h"

using testsupport::AppHarness;
using testsupport::Json;
using testsupport::AppOptions;
using testsupport::Eventually;

namespace {

int64_t Count(dbutils::DBConn& c, const std::string& sql) {
  auto [v, err] = dbutils::GetFirstVal(c, sql);
  EXPECT_FALSE(err) << err.Text();
  return v ? v->AsInt64(0) : -1;
}

std::string IssueBody(const std::string& key) {
  return R"({"data":{"ftid":"s1,s2","fconfid":"c1","key":")" + key + R"("}})";
}

}  // namespace

TEST(DevicesServing, BatchIssueThroughTheProgram) {
  AppHarness app;
  AppOptions opts;
  opts.dbName = "devices_e2e";
  opts.seedMainSql =
      "INSERT INTO sys_users (fid, fname, fpassword, fproject) VALUES ('alice', 'Alice', 'pw', 'p1');"
      "INSERT INTO gnss_device (ftid, fmap, fconfid) VALUES ('s1', 'MP1', 'c0'), ('s2', 'MP2', 'c0');"
      "INSERT INTO gnss_status (fid) VALUES ('s1'), ('s2');"
      "INSERT INTO sys_conf (fid, fcaption, fconf, fotherconf, fnecessaryconf) VALUES"
      " ('c1', 'plan', '[{\"id\":\"IO-1\",\"conf\":{\"mountpoint\":\"$mp$\"}}]', '', '')";
  opts.extraConfig = "\"token-signing-key\":\"abcdefghijkl\"";
  ASSERT_FALSE(app.Start(opts));
  auto logs = app.Dbs()->OpenLogs();
  ASSERT_TRUE(logs);

  auto login = app.Request("POST", "/api/web/sys/login", R"({"userid":"alice","pass":"pw"})");
  ASSERT_TRUE(login);
  const std::string token = Json(login->body).StringByName("token", "");
  ASSERT_FALSE(token.empty()) << login->body;
  const std::string route = "/vey-robot/batchlssue?token=" + token;

  // The publishing client is up once it has subscribed nothing and is open;
  // a reply of {"code":0} shows it.
  std::string key;
  int n = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        key = "K" + std::to_string(++n);
        auto r = app.Request("POST", route, IssueBody(key));
        return r && r->body == R"({"code":0})";
      },
      std::chrono::seconds(20)));
  for (const std::string id : {"s1", "s2"}) {
    ASSERT_TRUE(Eventually([&] {
      for (const auto& f : app.Relay().Frames()) {
        if (f.rfind(R"({"__topic":"/cmd/)" + id + R"(", "list":)", 0) == 0) return true;
      }
      return false;
    })) << id;
  }
  EXPECT_TRUE(Eventually([&] {
    return Count(*logs, "SELECT COUNT(*) FROM gnss_batch_log WHERE fsign = '" + key + "' AND finformation = '等待'") == 2;
  }));
  EXPECT_TRUE(Eventually([&] {
    return Count(*logs, "SELECT COUNT(*) FROM gnss_strategy_status_log WHERE fstatus = '成功' AND fname IN ('s1','s2')") >= 2;
  }));

  // Without a token: the gate.
  auto bare = app.Request("POST", "/vey-robot/batchlssue", IssueBody("KX"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(Json(bare->body).IntByName("errcode", 0), 10002) << bare->body;

  // The relay refuses and drops everyone: the issue fails and marks its rows.
  app.Relay().SetRefuse(true);
  app.Relay().DropAll();
  ASSERT_TRUE(Eventually(
      [&] {
        key = "F" + std::to_string(++n);
        auto r = app.Request("POST", route, IssueBody(key));
        return r && r->body == R"({"code":-1})";
      },
      std::chrono::seconds(20)));
  EXPECT_TRUE(Eventually([&] {
    return Count(*logs, "SELECT COUNT(*) FROM gnss_batch_log WHERE fsign = '" + key +
                            "' AND fcode = -1 AND finformation = '失败'") == 2;
  }));
  EXPECT_TRUE(Eventually([&] {
    return Count(*logs, "SELECT COUNT(*) FROM gnss_strategy_status_log WHERE fstatus = '失败'"
                        " AND ferrmsg LIKE '%尚未建立连接%'") >= 2;
  }));
  app.Stop();
}
