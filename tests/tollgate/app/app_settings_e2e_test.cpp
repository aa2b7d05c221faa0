// The program's start-up check of its settings: misshaped configuration
// files and numbers warned without a secret, unknown settings warned once
// each, no listen address ending the start.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "stop_e2e.h"

namespace {

using namespace stoptest;

// Misshaped configuration files of both kinds: warned, no secret in any
// line; numeric settings warned once each with the value used (an object
// by its member names only).
TEST(AppSettings, MisshapedFilesShowNoSecretAndNumbersAreBounded) {
  AppHarness app;
  AppOptions opts;  // served: the services' settings are read
  // The two literals join into one run of members. The connection string stands as a value, as a
  // member name and inside an object, because each of these is shown differently in the warnings
  // below.
  opts.extraConfig =
      R"("ws-max-frame-size":1,"stop-drain-seconds":"u:pw-s3cret@tcp(h:1)/m","sqltext-queue-size":2.9,)"
      R"("u:pw-s3cret@tcp(h:1)/m":1,"smsTimeout":{"connstring":"u:pw-s3cret@/m","pw":"s3cret","k":{"x":"s3cret"}})";
  // The first three entries are misshaped (a bare string, member names in the wrong case, an empty
  // id) and give the three load failures expected below. The last two are well formed and add
  // none.
  opts.files = {{"datasource.config.json",
                 R"({"datasource": ["u:pw-s3cret@tcp(h:1)/m", {"ID": "main", "connString": "u:pw-s3cret@tcp(h:1)/m"},)"
                 R"({"id": "", "note": "u:pw-s3cret@h/m"},)"
                 R"({"id": "main", "connstring": "u:pw-s3cret@tcp(127.0.0.1:1)/m?timeout=1s"},)"
                 R"({"id": "logs", "connstring": "u:pw-s3cret@tcp(127.0.0.1:1)/l?timeout=1s"}]})"}};
  ASSERT_FALSE(app.Start(opts)) << app.Log();
  // The log is read after the stop, so lines written while stopping are searched for the secret
  // too.
  app.Stop();
  const std::string log = app.Log();
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  std::vector<std::string> warned;
  for (const auto& l : app.LogLines()) {
    // Only lines whose text begins with the setting's name are kept here. The warning for an
    // unknown setting begins with "unknown", so it stays out of this list and is looked for
    // separately at the end.
    if (l.find("|WARN|加载失败") != std::string::npos || l.find("|WARN|setting \"") != std::string::npos) {
      warned.push_back(l);
    }
  }
  // The whole list is compared, so a repeated, missing or reordered line fails. The order is that
  // of logging: ws-max-frame-size comes first in the configuration but second among the settings
  // here. A number below its range is raised to the floor (1 gives 65536), while a wrong type or a
  // fraction is not rounded but replaced (2.9 gives 262144).
  EXPECT_EQ(warned, (std::vector<std::string>{
                        R"(|WARN|加载失败"…")",
                        R"(|WARN|加载失败{"ID":…,"connString":…})",
                        R"(|WARN|加载失败{"id":"","note":…})",
                        R"(app|WARN|setting "stop-drain-seconds" is not a whole number (1 to 86400): "u:***@tcp(h:1)/m"; 30 used)",
                        R"(app|WARN|setting "ws-max-frame-size" is below its floor (65536 to 67108864): 1; 65536 used)",
                        R"(app|WARN|setting "smsTimeout" is not a number (0.1 to 600): {"connstring":…,"pw":…,"k":…}; 15 used)",
                        R"(app|WARN|setting "sqltext-queue-size" is not a whole number (1 to 1048576): 2.9; 262144 used)",
                    }))
      << log;
  // The member name is itself a connection string, so the name needs masking as a value does: the
  // password goes, while user, host and path stay readable.
  EXPECT_NE(log.find(R"(unknown setting "u:***@tcp(h:1)/m")"), std::string::npos) << log;
}

TEST(AppSettings, UnknownSettingsWarnOnceEachAndNoListenAddressEndsNonZero) {
  AppHarness app;
  AppOptions opts;
  opts.http = false;
  // The only listen address stands under the misspelt "adrr", so "http.addr" is not set.
  // "smsTimeout" is a known name with a value in range and must add no warning.
  opts.extraConfig = R"("ws_url":"ws://x/","sqltext-queue-sise":5,"http":{"adrr":"127.0.0.1:1"},"smsTimeout":3)";
  ASSERT_FALSE(app.Start(opts));
  // Start reports no failure although the program ends by itself, so the outcome is taken from the
  // exit code.
  EXPECT_EQ(app.WaitExit(), std::optional<int>(4)) << app.Log();
  std::vector<std::string> warnings;
  for (const auto& l : app.LogLines()) {
    if (l.find("unknown setting") != std::string::npos) warnings.push_back(l);
  }
  const std::string tail = " in the application configuration is ignored; nearest known: ";
  // A nested setting is named by its dotted path, "http.adrr", and so is the suggestion for it.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "app|WARN|unknown setting \"ws_url\"" + tail + "\"ws-url\"",
                          "app|WARN|unknown setting \"sqltext-queue-sise\"" + tail + "\"sqltext-queue-size\"",
                          "app|WARN|unknown setting \"http.adrr\"" + tail + "\"http.addr\"",
                      }));
  EXPECT_NE(app.Log().find("app|EROR|no \"http.addr\" in the application configuration: nothing to serve, exiting"),
            std::string::npos)
      << app.Log();
}

}  // namespace
