// The built program without app.res: it fetches the package from the
// plug-in stub at start-up and serves "/api/web/" with a login token.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "app_harness.h"
#include "plugin_stub.h"
#include "supervalue.h"

using testsupport::AppHarness;
using testsupport::Json;
using testsupport::AppOptions;

TEST(DbHostServing, DownloadsResourcesAtStartAndServesThem) {
  std::ifstream in(TOLLGATE_APP_RES, std::ios::binary);
  std::stringstream pkg;
  pkg << in.rdbuf();
  testsupport::PluginStub stub;
  stub.Script("/plug/do", {200, "OK", pkg.str()});

  AppHarness app;
  AppOptions opts;
  opts.dbName = "dbhost_e2e";
  opts.seedMainSql =
      "INSERT INTO sys_users (fid, fname, fpassword, fproject) VALUES ('alice', 'Alice', 'pw', '*');"
      "INSERT INTO mp_info (fname, ftype) VALUES ('MP1', 1)";
  opts.extraConfig = "\"token-signing-key\":\"abcdefghijkl\",\"plug-url\":\"" + stub.URL("") +
                     "\",\"plug-accesstoken\":\"abcde\"";
  ASSERT_FALSE(app.Start(opts));
  ASSERT_GE(stub.Requests().size(), 1u);
  EXPECT_EQ(stub.Requests()[0].target,
            "/plug/do?id=nimbra&accesstoken=abcde&action=pack&projectid=vey-morvane&uuid=");
  EXPECT_TRUE(app.WaitLog("加载资源成功, 数量:10")) << app.Log();

  auto login = app.Request("POST", "/api/web/sys/login", R"({"userid":"alice","pass":"pw"})");
  ASSERT_TRUE(login);
  const std::string token = Json(login->body).StringByName("token", "");
  ASSERT_FALSE(token.empty()) << login->body;

  const std::string json = "Content-Type: application/json\r\n";
  auto add = app.Request("POST", "/api/web/mplist/add?token=" + token, R"({"data":{"fname":"MP2","ftype":2}})", json);
  ASSERT_TRUE(add);
  EXPECT_EQ(Json(add->body).IntByName("code", -9), 0) << add->body;

  auto list = app.Request("POST", "/api/web/mplist/list?token=" + token, "{}", json);
  ASSERT_TRUE(list);
  auto v = Json(list->body);
  ASSERT_EQ(v.IntByName("code", -9), 0) << list->body;
  EXPECT_EQ(v.ValueByName("data")->Length(), 2) << list->body;
  EXPECT_EQ(v.StringByPath("data.1.fname", ""), "MP2");

  auto noToken = app.Request("POST", "/api/web/mplist/list", "{}", json);
  ASSERT_TRUE(noToken);
  EXPECT_EQ(Json(noToken->body).IntByName("errcode", 0), 10002);
}
