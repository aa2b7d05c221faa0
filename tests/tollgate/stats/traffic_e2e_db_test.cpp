// The program under libfaketime a few seconds before a full hour: its hourly
// traffic run writes the station's row of the hour that ends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "app_harness.h"
#include "faketime_env.h"
#include "dbrows.h"
#include "eventually.h"
#include "traffic.h"
#include "time_routines.h"

namespace tollgate {
namespace {

using testsupport::kFaketimeLib;

utils::Clock::WallTime At(const char* local) {
  const utils::Time t = utils::TryStrToTime(local, utils::Location::Local(), utils::ZeroTime);
  return std::chrono::system_clock::time_point(std::chrono::seconds(t.Unix()));
}

TEST(TrafficE2E, HourlyRowOfTheHourThatEnds) {
  if (access(kFaketimeLib, R_OK) != 0) GTEST_SKIP() << "libfaketime not installed";
  const std::string id = "0a1b";
  const std::string table = TrafficStatusTable(id, At("2024-05-31 22:30:00"));
  testsupport::AppOptions o;
  o.dbName = "traffic_e2e";
  o.seedMainSql = "INSERT INTO gnss_device (ftid, fcode, fwarnstatus) VALUES ('" + id + "', 'S1', 1);" +
                  "INSERT INTO gnss_status (fid) VALUES ('" + id + "')";
  o.seedLogsSql = "CREATE TABLE " + table + " LIKE gnss_real_status;";
  // Sent 100,150,30,60,90 (80), received 10,20,30,40,50 (40); one report
  // outside the hour.
  const char* rows[][3] = {{"2024-05-31 22:00:00", "100", "10"}, {"2024-05-31 22:10:00", "150", "20"},
                           {"2024-05-31 22:20:00", "30", "30"},  {"2024-05-31 22:30:00", "60", "40"},
                           {"2024-05-31 22:40:00", "90", "50"},  {"2024-05-31 21:59:59", "1", "1"}};
  for (const auto& r : rows) {
    o.seedLogsSql += std::string("INSERT INTO ") + table + " (fid, ftime, ftime2, fsendbyte, frecvbyte) VALUES ('" +
                     id + "','" + r[0] + "','" + r[0] + "'," + r[1] + "," + r[2] + ");";
  }
  std::unique_ptr<testsupport::AppHarness> app;
  auto err = testsupport::StartBeforeDue(app, o, "2024-05-31 23:00:00", std::chrono::seconds(8));
  ASSERT_FALSE(err) << err.Text() << "\n" << app->Log();
  testsupport::AppHarness& h = *app;
  auto c = h.Dbs()->OpenLogs();
  ASSERT_TRUE(c);
  std::string got;
  const bool written = testsupport::Eventually(
      [&] {
        auto [row, err] = dbutils::GetFirstRow(
            *c, "SELECT CONCAT(fname,'|',fsendbyte,'|',frecvbyte,'|',DATE_FORMAT(ftime,'%Y-%m-%d %H:%i:%s')) "
                "FROM gnss_robot_traffic_hour");
        if (!err && row) got = (*row)[0].AsString("");
        return !got.empty();
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(written) << h.Log();
  EXPECT_EQ(got, id + "|80|40|2024-05-31 23:00:00");
  EXPECT_TRUE(h.WaitLog("select fid,fsendbyte,frecvbyte from " + table +
                        " where ftime>='?' and ftime<'?' and fid='?' order by ftime2"))
      << h.Log();
}

}  // namespace
}  // namespace tollgate
