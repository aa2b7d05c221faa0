// The built program without app.res: it fetches the package from the
// plug-in stub at start-up and serves "/api/web/" with a login token; a
// download trickling from the plug-in holds neither the start-up nor the
// requests in hand at a stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "app_harness.h"
#include "eventually.h"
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

namespace {

// A package sent a byte a second: over a minute for the whole.
testsupport::StubReply Trickle(const std::string& package) {
  testsupport::StubReply r{200, "OK", package};
  r.byteInterval = std::chrono::seconds(1);
  return r;
}

std::string Package() {
  std::ifstream in(TOLLGATE_APP_RES, std::ios::binary);
  std::stringstream pkg;
  pkg << in.rdbuf();
  return pkg.str();
}

}  // namespace

// SIGTERM during the start-up's download: the download ends at once and
// the program exits right after its drain, with no app.res.
TEST(DbHostServing, StopEndsAStartUpDownloadAtOnce) {
  testsupport::PluginStub stub;
  stub.Script("/plug/do", Trickle(Package()));
  AppHarness app;
  AppOptions opts;
  opts.waitServing = false;
  opts.extraConfig = "\"plug-url\":\"" + stub.URL("") + "\"";
  ASSERT_FALSE(app.Start(opts));
  ASSERT_TRUE(stub.WaitRequests(1, testsupport::kSlowWorkLimit)) << app.Log();
  const auto start = std::chrono::steady_clock::now();
  kill(app.Pid(), SIGTERM);
  EXPECT_EQ(app.WaitExit(std::chrono::seconds(30)), std::optional<int>(0)) << app.Log();
  // The request grace (10 s) and the download's time-out (60 s) are both far.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8)) << app.Log();
  EXPECT_NE(app.Log().find("下载资源异常:transfer ended: the program is stopping"), std::string::npos) << app.Log();
  EXPECT_FALSE(std::filesystem::exists(app.Dir() + "/app.res"));
}

// SIGTERM while "/api/sys/res/update" downloads: the request in hand ends
// at once, the file stays.
TEST(DbHostServing, StopEndsAnUpdatesDownloadAtOnce) {
  const std::string package = Package();
  testsupport::PluginStub stub;
  stub.Script("/plug/do", Trickle(package));
  AppHarness app;
  AppOptions opts;
  opts.dbName = "dbhost_e2e_stop";
  opts.seedMainSql = "INSERT INTO sys_users (fid, fname, fpassword, fproject) VALUES ('alice', 'Alice', 'pw', '*')";
  opts.extraConfig = "\"token-signing-key\":\"abcdefghijkl\",\"plug-url\":\"" + stub.URL("") + "\"";
  opts.files = {{"app.res", package}};
  ASSERT_FALSE(app.Start(opts));
  auto login = app.Request("POST", "/api/web/sys/login", R"({"userid":"alice","pass":"pw"})");
  ASSERT_TRUE(login);
  const std::string token = Json(login->body).StringByName("token", "");
  ASSERT_FALSE(token.empty()) << login->body;

  auto update = std::async(std::launch::async, [&] { return app.Get("/api/sys/res/update?token=" + token); });
  ASSERT_TRUE(stub.WaitRequests(1, testsupport::kSlowWorkLimit)) << app.Log();
  const auto start = std::chrono::steady_clock::now();
  kill(app.Pid(), SIGTERM);
  EXPECT_EQ(app.WaitExit(std::chrono::seconds(30)), std::optional<int>(0)) << app.Log();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8)) << app.Log();
  const auto reply = update.get();
  if (reply) {  // answered when the stop let the reply out
    EXPECT_EQ(Json(reply->body).StringByName("msg", ""), "transfer ended: the program is stopping") << reply->body;
  }
  std::ifstream in(app.Dir() + "/app.res", std::ios::binary);
  std::stringstream kept;
  kept << in.rdbuf();
  EXPECT_TRUE(kept.str() == package);
}
