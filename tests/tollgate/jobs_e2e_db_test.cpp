// The built program started under libfaketime a few seconds before an even
// minute: the station sweep sets the stored online flags from the last
// report times, read on the program's (faked) clock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "app_harness.h"
#include "dbrows.h"
#include "eventually.h"

using testsupport::AppHarness;
using testsupport::AppOptions;
using testsupport::Eventually;

namespace {

using namespace std::chrono_literals;

constexpr const char* kFaketimeLib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// Sets the variables for the next child only. A sanitizer build's program
// then loads libfaketime ahead of its runtime, which ASan must be told is
// fine.
struct FakeTimeEnv {
  explicit FakeTimeEnv(const std::string& start) {
    if (const char* a = getenv("ASAN_OPTIONS")) asanOptions = a;
    setenv("LD_PRELOAD", kFaketimeLib, 1);
    setenv("FAKETIME", ("@" + start).c_str(), 1);
    setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1", 1);
    const std::string asan = (asanOptions ? *asanOptions + ":" : std::string()) + "verify_asan_link_order=0";
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
  }
  ~FakeTimeEnv() {
    unsetenv("LD_PRELOAD");
    unsetenv("FAKETIME");
    unsetenv("FAKETIME_DONT_FAKE_MONOTONIC");
    if (asanOptions) {
      setenv("ASAN_OPTIONS", asanOptions->c_str(), 1);
    } else {
      unsetenv("ASAN_OPTIONS");
    }
  }
  std::optional<std::string> asanOptions;
};

TEST(JobsE2E, StationFlagsFollowTheFakedClock) {
  if (access(kFaketimeLib, R_OK) != 0) GTEST_SKIP() << "libfaketime is not installed";
  AppOptions o;
  o.dbName = "jobs_e2e";
  // The program's zone is CST-8: these times are its local times.
  o.seedMainSql =
      "INSERT INTO gnss_device (ftid, fwarnstatus) VALUES ('old1', 1), ('fresh0', 0), ('future0', 0);\n"
      "INSERT INTO gnss_status (fid, ftime2) VALUES ('old1', '2024-04-10 10:20:00'), "
      "('fresh0', '2024-04-10 10:29:40'), ('future0', '2024-04-10 11:00:00');\n";
  AppHarness app;
  {
    FakeTimeEnv fake("2024-04-10 10:29:56");
    ASSERT_FALSE(app.Start(o)) << app.Log();
  }
  auto c = app.Dbs()->OpenMain();
  auto flags = [&] {
    auto [v, err] = dbutils::GetFirstVal(*c, "SELECT GROUP_CONCAT(ftid, '=', fwarnstatus ORDER BY ftid) FROM gnss_device");
    return err || !v ? std::string() : v->AsString("");
  };
  EXPECT_TRUE(Eventually([&] { return flags() == "fresh0=1,future0=0,old1=0"; }, 60s)) << flags() << "\n"
                                                                                        << app.Log();
}

}  // namespace
