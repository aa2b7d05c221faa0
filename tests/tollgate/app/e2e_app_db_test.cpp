// The built program end to end: start-up order, exit (status 4) without a
// listen address, serving with databases built from schema/, login and diagnostics.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "app_harness.h"
#include "eventually.h"
#include "supervalue.h"

using testsupport::AppHarness;
using testsupport::Json;
using testsupport::AppOptions;

namespace {

// Index of the first line that starts with prefix; -1 when none does.
int IndexOf(const std::vector<std::string>& lines, const std::string& prefix) {
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i].rfind(prefix, 0) == 0) return int(i);
  }
  return -1;
}

}  // namespace

TEST(AppStartup, LogsWhoItIsFirstAndEndsWithStatusFourWithoutListenAddress) {
  AppHarness app;
  AppOptions opts;
  opts.http = false;
  ASSERT_FALSE(app.Start(opts));
  ASSERT_EQ(app.WaitExit(), std::optional<int>(4)) << app.Log();
  const auto lines = app.LogLines();
  const std::string binDir = AppHarness::BinaryPath().substr(0, AppHarness::BinaryPath().rfind('/'));
  const std::vector<std::string> expected = {
      "app|INFO|appname:tollgate", "app|INFO|approot:" + binDir, "app|INFO|appuuid:", "app|INFO|build-time:",
      "app|INFO|ws-url:" + app.Relay().Url("/ws/cmd/service")};
  int prev = -1;
  for (const auto& e : expected) {
    const int at = IndexOf(lines, e);
    ASSERT_GT(at, prev) << e << "\n" << app.Log();
    prev = at;
  }
  EXPECT_EQ(lines[IndexOf(lines, "app|INFO|approot:")], "app|INFO|approot:" + binDir);
  EXPECT_TRUE(std::regex_match(lines[IndexOf(lines, "app|INFO|build-time:")],
                               std::regex("app\\|INFO\\|build-time:[0-9]{14}")));
  // Nothing of the queues or routes comes before the address line.
  for (int i = 0; i < prev; i++) EXPECT_TRUE(lines[i].find("token-signing-key") == std::string::npos) << lines[i];
  // No signing key configured: start-up warns.
  EXPECT_GT(IndexOf(lines, "app|WARN|没有配置令牌签名密钥"), prev);
}

TEST(AppStartup, UnknownOptionEndsWithTheUsageText) {
  AppHarness app;
  AppOptions opts;
  opts.http = false;
  opts.args = {"-port", "1"};
  ASSERT_FALSE(app.Start(opts));
  EXPECT_EQ(app.WaitExit(), std::optional<int>(2));
  EXPECT_NE(app.Log().find("flag provided but not defined: -port"), std::string::npos) << app.Log();
  EXPECT_NE(app.Log().find("-uuidfile string"), std::string::npos);
}

TEST(AppStartup, PortInUseEndsWithNonZeroStatus) {
  // A listener of our own holds the port.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  AppHarness app;
  AppOptions opts;
  opts.http = false;
  opts.extraConfig = "\"http\":{\"addr\":\"127.0.0.1:" + std::to_string(port) + "\"}";
  ASSERT_FALSE(app.Start(opts));
  const auto status = app.WaitExit();
  close(fd);
  ASSERT_TRUE(status) << app.Log();
  EXPECT_NE(*status, 0) << app.Log();
  EXPECT_NE(app.Log().find("启动Http服务失败:"), std::string::npos) << app.Log();
}

TEST(AppStartup, MissingDataSourceFileIsLoggedWithThePathsSearched) {
  AppHarness app;
  AppOptions opts;  // no databases: no datasource.config.json
  opts.http = false;
  ASSERT_FALSE(app.Start(opts));
  ASSERT_EQ(app.WaitExit(), std::optional<int>(4)) << app.Log();
  const std::string binDir = AppHarness::BinaryPath().substr(0, AppHarness::BinaryPath().rfind('/'));
  const std::string line = "app|EROR|加载数据源配置失败:找不到对应的配置文件[datasource.config.json]. 查找路径:" + binDir +
                           "/datasource.config.json, " + binDir + "/config/datasource.config.json, " + app.Dir() +
                           "/datasource.config.json, " + app.Dir() + "/config/datasource.config.json";
  const auto lines = app.LogLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << app.Log();
}

