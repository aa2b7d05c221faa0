/*
 * Loads XML logging configurations from a temporary directory into a fresh SafeLogger and compares
 * the resulting writers, settings and messages. A fault within one filter is printed to standard
 * error while the load goes on and still returns no error. A file that cannot be read or parsed
 * ends in a returned error and adds no writer. Size texts with a suffix are checked on their own.
 */
#include "logxml.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileutil.h"
#include "temp_dir.h"

using namespace proj;
using namespace utils;

namespace {

// Null both for an index past the end and for a writer of another type, so the result has to be
// asserted before use.
template <class W>
std::shared_ptr<W> WriterAt(const SafeLogger& logger, size_t i) {
  auto all = logger.Writers();
  return i < all.size() ? std::dynamic_pointer_cast<W>(all[i]) : nullptr;
}

TEST(StrToNumSuffix, Sizes) {
  // Suffixes count in powers of the 1024 passed in, in either case: "8k" is 8 * 1024 = 8192. Text
  // that is not a whole number with a known suffix gives 0, and so does overflow: 99999999999G
  // would be about 1.07e20, beyond int64_t.
  struct {
    const char* text;
    int64_t want;
  } cases[] = {
      {"10M", 10 * 1024 * 1024}, {"1g", 1024 * 1024 * 1024}, {"8k", 8192}, {"512", 512},
      {"7", 7},                  {"K", 0},                   {"1.5M", 0},  {"", 0},
      {"-2K", -2048},            {"+3", 3},                  {"12x", 0},   {"99999999999G", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(strToNumSuffix(c.text, 1024), c.want) << c.text;
}

TEST(LogXml, FiltersWritersAndMessages) {
  testsupport::TempDir dir;
  std::string path = dir.File("log.xml");
  std::string pattern = dir.File("logs/app-%E.log");
  // "False" with a capital leaves its filter on, while "false" drops the second one without a
  // message. The file filter with the unknown level is still built, but the one lacking a filename
  // and the syslog one are not. The <other> element is passed over silently.
  ASSERT_FALSE(NewFileData(path, R"(<?xml version="1.0"?>
<anyroot>
  <filter enabled="False">
    <tag>stdout</tag><type>console</type><level>WARNING</level><levelmatch>EQ</levelmatch>
    <property name="format">first</property>
    <property name="format">
      [%L] %M </property>
    <property name="color">red</property>
  </filter>
  <filter enabled="false"><type>console</type><level>INFO</level></filter>
  <filter><type>file</type><level>debug</level><levelmatch>LT</levelmatch>
    <property name="filename"> )" + pattern + R"(
</property>
    <property name="maxsize">10M</property>
    <property name="rotate">daily</property>
  </filter>
  <filter><type>file</type><level>ERROR</level><property name="maxsize">1K</property></filter>
  <filter><type>syslog</type><level>INFO</level></filter>
  <other><type>console</type></other>
</anyroot>)")
                   .second);
  auto logger = NewSafeLogger(16);
  testing::internal::CaptureStderr();
  Error err = SafeLoggerLoadXmlConfiguration(*logger, path);
  std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(err) << err.Text();
  // The messages follow the order of the filters in the file, so moving a filter above changes
  // this text too.
  EXPECT_EQ(messages,
            "LoadConfiguration: Warning: Unknown property \"color\" for console filter in " + path + "\n" +
                "LoadConfiguration: Error: Required child <level> for filter has unknown value in " + path +
                ": debug\n" + "LoadConfiguration: Warning: Unknown property \"rotate\" for file filter in " + path +
                "\n" + "LoadConfiguration: Error: Required property \"filename\" for file filter missing in " + path +
                "\n" + "LoadConfiguration: Error: Could not load XML configuration in " + path +
                ": unknown filter type \"syslog\"\n");

  ASSERT_EQ(logger->Writers().size(), 2u);
  auto console = WriterAt<LoggerConsoleWriter>(*logger, 0);
  ASSERT_TRUE(console);
  EXPECT_EQ(console->Format(), "[%L] %M\r\n");  // the later format, trimmed
  EXPECT_EQ(console->Level(), LevelWarning);
  EXPECT_EQ(console->LevelOp(), LogOpEqual);
  auto file = WriterAt<LoggerTypeFileWriter>(*logger, 1);
  ASSERT_TRUE(file);
  // The pattern loses the white space around it and its extension: "app-%E.log" is held as
  // "app-%E".
  EXPECT_EQ(file->FileNameFormat(), dir.File("logs/app-%E"));
  EXPECT_EQ(file->Format(), "[%d %t] [%L] %M (%s)\r\n");
  EXPECT_EQ(file->MaxFileSize(), 10 * 1024 * 1024);
  EXPECT_EQ(file->CacheSize(), 0);
  // The unknown level "debug" ends up as LevelInfo, and "LT" maps to LogOpAtMost.
  EXPECT_EQ(file->Level(), LevelInfo);
  EXPECT_EQ(file->LevelOp(), LogOpAtMost);
  logger->Close();
}

// Only a regular file of bounded size is read: a FIFO would block the
// start-up, /dev/zero would never end.
TEST(LogXml, UnusableFileErrors) {
  testsupport::TempDir dir;
  std::string missing = dir.File("none.xml");
  std::string broken = dir.File("broken.xml");
  std::string fifo = dir.File("fifo.xml"), zero = dir.File("zero.xml"), big = dir.File("big.xml");
  ASSERT_FALSE(NewFileData(broken, "<logging><filter></logging>").second);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  // The blanks alone fill the limit; the two tags add 19 bytes and push the file over it.
  ASSERT_FALSE(NewFileData(big, "<logging>" + std::string(kConfigFileMaxBytes, ' ') + "</logging>").second);
  auto logger = NewSafeLogger(16);
  auto readErr = [](const std::string& path, const std::string& cause) {
    return "LoadConfiguration: Error: Could not read \"" + path + "\": " + cause;
  };
  struct {
    std::string path;
    std::string prefix;
    bool refused;
  } cases[] = {
      {missing, readErr(missing, "stat " + missing + ": "), false},
      {dir.path(), readErr(dir.path(), "open " + dir.path() + ": not a regular file\n"), true},
      {fifo, readErr(fifo, "open " + fifo + ": not a regular file\n"), true},
      {zero, readErr(zero, "open " + zero + ": not a regular file\n"), true},
      {big, readErr(big, "read " + big + ": larger than 4194304 bytes\n"), true},
      {broken, "LoadConfiguration: Error: Could not parse XML configuration in \"" + broken + "\": ", false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected value, so a loader that leaves the flag untouched
    // fails the case.
    bool refused = !c.refused;
    Error err = SafeLoggerLoadXmlConfiguration(*logger, c.path, &refused);
    ASSERT_TRUE(err) << c.path;
    EXPECT_EQ(err.Text().substr(0, c.prefix.size()), c.prefix);
    EXPECT_EQ(err.Text().back(), '\n');
    EXPECT_EQ(refused, c.refused) << c.path;
  }
  // One logger went through all six failures, so a writer left by any of them would show here.
  EXPECT_TRUE(logger->Writers().empty());
  logger->Close();
}

}  // namespace
