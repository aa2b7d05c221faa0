// The caster routes through the built program: the application route
// publishes on the caster's topic, both fetch routes return the stored text,
// a caster added through the generic API is configured after its insert (an
// updated one before its write, which a refused configuration forgoes), and
// the account and mount-point checks answer without logging a password.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "app_harness.h"
#include "dbrows.h"
#include "eventually.h"
#include "supervalue.h"
#include "test_writes.h"

using testsupport::AppHarness;
using testsupport::Json;
using testsupport::AppOptions;
using testsupport::Eventually;

namespace {

std::string Caster(const std::string& id) {
  return R"({"data":{"ftid":")" + id +
         R"(","faddr":"0.0.0.0:2101","fnumber":"http://h/acc","fmpaddr":"http://h/mp","fheartbeat":"30",)"
         R"("fstatusfrequency":"15","frawdatapath":"/raw/#id#"}})";
}

}  // namespace

TEST(CastersServing, ConfigurationAndChecksThroughTheProgram) {
  std::ifstream in(TOLLGATE_APP_RES, std::ios::binary);
  std::stringstream res;
  res << in.rdbuf();
  AppHarness app;
  AppOptions opts;
  opts.dbName = "casters_e2e";
  opts.seedMainSql =
      "INSERT INTO sys_users (fid, fname, fpassword, fproject, fmplist) VALUES "
      "('alice', 'Alice', 'pw', '*', ''), ('nt1', 'NT', MD5('s3cretpw'), '', 'MP1');"
      "INSERT INTO gnss_stream_server (ftid) VALUES ('C1');"
      "INSERT INTO mp_info (fname, fconf, ftype, frawselect) VALUES ('MP1', 'mppw9', 2, 1)";
  opts.extraConfig = "\"token-signing-key\":\"abcdefghijkl\"";
  opts.files = {{"app.res", res.str()}};
  ASSERT_FALSE(app.Start(opts));
  auto main = app.Dbs()->OpenMain();
  ASSERT_TRUE(main);

  auto login = app.Request("POST", "/api/web/sys/login", R"({"userid":"alice","pass":"pw"})");
  ASSERT_TRUE(login);
  const std::string token = Json(login->body).StringByName("token", "");
  ASSERT_FALSE(token.empty()) << login->body;
  const std::string json = "Content-Type: application/json\r\n";

  auto applied = app.Request("POST", "/ntripcaster/conf/application?token=" + token, Caster("C1"), json);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->body, R"({"code":0,"upcnt":1})");
  const std::string stored = dbutils::GetFirstValAsStr(*main, "", "SELECT fmsg FROM gnss_stream_server WHERE ftid = 'C1'");
  EXPECT_NE(stored.find(R"("filter-rawfile":"/raw/MP1")"), std::string::npos) << stored;
  for (const char* route : {"/ntripcaster/conf/get?appuuid=C1", "/vey-dc/conf/get?appuuid=C1"}) {
    auto g = app.Get(route);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->body, stored) << route;
  }
  // The publishing client may still be connecting: the route is asked
  // again (it stores and publishes anew) until a frame arrives.
  auto last = std::chrono::steady_clock::now();
  EXPECT_TRUE(Eventually(
      [&] {
        for (const auto& f : app.Relay().Frames())
          if (f.rfind(R"({"__topic":"/cmd/C1")", 0) == 0) return true;
        if (std::chrono::steady_clock::now() - last > std::chrono::milliseconds(500)) {
          app.Request("POST", "/ntripcaster/conf/application?token=" + token, Caster("C1"), json);
          last = std::chrono::steady_clock::now();
        }
        return false;
      },
      std::chrono::seconds(20)))
      << "no frame on /cmd/C1: "
      << dbutils::GetFirstValAsStr(*app.Dbs()->OpenLogs(), "", "SELECT GROUP_CONCAT(ferrmsg) FROM gnss_strategy_status_log");

  auto added = app.Request("POST", "/api/web/caster/add?token=" + token, Caster("C2"), json);
  ASSERT_TRUE(added);
  EXPECT_EQ(Json(added->body).IntByName("code", -9), 0) << added->body;
  const std::string addedConf =
      dbutils::GetFirstValAsStr(*main, "", "SELECT fmsg FROM gnss_stream_server WHERE ftid = 'C2'");
  EXPECT_NE(addedConf.find(R"("id":"MP1-RTCM")"), std::string::npos) << addedConf;

  // The added caster's configuration refused by the server: the add
  // answers the failure, not the insert's success.
  ASSERT_FALSE(dbtest::W(main)
                   .Exec("CREATE TRIGGER refuse_c3 BEFORE UPDATE ON gnss_stream_server FOR EACH ROW "
                         "IF NEW.ftid = 'C3' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF")
                   .second);
  auto refused = app.Request("POST", "/api/web/caster/add?token=" + token, Caster("C3"), json);
  ASSERT_TRUE(refused);
  EXPECT_EQ(Json(refused->body).IntByName("code", 0), -1) << refused->body;
  EXPECT_EQ(Json(refused->body).IntByName("errcode", 0), 503) << refused->body;
  EXPECT_EQ(
      dbutils::GetFirstValAsStr(*main, "-", "SELECT COALESCE(fmsg, '') FROM gnss_stream_server WHERE ftid = 'C3'"), "");

  // An updated caster's configuration refused (the trigger lets only the
  // row's own write through, which changes faddr): the update answers the
  // failure and leaves the row; once accepted, both land.
  ASSERT_FALSE(dbtest::W(main)
                   .Exec("CREATE TRIGGER refuse_c2_conf BEFORE UPDATE ON gnss_stream_server FOR EACH ROW "
                         "IF NEW.ftid = 'C2' AND NEW.faddr <=> OLD.faddr THEN "
                         "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF")
                   .second);
  std::string moved = Caster("C2");
  moved.replace(moved.find("0.0.0.0:2101"), 12, "0.0.0.0:2102");
  auto notUpdated = app.Request("POST", "/api/web/caster/update?token=" + token, moved, json);
  ASSERT_TRUE(notUpdated);
  EXPECT_EQ(Json(notUpdated->body).IntByName("code", 0), -1) << notUpdated->body;
  EXPECT_EQ(Json(notUpdated->body).IntByName("errcode", 0), 503) << notUpdated->body;
  EXPECT_EQ(dbutils::GetFirstValAsStr(*main, "", "SELECT faddr FROM gnss_stream_server WHERE ftid = 'C2'"),
            "0.0.0.0:2101");
  EXPECT_EQ(dbutils::GetFirstValAsStr(*main, "", "SELECT fmsg FROM gnss_stream_server WHERE ftid = 'C2'"), addedConf);
  ASSERT_FALSE(dbtest::W(main).Exec("DROP TRIGGER refuse_c2_conf").second);
  auto updated = app.Request("POST", "/api/web/caster/update?token=" + token, moved, json);
  ASSERT_TRUE(updated);
  EXPECT_EQ(Json(updated->body).IntByName("code", -9), 0) << updated->body;
  EXPECT_EQ(dbutils::GetFirstValAsStr(*main, "", "SELECT faddr FROM gnss_stream_server WHERE ftid = 'C2'"),
            "0.0.0.0:2102");

  auto acc = app.Get("/ntripcaster/conf/account?clientid=nt1&pass=s3cretpw&reqservice=MP1");
  ASSERT_TRUE(acc);
  EXPECT_EQ(acc->body, R"({"code":0})");
  auto mp = app.Get("/ntripcaster/conf/mpinfo?reqservice=MP1&pass=mppw9");
  ASSERT_TRUE(mp);
  EXPECT_EQ(mp->body, R"({"code":0})");
  auto wrong = app.Get("/ntripcaster/conf/mpinfo?reqservice=MP1&pass=bad");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(Json(wrong->body).IntByName("code", 0), -1);
  const std::string log = app.Log();
  for (const char* secret : {"s3cretpw", "mppw9"}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}
