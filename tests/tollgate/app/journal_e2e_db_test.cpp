// The program's standard output (the journal under the unit) carries what
// log.xml sends there, warnings and errors under the installed one: the
// statements that routes and jobs trace are records of level TRACE, in the
// files only at the level log.xml sets for them.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>

#include "app_harness.h"

namespace {

using testsupport::AppHarness;
using testsupport::AppOptions;

// The installed log.xml's console writer; a file writer at TRACE.
constexpr const char* kLogXml =
    "<logging>\n"
    "  <filter enabled=\"true\">\n"
    "    <tag>file</tag><type>file</type><level>TRACE</level><levelmatch>GE</levelmatch>\n"
    "    <property name=\"filename\">log/trace.log</property>\n"
    "    <property name=\"format\">[%L] %M</property>\n"
    "  </filter>\n"
    "  <filter enabled=\"true\">\n"
    "    <tag>stdout</tag><type>console</type><level>WARNING</level><levelmatch>GE</levelmatch>\n"
    "    <property name=\"format\">%P|%L|%M</property>\n"
    "  </filter>\n"
    "</logging>\n";

TEST(Journal, StatementTracesGoToTheLogFileNotToStandardOutput) {
  AppHarness app;
  AppOptions opts;
  opts.dbName = "journal_traces";
  opts.seedMainSql = "INSERT INTO sys_users (fid, fname, fpassword, fproject) VALUES ('alice', 'Alice', 'pw', 'p1')";
  opts.extraConfig = "\"token-signing-key\":\"abcdefghijklmnopqrstuvwxyz012345\"";
  opts.files = {{"log.xml", kLogXml}};
  ASSERT_FALSE(app.Start(opts));
  auto login = app.Request("POST", "/api/web/sys/login", R"({"userid":"alice","pass":"pw"})");
  ASSERT_TRUE(login);
  const std::string token = testsupport::Json(login->body).StringByName("token", "");
  ASSERT_FALSE(token.empty()) << login->body;
  auto status = app.Get("/robot/robotstatus?token=" + token);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  kill(app.Pid(), SIGTERM);
  ASSERT_EQ(app.WaitExit(), std::optional<int>(0)) << app.Log();

  for (const auto& line : app.LogLines()) {
    EXPECT_EQ(line.find("SELECT"), std::string::npos) << line;
    EXPECT_EQ(line.find("|TRAC|"), std::string::npos) << line;
    EXPECT_EQ(line.find("|INFO|"), std::string::npos) << line;
  }
  std::stringstream file;
  file << std::ifstream(app.Dir() + "/log/trace.log").rdbuf();
  EXPECT_NE(file.str().find("[TRAC] SELECT COUNT(d.fid), SUM(CASE"), std::string::npos) << file.str();
}

}  // namespace
