// Files the start-up needs, tried as the program's own user: a certificate
// or key it cannot read or load ends the start with status 1 (a restart
// would fail the same way), in one line naming the setting and the
// absolute path; a record of job runs owed that it cannot read or take
// over is said in one line with the command that gives it the record.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app_harness.h"
#include "http_peer.h"

using testsupport::AppHarness;
using testsupport::AppOptions;

namespace {

TEST(StartFiles, CertificateOrKeyThatCannotBeReadOrLoadedEndsTheStartWithStatus1) {
  const bool root = geteuid() == 0;
  const std::string both = R"("ssl-certfile":"c.pem","ssl-keyfile":"k.pem")";
  const struct {
    const char* name;
    std::string http;
    std::string user;                        // runs as; "" the test's own
    std::vector<std::pair<std::string, mode_t>> kept;  // from that user
    std::vector<std::pair<std::string, std::string>> special;  // FIFO or link
    std::vector<std::pair<std::string, std::string>> files;    // written over the pair
    std::string says;  // after "启动HTTPS服务失败:", with <dir> for the working directory
  } cases[] = {
      {"key the user cannot read", both, "nobody", {{"k.pem", 0600}}, {}, {},
       R"(setting "http.ssl-keyfile": open <dir>/k.pem: Permission denied)"},
      {"certificate the user cannot read", both, "nobody", {{"c.pem", 0600}}, {}, {},
       R"(setting "http.ssl-certfile": open <dir>/c.pem: Permission denied)"},
      {"key missing", R"("ssl-certfile":"c.pem","ssl-keyfile":"certs/none.key")", "", {}, {}, {},
       R"(setting "http.ssl-keyfile": stat <dir>/certs/none.key: No such file or directory)"},
      {"certificate a FIFO", both, "", {}, {{"c.pem", ""}}, {},
       R"(setting "http.ssl-certfile": open <dir>/c.pem: not a regular file)"},
      {"key /dev/zero", both, "", {}, {{"k.pem", "/dev/zero"}}, {},
       R"(setting "http.ssl-keyfile": open <dir>/k.pem: not a regular file)"},
      {"certificate not PEM", both, "", {}, {}, {{"c.pem", "not a certificate\n"}},
       R"(setting "http.ssl-certfile": load <dir>/c.pem: )"},
      {"key not PEM", both, "", {}, {}, {{"k.pem", "not a key\n"}}, R"(setting "http.ssl-keyfile": load <dir>/k.pem: )"},
      {"certificate without a key", R"("ssl-certfile":"c.pem")", "", {}, {}, {},
       R"(setting "http.ssl-keyfile" is missing: "http.ssl-certfile" <dir>/c.pem needs its key)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.user.empty() && !root) {
      std::fprintf(stderr, "%s: skipped, only root can run the program as %s\n", c.name, c.user.c_str());
      continue;
    }
    AppHarness app;
    ASSERT_TRUE(testsupport::MakeSelfSignedCert(app.Dir() + "/c.pem", app.Dir() + "/k.pem"));
    AppOptions opts;
    opts.waitServing = false;
    opts.httpConfig = c.http;
    opts.user = c.user;
    opts.keptFiles = c.kept;
    opts.specialFiles = c.special;
    opts.files = c.files;
    ASSERT_FALSE(app.Start(opts));
    EXPECT_EQ(app.WaitExit(std::chrono::seconds(60)), std::optional<int>(1)) << app.Log();
    std::string says = "app|EROR|启动HTTPS服务失败:" + c.says;
    says.replace(says.find("<dir>"), 5, app.Dir());
    const auto lines = app.LogLines();
    const auto line = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(says); });
    EXPECT_NE(line, lines.end()) << says << "\n" << app.Log();
    // Ended before anything started.
    EXPECT_EQ(app.Log().find("ws-url:"), std::string::npos) << app.Log();
  }
}

// The configuration files the user cannot read end the start too, each
// named (the application configuration among the paths searched).
TEST(StartFiles, ConfigurationFilesTheUserCannotReadEndTheStartWithStatus1) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can run the program as another user";
  const std::string sources = R"({"datasource": [{"id": "main", "connstring": "u:p@tcp(127.0.0.1:1)/m"},)"
                              R"({"id": "logs", "connstring": "u:p@tcp(127.0.0.1:1)/l"}]})";
  const struct {
    const char* file;
    std::string says;  // <dir> for the working directory
  } cases[] = {
      {"app.config.json", "没有找到可用的应用配置文件, 程序退出. 查找路径:"},
      {"datasource.config.json", "加载数据源配置失败:"},
      {"log.xml", "Could not read \"log.xml\": open log.xml: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    AppHarness app;
    AppOptions opts;
    opts.waitServing = false;
    opts.user = "nobody";
    opts.files = {{"datasource.config.json", sources}};
    opts.keptFiles = {{c.file, 0600}};
    ASSERT_FALSE(app.Start(opts));
    EXPECT_EQ(app.WaitExit(std::chrono::seconds(60)), std::optional<int>(1)) << app.Log();
    std::string says = c.says;
    if (const size_t at = says.find("<dir>"); at != std::string::npos) says.replace(at, 5, app.Dir());
    EXPECT_NE(app.Log().find(says), std::string::npos) << says << "\n" << app.Log();
  }
}

