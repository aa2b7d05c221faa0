#include "applogger.h"

#include <gtest/gtest.h>

#include <regex>

#include "fileutil.h"
#include "logconsolewriter.h"
#include "temp_dir.h"

using namespace proj;
using namespace utils;

namespace {

std::string ConsoleXml(const std::string& format) {
  return "<logging><filter><type>console</type><level>INFO</level><property name=\"format\">" + format +
         "</property></filter></logging>";
}

// Creates the application logger, logs one line through GlobalLogger and
// returns what reached standard output and standard error.
std::pair<std::string, std::string> LogOneLine(const std::string& appDir) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto logger = CreateAppLoggerFrom(appDir);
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

TEST(CreateAppLogger, MalformedLogXmlFallsBackToConsole) {
  testsupport::TempDir app;
  testsupport::TempDir work(true);
  ASSERT_FALSE(NewFileData(work.File("log.xml"), "<logging><filter>").second);
  auto [out, err] = LogOneLine(app.path());
  EXPECT_TRUE(std::regex_match(out, kDefaultLine)) << out;
  EXPECT_EQ(err.rfind("LoadConfiguration: Error: Could not parse XML configuration in \"log.xml\": ", 0), 0u) << err;
}

}  // namespace
