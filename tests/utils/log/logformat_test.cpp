/*
 * Checks how the % codes of a format turn a log record into text, then how the console writer
 * filters by level and prints on stdout. Both tests build records with one fixed creation time, so
 * whole outputs can be compared.
 */
#include "logformat.h"

#include <gtest/gtest.h>

#include "logconsolewriter.h"

using namespace utils;

namespace {

LogRecordPtr MakeRec(LogLevel level, std::string source, std::string msg, std::string type = "") {
  auto r = std::make_shared<LogRecord>();
  r->Level = level;
  // Local time: the first case below expects CST, so it holds only where the local zone has that
  // abbreviation.
  r->Created = Date(2024, 1, 2, 3, 4, 5, 0, Location::Local());
  r->Source = std::move(source);
  r->Msg = std::move(msg);
  r->Typestr = std::move(type);
  return r;
}

TEST(FormatLogRecord, Codes) {
  auto rec = MakeRec(LevelWarning, "a/b/c.F:12", "hi", "SQL");
  struct {
    const char* format;
    const char* want;
  } cases[] = {
      {"[%D %T] [%L] %M (%s)\r\n", "[2024-01-02 03:04:05 CST] [WARN] hi (c.F:12)\r\n"},
      {"%d|%e|%E|%t", "24-01-02|240102|20240102|03:04"},
      {"%P %S", "SQL a/b/c.F:12"},
      {"50%% done", "50done"},      // empty piece, then the blank taken as a code
      {"%x1%", "1"},                // unknown code dropped, trailing % prints nothing
      {"%\xe4\xb8\xad|", "|"},      // an unknown multi-byte code character goes whole
      {"plain text", "plain text"},
      {"%M%M", "hihi"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLogRecord(c.format, rec), c.want) << c.format;

  // A level without a name prints as LV and its number; a source without a slash stays whole.
  EXPECT_EQ(FormatLogRecord("%s|%L", MakeRec(9, "main:3", "")), "main:3|LV9");
  EXPECT_EQ(FormatLogRecord("%M", LogRecordPtr()), "");
}

TEST(LoggerConsoleWriter, FiltersAndPrintsOnStdout) {
  auto w = NewLoggerConsoleWriter();
  EXPECT_EQ(w->Format(), "[%d %t] [%L] %M (%s)\r\n");
  testing::internal::CaptureStdout();
  w->LogWrite(MakeRec(LevelInfo, "x/f:1", "all pass"));
  // Takes effect from the next record: INFO is now below the limit, while the line already printed
  // keeps the default format.
  w->SetLvlFilter(LevelWarning, LogOpAtLeast).SetMsgFormat("%L %M\n");
  w->LogWrite(MakeRec(LevelInfo, "", "dropped"));
  w->LogWrite(MakeRec(LevelError, "", "kept"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[24-01-02 03:04] [INFO] all pass (f:1)\r\nEROR kept\n");
}

}  // namespace
