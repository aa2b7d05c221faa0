// The built program started under libfaketime a few seconds before an even
// minute: the station sweep sets the stored online flags from the last
// report times, and the even-minute caster sweep the caster's flag from the
// status time its record loaded, both read on the program's (faked) clock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "app_harness.h"
#include "faketime_env.h"
#include "dbrows.h"
#include "eventually.h"

using testsupport::AppHarness;
using testsupport::AppOptions;
using testsupport::Eventually;

namespace {

using testsupport::kFaketimeLib;

using namespace std::chrono_literals;

TEST(JobsE2E, OnlineFlagsFollowTheFakedClock) {
  if (access(kFaketimeLib, R_OK) != 0) GTEST_SKIP() << "libfaketime is not installed";
  AppOptions o;
  o.dbName = "jobs_e2e";
  // The program's zone is CST-8: these times are its local times. The start
  // leaves time for the caster's status message to make and load its record
  // before the even minute.
  o.seedMainSql =
      "INSERT INTO gnss_device (ftid, fwarnstatus) VALUES ('old1', 1), ('fresh0', 0), ('future0', 0);\n"
      "INSERT INTO gnss_status (fid, ftime2) VALUES ('old1', '2024-04-10 10:20:00'), "
      "('fresh0', '2024-04-10 10:29:40'), ('future0', '2024-04-10 11:00:00');\n"
      "INSERT INTO gnss_caster_status (fuuid, ftime, ftype) VALUES ('cas1', '2024-04-10 10:29:40', 0);\n";
  std::unique_ptr<AppHarness> started;
  auto err = testsupport::StartBeforeDue(started, o, "2024-04-10 10:30:00", 15s, 3s);
  ASSERT_FALSE(err) << err.Text() << "\n" << started->Log();
  AppHarness& app = *started;
  auto c = app.Dbs()->OpenMain();
  auto first = [&](const std::string& sql) {
    auto [v, err] = dbutils::GetFirstVal(*c, sql);
    return err || !v ? std::string() : v->AsString("");
  };
  // Nothing but a lookup makes a caster's record: its status message,
  // published at once so that the record is loaded before the even minute.
  auto& relay = app.Relay();
  ASSERT_TRUE(Eventually([&] { return relay.Subscribers("/vey-gnss/caster/status") == 1; }, 20s)) << app.Log();
  relay.Publish(R"({"__topic":"/vey-gnss/caster/status","uuid":"cas1","ntripclt_n":3,"ntripsvr_n":2,)"
                R"("plugid":"caster","runsecs":12.5})");

  const std::string flagsSql = "SELECT GROUP_CONCAT(ftid, '=', fwarnstatus ORDER BY ftid) FROM gnss_device";
  EXPECT_TRUE(Eventually([&] { return first(flagsSql) == "fresh0=1,future0=0,old1=0"; }, 60s))
      << first(flagsSql) << "\n"
      << app.Log();
  // The row takes the receive time of the faked clock; the sweep then finds
  // the caster online.
  const std::string rowSql = "SELECT CONCAT(fntripclt, ',', fntripsvr, ',', LEFT(ftime, 13)) FROM gnss_caster_status";
  EXPECT_TRUE(Eventually([&] { return first(rowSql) == "3,2,2024-04-10 10"; }, 10s)) << first(rowSql);
  const std::string typeSql = "SELECT CAST(ftype AS CHAR) FROM gnss_caster_status WHERE fuuid='cas1'";
  EXPECT_TRUE(Eventually([&] { return first(typeSql) == "1"; }, 60s)) << first(typeSql) << "\n" << app.Log();
}

}  // namespace
