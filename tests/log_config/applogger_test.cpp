#include "applogger.h"

#include <gtest/gtest.h>

#include <regex>

#include "fileutil.h"
#include "logconsolewriter.h"
#include "panic_guard.h"
#include "temp_dir.h"

using namespace proj;
using namespace utils;

namespace {

std::string ConsoleXml(const std::string& format) {
  return "<logging><filter><type>console</type><level>INFO</level><property name=\"format\">" + format +
         "</property></filter></logging>";
}

// Creates the application logger, logs one line through GlobalLogger and
// returns what reached standard output and standard error (with standard
// error pointed at the fatal dump file while the logger is made, if given).
std::pair<std::string, std::string> LogOneLine(const std::string& appDir, const std::string& fatal = "") {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  if (!fatal.empty()) {
    EXPECT_FALSE(SetFatalRec(fatal));
  }
  auto logger = CreateAppLoggerFrom(appDir);
  if (!fatal.empty()) DeferFatalRec();
  EXPECT_EQ(GlobalLogger(), logger);
  GlobalLogger()->Infof("hello %d", 7);
  logger->Close();
  SetLogger(nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  return {testing::internal::GetCapturedStdout(), err};
}

const std::regex kDefaultLine(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d CST\] \[INFO\] hello 7 \(\S+ \S+\.cpp:\d+\)\r\n)");

TEST(CreateAppLogger, ConsoleWithoutLogXml) {
  testsupport::TempDir app;
  testsupport::TempDir work(true);
  auto [out, err] = LogOneLine(app.path());
  EXPECT_TRUE(std::regex_match(out, kDefaultLine)) << out;
  EXPECT_EQ(err, "");
}

TEST(CreateAppLogger, LogXmlBesideProgramWins) {
  testsupport::TempDir app;
  testsupport::TempDir work(true);
  ASSERT_FALSE(NewFileData(work.File("log.xml"), ConsoleXml("work %M")).second);
  EXPECT_EQ(LogOneLine(app.path()).first, "work hello 7\r\n");
  ASSERT_FALSE(NewFileData(app.File("log.xml"), ConsoleXml("app %M")).second);
  EXPECT_EQ(LogOneLine(app.path()).first, "app hello 7\r\n");
}

// The report goes to the standard error of before, not into the fatal
// dump file that the start has pointed standard error at.
TEST(CreateAppLogger, MalformedLogXmlFallsBackToConsole) {
  testsupport::TempDir app;
  testsupport::TempDir work(true);
  ASSERT_FALSE(NewFileData(work.File("log.xml"), "<logging><filter>").second);
  const std::string fatal = work.File("fatal.log");
  auto [out, err] = LogOneLine(app.path(), fatal);
  EXPECT_FALSE(FileIsExists(fatal));
  EXPECT_TRUE(std::regex_match(out, kDefaultLine)) << out;
  EXPECT_EQ(err.rfind("LoadConfiguration: Error: Could not parse XML configuration in \"log.xml\": ", 0), 0u) << err;
}

}  // namespace