// The pair readable by the program's user serves.
TEST(StartFiles, CertificateAndKeyTheUserCanReadServe) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can run the program as another user";
  AppHarness app;
  ASSERT_TRUE(testsupport::MakeSelfSignedCert(app.Dir() + "/c.pem", app.Dir() + "/k.pem"));
  AppOptions opts;
  opts.httpConfig = R"("ssl-certfile":"c.pem","ssl-keyfile":"k.pem")";
  opts.user = "nobody";
  ASSERT_FALSE(app.Start(opts)) << app.Log();
  EXPECT_TRUE(app.Running()) << app.Log();
  EXPECT_EQ(app.Log().find("启动HTTPS服务失败"), std::string::npos) << app.Log();
}

// A key without a certificate is not used: plain HTTP serves, whatever the
// key's path holds.
TEST(StartFiles, KeyWithoutACertificateIsNotRead) {
  AppHarness app;
  AppOptions opts;
  opts.httpConfig = R"("ssl-keyfile":"certs/none.key")";
  ASSERT_FALSE(app.Start(opts)) << app.Log();
  EXPECT_TRUE(app.Running()) << app.Log();
  EXPECT_EQ(app.Log().find("启动HTTPS服务失败"), std::string::npos) << app.Log();
}

TEST(StartFiles, RecordOfOwedRunsOutOfTheUsersReachIsToldWithTheCommand) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can run the program as another user";
  const std::string record = "Sitefailure 1797490800\nTraffichourstatistics2 1797490800\n";
  const std::string inState = "state/tollgate-unfinished-runs";
  const struct {
    const char* name;
    bool stateDirectory;  // the unit's, var/ (the user's own)
    std::vector<std::pair<std::string, mode_t>> kept;
    std::string says;  // <dir> for the working directory
  } cases[] = {
      {"the record in use unreadable", false, {{inState, 0600}},
       "it cannot be read (open <dir>/state/tollgate-unfinished-runs: Permission denied) (owned by root, mode 0600)"},
      {"a record to take over unreadable", true, {{inState, 0600}},
       "it cannot be read (open <dir>/state/tollgate-unfinished-runs: Permission denied) (owned by root, mode 0600)"},
      {"a record to take over in a folder the user cannot enter", true, {{"state", 0700}},
       "it cannot be read (stat <dir>/state/tollgate-unfinished-runs: Permission denied)"},
      {"a record to take over in a folder the user cannot write", true, {{"state", 0755}, {inState, 0644}},
       "2 of them (Sitefailure of 2026-12-17 15:00:00, Traffichourstatistics2 of 2026-12-17 15:00:00) are not "
       "taken over into <dir>/var/tollgate-unfinished-runs, as its folder cannot be written (Permission denied) "
       "(owned by root, mode 0755)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness app;
    AppOptions opts;
    opts.user = "nobody";
    opts.files = {{inState, record}, {"var/.made", ""}};
    if (c.stateDirectory) opts.env = {{"STATE_DIRECTORY", app.Dir() + "/var"}};
    opts.keptFiles = c.kept;
    ASSERT_FALSE(app.Start(opts)) << app.Log();
    const auto with = [&](std::string text) {
      for (size_t at; (at = text.find("<dir>")) != std::string::npos;) text.replace(at, 5, app.Dir());
      return text;
    };
    const std::string line = with("cron|WARN|the job runs owed that <dir>/state/tollgate-unfinished-runs records are "
                                  "not made up: " + c.says +
                                  "; as root: chown nobody:nogroup <dir>/state <dir>/state/tollgate-unfinished-runs, "
                                  "then restart");
    ASSERT_TRUE(app.WaitLog("the job runs owed that")) << app.Log();
    const auto lines = app.LogLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line << "\n" << app.Log();
    app.Stop();
    // The record is left as it was, for the start that can read it.
    std::ifstream in(app.Dir() + "/" + inState);
    std::stringstream kept;
    kept << in.rdbuf();
    EXPECT_EQ(kept.str(), record);
    EXPECT_FALSE(std::filesystem::exists(app.Dir() + "/var/tollgate-unfinished-runs"));
  }
}

}  // namespace
