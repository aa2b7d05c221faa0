// Numeric settings: what each shape of value gives, and the one warning of
// every value not used as given.
#include "numeric_setting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"

namespace PrjConf {
namespace {

TEST(NumericSetting, ValuesAreWarnedReplacedOrBounded) {
  // A frame limit's shape of rule: least 1, raised to 64 KiB, at most 64 MiB.
  const NumericSettingRule size{"n", 1048576, 1, 65536, 67108864};
  // Least value and floor are both 0 here, so 0 is used as given without a warning, while -1 lies
  // below the least and gives the default 60. Under the size rule the same 0 is refused.
  const NumericSettingRule perMinute{"n", 60, 0, 0, 60000};
  // The closing false lets fractions through, so 0.5 is used where the size rule refuses 1.5.
  // Least 0.001 and floor 0.1 are apart: 0.01 is accepted but raised to 0.1, while 0 is refused
  // and gives the default 15.
  const NumericSettingRule seconds{"http.t", 15, 0.001, 0.1, 600, false};
  struct Case {
    const NumericSettingRule* rule;
    const char* conf;
    double used;
    // Searched for as a part of the logged line, so a case may give just the phrase that matters
    // to it.
    std::string warning;  // empty: none
  } cases[] = {
      {&size, R"({})", 1048576, ""},
      {&size, R"({"n":2097152})", 2097152, ""},
      {&size, R"({"n":65536})", 65536, ""},
      {&size, R"({"n":2097152.0})", 2097152, ""},
      {&size, R"({"n":1})", 65536, R"(setting "n" is below its floor (65536 to 67108864): 1; 65536 used)"},
      {&size, R"({"n":1e300})", 67108864, R"(setting "n" is above its ceiling (65536 to 67108864): 10000000000)"},
      {&size, R"({"n":18446744073709551616})", 67108864, "is above its ceiling"},
      {&size, R"({"n":0})", 1048576, R"(setting "n" is below its least value (65536 to 67108864): 0; 1048576 used)"},
      {&size, R"({"n":-5})", 1048576, "is below its least value"},
      {&size, R"({"n":1.5})", 1048576, R"(setting "n" is not a whole number (65536 to 67108864): 1.5; 1048576 used)"},
      {&size, R"({"n":2.9})", 1048576, "is not a whole number"},
      {&size, R"({"n":true})", 1048576, R"(setting "n" is not a whole number (65536 to 67108864): true; 1048576 used)"},
      {&size, R"({"n":"30"})", 1048576, R"(: "30"; 1048576 used)"},
      {&size, R"({"n":null})", 1048576, "is not a whole number"},
      {&size, R"({"n":[1]})", 1048576, "is not a whole number"},
      {&perMinute, R"({"n":0})", 0, ""},
      {&perMinute, R"({"n":-1})", 60, "is below its least value"},
      {&perMinute, R"({"n":100000})", 60000, "is above its ceiling"},
      // Fractions where they are taken; a path into an object.
      {&seconds, R"({"http":{"t":0.5}})", 0.5, ""},
      {&seconds, R"({"http":{"t":0.01}})", 0.1, "is below its floor"},
      {&seconds, R"({"http":{"t":0}})", 15, R"(setting "http.t" is below its least value (0.1 to 600): 0; 15 used)"},
      {&seconds, R"({"http":{"t":"2"}})", 15, "is not a number"},
      // A misplaced secret is shown masked.
      {&size, R"({"n":"root:pw-s3cret@tcp(h:1)/m"})", 1048576, R"(: "root:***@tcp(h:1)/m"; 1048576 used)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    auto [conf, err] = wrapper::NewSVFromBuf(c.conf);
    ASSERT_TRUE(conf && !err);
    // Capturing starts after the parse, so the lines come from reading the setting alone.
    testsupport::LogCapture log;
    EXPECT_EQ(NumericSetting(*conf, *c.rule), c.used);
    const auto lines = log.TypedLines();
    if (c.warning.empty()) {
      EXPECT_TRUE(lines.empty()) << log.All();
      continue;
    }
    // Fatal, because the checks below index lines[0].
    ASSERT_EQ(lines.size(), 1u) << log.All();
    EXPECT_TRUE(lines[0].starts_with("app|WARN|setting \"")) << lines[0];
    EXPECT_NE(lines[0].find(c.warning), std::string::npos) << lines[0];
    // Run for each case that warns; the password of the misplaced connection string must not reach
    // the log.
    EXPECT_EQ(lines[0].find("s3cret"), std::string::npos) << lines[0];
  }
  // C++ leaves the conversion of a double beyond an integer type's range undefined, so the ceiling
  // has to be applied before any such conversion; 1e300 must come out as 67108864 here too.
  auto [conf, err] = wrapper::NewSVFromBuf(R"({"n":1e300})");
  EXPECT_EQ(WholeSetting(*conf, size), 67108864);
}

}  // namespace
}  // namespace PrjConf
