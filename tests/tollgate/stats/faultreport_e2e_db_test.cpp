// The program under libfaketime a few seconds before an even hh:10:00: its
// fault report run writes the row of a station that reported in the two
// hours before.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

#include "app_harness.h"
#include "faketime_env.h"
#include "dbrows.h"
#include "eventually.h"
#include "table_names.h"

namespace tollgate {
namespace {

using testsupport::kFaketimeLib;

// Seeds one station, its five status reports and one offline interval of its mount point, then
// starts the whole program on a faked clock shortly before 10:10. Nothing calls the job directly:
// the test polls gnss_faultreport_list over its own connection until the scheduled run has written
// a row. That row is compared as one joined string, so a single check covers the window's edges,
// the counts and the values copied from the station.
TEST(FaultReportE2E, RowOfTheTwoHoursBefore) {
  if (access(kFaketimeLib, R_OK) != 0) GTEST_SKIP() << "libfaketime not installed";
  const std::string id = "0a1b";
  // The shard must come from the same hash the program uses, otherwise the reports sit in a table
  // that is not this station's.
  const std::string table =
      "gnss_real_2024_05_" + std::to_string(IdHashNumber(id) % kDeviceShards) + "_status";
  testsupport::AppOptions o;
  o.dbName = "faultrep_e2e";
  o.seedMainSql =
      "INSERT INTO gnss_device (ftid, fcode, fmap, fbelong, fnetprovider, fwarnstatus) VALUES ('" + id +
      "', 'S1', 'mpE', 'R1', 'CT', 1);" + "INSERT INTO gnss_status (fid, fbatteryvoltage, fbatteryflag) VALUES ('" +
      id + "', 3.85, 1)";
  // Every shard of the month is read in turn.
  for (int s = 0; s < kDeviceShards; s++) {
    o.seedLogsSql += "CREATE TABLE gnss_real_2024_05_" + std::to_string(s) + "_status LIKE gnss_real_status;";
  }
  // Flags 0,1,1,0: one episode; the last report saw no satellites.
  const char* rows[][3] = {{"2024-05-15 08:00:00", "0", "20"},
                           {"2024-05-15 08:30:00", "1", "20"},
                           {"2024-05-15 09:00:00", "1", "20"},
                           {"2024-05-15 09:30:00", "0", "0"},
                           {"2024-05-15 07:59:59", "1", "20"}};
  // The 07:59:59 row lies one second before the window of 08:00 to 10:00. Counted, it would put a
  // 1 before the first 0 and make two battery episodes instead of one.
  for (const auto& r : rows) {
    o.seedLogsSql += "INSERT INTO " + table + " (fid, ftime, ftime2, fbatteryflag, fgnsssat) VALUES ('" + id +
                     "','" + r[0] + "','" + r[0] + "'," + r[1] + "," + r[2] + ");";
  }
  // Starts inside the window and ends after it; 09:55 to 10:03 is 480 seconds.
  o.seedLogsSql +=
      "INSERT INTO gnss_mp_offline_statistic_log (fmpid, fofflinestart, fofflineend, fsec, ftime) VALUES "
      "('mpE', '2024-05-15 09:55:00', '2024-05-15 10:03:00', 480, '2024-05-15 10:03:00');";
  std::unique_ptr<testsupport::AppHarness> app;
  auto err = testsupport::StartBeforeDue(app, o, "2024-05-15 10:10:00", std::chrono::seconds(8));
  ASSERT_FALSE(err) << err.Text() << "\n" << app->Log();
  testsupport::AppHarness& h = *app;
  auto c = h.Dbs()->OpenLogs();
  ASSERT_TRUE(c);
  std::string got;
  const bool written = testsupport::Eventually(
      [&] {
        auto [row, err] = dbutils::GetFirstRow(
            *c,
            "SELECT CONCAT_WS('|', fcode, fbatteryvoltage, fbelong, fnetprovider, faultpowernum, faultnetworknum, "
            "fbatteryflag, fgnssnosat, fnetworkbreak, fnetworkwarn, DATE_FORMAT(ftime, '%Y-%m-%d %H:%i:%s')) "
            "FROM gnss_faultreport_list");
        // A failed or empty read leaves the string empty, so polling goes on.
        if (!err && row) got = (*row)[0].AsString("");
        return !got.empty();
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(written) << h.Log();
  // The fcode column holds the station's id, not the seeded fcode S1, and ftime is the window's
  // end, not the run's 10:10.
  EXPECT_EQ(got, id + "|3.850000|R1|CT|1|1|1|1|1|0|2024-05-15 10:00:00") << h.Log();
}

}  // namespace
}  // namespace tollgate
