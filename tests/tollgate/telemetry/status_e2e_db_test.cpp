// Station status reports through the program: the relay publishes them on
// "/vey-gnss/status", the rows land in MariaDB and the position frame comes
// back on "/status/device/update".
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app_harness.h"
#include "schema_fixture.h"
#include "dbrows.h"
#include "eventually.h"
#include "schema.h"
#include "table_names.h"

using testsupport::AppHarness;
using testsupport::AppOptions;
using testsupport::Eventually;

namespace {

using namespace std::chrono_literals;

// Runs the whole program against a relay and real databases and follows station reports from
// publish to stored rows and the returned frame. The test seeds one station, waits for the
// subscription, then sends two complete reports and one without readings. Work happens
// asynchronously, so Eventually polls the databases through One and Rows, and the relay through
// PositionFrames, until the expected state appears. The steps build on each other's row and frame
// counts, so their order matters.
std::string Text(const dbutils::DbValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return "<null>";
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* u = std::get_if<uint64_t>(&v)) return std::to_string(*u);
  if (auto* d = std::get_if<double>(&v)) return utils::Sprintf("%g", *d);
  return "<other>";
}

// The rows as "a | b" lines; empty on a failed query.
std::vector<std::string> Rows(const dbutils::DBConnPtr& c, const std::string& sql) {
  // A failed query looks the same as no rows, which lets a poll simply try again.
  std::vector<std::string> out;
  auto [rows, err] = c->Query(sql);
  if (err) return out;
  while (rows && rows->Next()) {
    std::string line;
    for (size_t i = 0; i < rows->Columns().size(); ++i) line += (i ? " | " : "") + Text(rows->Value(i));
    out.push_back(line);
  }
  return out;
}

std::string One(const dbutils::DBConnPtr& c, const std::string& sql) {
  auto rows = Rows(c, sql);
  // No row, several rows and a failed query all give "", so a comparison with a value also proves
  // that there is exactly one row.
  return rows.size() == 1 ? rows[0] : "";
}

int PositionFrames(testsupport::WsRelay& relay) {
  int n = 0;
  for (const auto& f : relay.Frames()) {
    // Needs both the topic and the station id, so other frames on the relay do not count.
    if (f.find("/status/device/update") != std::string::npos && f.find("e2e1") != std::string::npos) n++;
  }
  return n;
}

const std::string kComplete =
    R"({"__topic":"/vey-gnss/status","uuid":"e2e1","lastTemperature":45.5,"lastInputvoltage":"12.1",)"
    R"("lastBatteryvoltage":"12.4","mem-free":100,"mem-all":400,"monitor-driver-all":100,)"
    R"("monitor-driver-free":50,"gnss-satn":12,"raw-write-delay":0.2,"t":1700000000,"lng":120.5,"lat":30.25,)"
    R"("h":12})";

TEST(StatusEndToEnd, ReportsBecomeRowsAndAPositionFrame) {
  AppHarness app;
  AppOptions opts;
  opts.dbName = "status_e2e";
  opts.seedMainSql =
      "INSERT INTO mp_info (fname) VALUES ('MP1');\n"
      "INSERT INTO gnss_device (ftid, fcode, fmap, fstatus) VALUES ('e2e1', 'C1', 'MP1', 1);\n"
      "INSERT INTO gnss_status (fid, fver) VALUES ('e2e1', 'v0');\n";
  // The raw message table has a name derived from the station id, so the query has to ask for it.
  const std::string table = tollgate::DevicemsgHash("e2e1");
  opts.seedLogsSql = testsupport::StationHistorySql("e2e1");
  opts.extraConfig = "\"token-signing-key\":\"abcdefghijkl\"";
  ASSERT_FALSE(app.Start(opts)) << app.Log();
  auto& relay = app.Relay();
  // A report published before the program subscribes would have no receiver, and the waits below
  // would run out.
  ASSERT_TRUE(Eventually([&] { return relay.Subscribers("/vey-gnss/status") == 1; }, 20s)) << app.Log();
  auto m = app.Dbs()->OpenMain();
  auto l = app.Dbs()->OpenLogs();
  const std::string histCount = "SELECT COUNT(*) FROM gnss_real_status WHERE fid='e2e1'";

  relay.Publish(kComplete);
  ASSERT_TRUE(Eventually([&] { return PositionFrames(relay) == 1; }, 10s)) << app.Log();
  ASSERT_TRUE(Eventually([&] { return One(l, histCount) == "1"; }, 10s)) << app.Log();
  EXPECT_TRUE(Eventually([&] { return One(l, "SELECT COUNT(*) FROM " + table) == "1"; }, 10s));
  // The empty second column is intended: the report has no build-time, so the seeded 'v0' is
  // replaced by an empty text.
  EXPECT_TRUE(Eventually([&] { return One(m, "SELECT ftemp, fver FROM gnss_status WHERE fid='e2e1'") == "45.5 | "; },
                         10s))
      << One(m, "SELECT ftemp, fver FROM gnss_status WHERE fid='e2e1'");
  // The program runs on real time here, so fuptime is only checked for being set.
  EXPECT_TRUE(Eventually(
      [&] { return One(m, "SELECT falarm, fdesc, fuptime IS NOT NULL FROM gnss_device WHERE ftid='e2e1'") == "0 |  | 1"; },
      10s));

  // Within 60 s of the first: rows, but no second frame once its follow-up is due.
  relay.Publish(kComplete);
  // The second history row proves that the report was handled, so the missing frame is not just a
  // late one. The next check waits its full 3 s when it passes.
  ASSERT_TRUE(Eventually([&] { return One(l, histCount) == "2"; }, 10s)) << app.Log();
  EXPECT_FALSE(Eventually([&] { return PositionFrames(relay) > 1; }, 3s));

  // A report lacking readings: a fault and its alarm history.
  relay.Publish(R"({"__topic":"/vey-gnss/status","uuid":"e2e1"})");
  EXPECT_TRUE(Eventually([&] { return One(m, "SELECT falarm FROM gnss_device WHERE ftid='e2e1'") == "3"; }, 10s));
  EXPECT_TRUE(Eventually(
      [&] {
        // One demands a single row, so this also shows that the two complete reports left no alarm
        // history.
        return One(l, "SELECT fmsg FROM gnss_alarm_history WHERE fname='e2e1'") ==
               "无可用卫星|内存无剩余空间|存储空间超过95%|磁盘无剩余空间|";
      },
      10s))
      << app.Log();
  // Read at the end so that the log of all three reports is covered.
  for (const auto& line : app.LogLines()) EXPECT_EQ(line.find("执行异常"), std::string::npos) << line;
}

}  // namespace
