// The caster log intake and the caster delay query through the built
// program: the lines reach the caster's table of the current month, and the
// delay query answers a logged-in user with the station's analyser row.
#include <gtest/gtest.h>

#include <string>

#include "app_harness.h"
#include "dbrows.h"
#include "eventually.h"
#include "table_names.h"
#include "supervalue.h"
#include "timeutil.h"

using testsupport::AppHarness;
using testsupport::AppOptions;
using testsupport::Json;

TEST(Casters2Serving, LogLinesReachTheMonthTableAndTheDelayQueryAnswers) {
  const int64_t now = utils::Now().Unix();
  AppHarness app;
  AppOptions opts;
  opts.dbName = "casters2_e2e";
  // No monthly tables: the program makes the month's at start-up.
  opts.seedMainSql =
      "INSERT INTO sys_users (fid, fname, fpassword, fproject) VALUES ('alice', 'Alice', 'pw', 'p1');"
      "INSERT INTO gnss_stream_server (ftid) VALUES ('C1');"
      "INSERT INTO gnss_device (ftid, fcode, fmap, fproject) VALUES ('S1', 'K1', 'MP1', 'p1');"
      "INSERT INTO gnss_rtcm_sky_analyzer (id, type, datamsg, ftime) VALUES ('MP1', 'sky', '{\"n\":1}', '" +
      utils::Unix(now - 20, 0).Format("2006-01-02 15:04:05") + "')";
  opts.extraConfig = "\"token-signing-key\":\"abcdefghijkl\"";
  ASSERT_FALSE(app.Start(opts));

  auto logs = app.Dbs()->OpenLogs();
  ASSERT_TRUE(logs);
  const std::string table = tollgate::CasterHash("C1");
  // The start-up run of the monthly tables makes the caster's table.
  auto made = [&] {
    return dbutils::GetFirstValAsStr(*logs, "",
                                     "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE()"
                                     " AND table_name = '" + table + "'") == "1";
  };
  ASSERT_TRUE(testsupport::Eventually(made, std::chrono::seconds(20))) << app.Log();

  // The caster's network logger needs no token; the reply is empty.
  const std::string body = R"({"list":[{"t":)" + std::to_string(now - 10) +
                           R"(,"lvl":"INFO","src":"gw","msg":"up"},{"t":)" + std::to_string(now - 700) +
                           R"(,"lvl":"WARN","src":"gw","msg":"late"}]})";
  auto posted = app.Request("POST", "/sys/log/ntripcaster?id=C1&type=GNSS", body, "Content-Type: application/json\r\n");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200);
  EXPECT_EQ(posted->body, "");
  auto rows = [&] {
    return dbutils::GetFirstValAsStr(
        *logs, "", "SELECT GROUP_CONCAT(fglogdata, ':', ftype ORDER BY fid) FROM " + table + " WHERE fname = 'C1'");
  };
  EXPECT_TRUE(testsupport::Eventually([&] { return rows() == "up:0,late:2"; }, std::chrono::seconds(20)))
      << rows() << "\n" << app.Log();

  EXPECT_EQ(Json(app.Get("/ntripcaster/conf/delaysec?id=S1")->body).IntByName("errcode", 0), 10002);
  auto login = app.Request("POST", "/api/web/sys/login", R"({"userid":"alice","pass":"pw"})");
  ASSERT_TRUE(login);
  const std::string token = Json(login->body).StringByName("token", "");
  ASSERT_FALSE(token.empty()) << login->body;
  auto delay = app.Get("/ntripcaster/conf/delaysec?id=S1&token=" + token);
  ASSERT_TRUE(delay);
  EXPECT_EQ(delay->body, R"({"list":[{"ftid":"S1","type":"sky","datamsg":"{\"n\":1}"}],"code":0})");
}
