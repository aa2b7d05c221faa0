// The program under libfaketime a few seconds before hh:05: its offline run
// writes the hour's interval of a mount point without a session row.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "local_at.h"
#include "app_harness.h"
#include "faketime_env.h"
#include "dbrows.h"
#include "eventually.h"
#include "mp_offline.h"
#include "time_routines.h"

namespace tollgate {
namespace {

using testsupport::kFaketimeLib;

using testsupport::At;

// Starts the whole program on a faked clock seven seconds before 10:05, with one mount point in
// mp_info and no session row for it. The scheduled run has to find it silent and write the
// interval from 09:00 to 10:00 into both the log table and the month's table. The test only polls
// the two tables over its own connection and then compares the rows.
TEST(MpOfflineE2E, SilentMountPointGetsTheHoursInterval) {
  if (access(kFaketimeLib, R_OK) != 0) GTEST_SKIP() << "libfaketime not installed";
  const std::string table = MpOfflineTable("MPE2E", At("2024-06-12 09:00:00"));
  testsupport::AppOptions o;
  o.dbName = "mpoffline_e2e";
  o.seedMainSql = "INSERT INTO mp_info (fname, ftype) VALUES ('MPE2E', 1)";
  // The month's table is named by the interval's start and seeded before the start.
  o.seedLogsSql = "CREATE TABLE IF NOT EXISTS " + table + " LIKE gnss_mp_offline_statistic_log;";
  std::unique_ptr<testsupport::AppHarness> app;
  auto err = testsupport::StartBeforeDue(app, o, "2024-06-12 10:05:00", std::chrono::seconds(7));
  ASSERT_FALSE(err) << err.Text() << "\n" << app->Log();
  testsupport::AppHarness& h = *app;
  auto c = h.Dbs()->OpenLogs();
  ASSERT_TRUE(c);
  auto interval = [&](const std::string& t) {
    auto [row, err] = dbutils::GetFirstRow(
        *c, "SELECT CONCAT(fmpid,'|',DATE_FORMAT(fofflinestart,'%Y-%m-%d %H:%i:%s'),'|',"
            "DATE_FORMAT(fofflineend,'%Y-%m-%d %H:%i:%s'),'|',ROUND(fsec)) FROM " + t);
    // An error, no row or a NULL column, which makes CONCAT yield NULL, all come back as an empty
    // string and count as not yet written.
    return !err && row ? (*row)[0].AsString("") : std::string();
  };
  const std::string want = "MPE2E|2024-06-12 09:00:00|2024-06-12 10:00:00|3600";
  const bool written = testsupport::Eventually(
      [&] { return !interval("gnss_mp_offline_statistic_log").empty() && !interval(table).empty(); },
      std::chrono::seconds(60));
  EXPECT_TRUE(written) << h.Log();
  EXPECT_EQ(interval("gnss_mp_offline_statistic_log"), want);
  EXPECT_EQ(interval(table), want);
}

}  // namespace
}  // namespace tollgate
