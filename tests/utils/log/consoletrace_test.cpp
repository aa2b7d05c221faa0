// Console trace lines: escaped and cut, one line each.
#include "consoletrace.h"

#include <gtest/gtest.h>

#include <string>

namespace utils {
namespace {

TEST(ConsoleTrace, LinesAreEscapedAndCut) {
  struct Case {
    std::string text;
    // When false, the text goes out with no line feed after it, as the third case expects.
    bool lineEnd;
    // Limits the bytes of text kept: with 8, twenty x's keep eight and gain the whole length,
    // "...(20 bytes)".
    size_t max;
    std::string out;
  } cases[] = {
      {"select 1", true, kConsoleTraceMax, "select 1\n"},
      {"MPX\napp|INFO|FORGED\r\x1b[2J", true, kConsoleTraceMax, "MPX\\napp|INFO|FORGED\\r\\x1b[2J\n"},
      {"error text", false, kConsoleTraceMax, "error text"},
      {std::string(20, 'x'), true, 8, "xxxxxxxx...(20 bytes)\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    ConsoleTrace(c.text, c.lineEnd, c.max);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.text;
  }
}

}  // namespace
}  // namespace utils