TEST(AppStartup, MissingConfigurationEndsNamingThePathsSearched) {
  AppHarness app;
  AppOptions opts;
  opts.http = false;
  opts.files = {{"app.config.json", "{"}};  // in place of the harness's own: does not parse
  ASSERT_FALSE(app.Start(opts));
  ASSERT_EQ(app.WaitExit(), std::optional<int>(1)) << app.Log();
  const std::string head = "app|EROR|没有找到可用的应用配置文件, 程序退出. 查找路径:" + app.Dir() + "/tollgate.config.json, ";
  const auto lines = app.LogLines();
  const auto line = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(head); });
  ASSERT_NE(line, lines.end()) << app.Log();
  EXPECT_TRUE(line->ends_with(", " + app.Dir() + "/config/app.config.json, " + app.Dir() + "/app.config.json")) << *line;
}

TEST(AppServing, ServesWithDatabasesFromSchemaAndLogsUsersIn) {
  AppHarness app;
  AppOptions opts;
  opts.dbName = "e2e_app";
  opts.seedMainSql =
      "INSERT INTO sys_users (fid, fname, fpassword, fmplist, fproject) VALUES "
      "('alice', 'Alice', '0cc175b9c0f1b6a831c399e269772661', '*', 'p1,p2')";
  opts.extraConfig = "\"token-signing-key\":\"abcdefghijkl\"";
  ASSERT_FALSE(app.Start(opts));

  auto hello = app.Get("/hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->status, 200);
  EXPECT_EQ(hello->body, "hello world");

  auto bad = app.Request("POST", "/api/web/sys/login", R"({"userid":"alice","pass":"x"})");
  ASSERT_TRUE(bad);
  EXPECT_EQ(Json(bad->body).StringByName("msg", ""), "用户[alice]密码不匹配");

  auto login = app.Request("POST", "/api/web/sys/login?userid=bob",
                           R"({"userid":"alice","pass":"0cc175b9c0f1b6a831c399e269772661"})");
  ASSERT_TRUE(login);
  auto lv = Json(login->body);
  ASSERT_EQ(lv.IntByName("code", -1), 0) << login->body;
  const std::string token = lv.StringByName("token", "");
  auto valid = app.Get("/api/web/sys/token/valid?token=" + token);
  ASSERT_TRUE(valid);
  EXPECT_EQ(valid->body, R"({"code":0,"userid":"alice","username":"Alice","projectid":"p1,p2"})");
  auto gated = app.Get("/gnss/dbsql");
  ASSERT_TRUE(gated);
  EXPECT_EQ(Json(gated->body).IntByName("errcode", 0), 10002);
  auto dbsql = app.Get("/gnss/dbsql?token=" + token);
  ASSERT_TRUE(dbsql);
  EXPECT_EQ(dbsql->body, R"({"topic":"","msg":"","time":""})");

  // The start-up runs of the monthly-table jobs hold "logs" connections for
  // a while; once they end no slot stays held.
  std::string blockBody;
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        auto block = app.Get("/debug/dbblock");
        blockBody = block ? block->body : "";
        return blockBody.find("\r\n\r\n\r\nDBConnBlock\r\nmax:40, block cnt:0\r\n") != std::string::npos &&
               blockBody.find("\r\nwsCollectorLanes:") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << blockBody;
  EXPECT_NE(blockBody.find("\r\nwsCollectorLanes:refused /vey-gnss/status=0 "), std::string::npos) << blockBody;

  const std::string log = app.Log();
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(log.find("0cc175b9c0f1b6a831c399e269772661"), std::string::npos);
  for (const auto& line : app.LogLines()) {
    EXPECT_NE(line.rfind("SQL|", 0), 0u) << line;
    EXPECT_NE(line.rfind("DB|", 0), 0u) << line;
  }
  app.Stop();
  EXPECT_FALSE(app.Running());
}
