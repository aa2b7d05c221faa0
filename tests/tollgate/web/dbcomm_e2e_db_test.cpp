// The generic endpoints and developer access through the built program: a
// login, a query, an update and a key registration with the token, then the
// site list with the key read from the table.
#include <gtest/gtest.h>

#include <string>

#include "app_harness.h"
#include "dbrows.h"
#include "supervalue.h"

using testsupport::AppHarness;
using testsupport::Json;
using testsupport::AppOptions;

// Starts the built program on a seeded database and drives it over HTTP as one chain. The login
// yields the token, the token opens the query, update and key calls, and the key registration
// leaves a row from which the key for the site list is read. Each ASSERT guards a value that a
// later step uses, so a broken link ends the test there.
TEST(DBCommServing, QueryUpdateAndDeveloperKeyThroughTheProgram) {
  AppHarness app;
  AppOptions opts;
  opts.dbName = "dbcomm_e2e";
  // Alice has project p1, and the two devices differ in project, so the site list at the end must
  // hold C01 and not C02.
  opts.seedMainSql =
      "INSERT INTO sys_users (fid, fname, fpassword, fproject) VALUES ('alice', 'Alice', 'pw', 'p1');"
      "INSERT INTO site_info (id, rovere) VALUES ('7', 1.5);"
      "INSERT INTO gnss_device (ftid, fcode, fname, fproject, fstatus) VALUES"
      " ('0a01', 'C01', 'n1', 'p1', 1), ('0a02', 'C02', 'n2', 'p2', 1)";
  opts.extraConfig = "\"token-signing-key\":\"abcdefghijkl\"";
  ASSERT_FALSE(app.Start(opts));

  auto login = app.Request("POST", "/api/web/sys/login", R"({"userid":"alice","pass":"pw"})");
  ASSERT_TRUE(login);
  const std::string token = Json(login->body).StringByName("token", "");
  ASSERT_FALSE(token.empty()) << login->body;
  const std::string json = "Content-Type: application/json\r\n";

  auto qry = app.Request("POST", "/api/web/dbcomm/qry?token=" + token,
                         R"({"id":"basic.goods","table":"site_info","args":{"id":"7"}})", json);
  ASSERT_TRUE(qry);
  EXPECT_EQ(Json(qry->body).StringByPath("list.0.id", ""), "7") << qry->body;
  auto noToken = app.Request("POST", "/api/web/dbcomm/qry", R"({"id":"basic.goods","table":"site_info"})", json);
  ASSERT_TRUE(noToken);
  EXPECT_EQ(Json(noToken->body).IntByName("errcode", 0), 10002) << noToken->body;

  auto up = app.Request("POST", "/api/web/dbcomm/update?token=" + token,
                        R"({"id":"basic.goods","__type":2,"data":{"id":"8","rovere":2}})", json);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->body, R"({"code":0,"upcnt":1})");

  auto enc = app.Request("POST", "/api/dev/key/encode?token=" + token, R"({"data":{"fapplication":"a"}})", json);
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->body, R"({"code":0,"upcnt":1})");

  // The reply to the registration carries a count and not the key, so the key is read from the
  // table.
  auto main = app.Dbs()->OpenMain();
  const std::string key = dbutils::GetFirstValAsStr(*main, "", "SELECT fkey FROM gnss_developer WHERE fuserid='alice'");
  // The length also guards the log check below: an empty key would be found at position 0 of any
  // line.
  ASSERT_EQ(key.size(), 32u);
  auto list = app.Request("POST", "/api/dev/site/list", R"({"key":")" + key + R"("})", json);
  ASSERT_TRUE(list);
  const auto v = Json(list->body);
  EXPECT_EQ(v.IntByName("code", -9), 0) << list->body;
  ASSERT_TRUE(v.ValueByName("list"));
  ASSERT_EQ(v.ValueByName("list")->Length(), 1) << list->body;
  EXPECT_EQ(v.StringByPath("list.0.fcode", ""), "C01");
  for (const auto& line : app.LogLines()) EXPECT_EQ(line.find(key), std::string::npos) << line;
  app.Stop();
}
