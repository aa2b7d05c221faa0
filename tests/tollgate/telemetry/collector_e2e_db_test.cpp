// The program end to end with its collector and loaders: ten thousand
// stations in "main", "logs" on a closed port, the relay standing for the
// data-collection service.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "app_harness.h"
#include "eventually.h"
#include "collector.h"
#include "supervalue.h"

using testsupport::AppHarness;
using testsupport::AppOptions;
using testsupport::Eventually;

namespace {

using namespace std::chrono_literals;

// stations on stations/5 mount points, ten projects, a status row each.
std::string SeedStations(int stations) {
  // Rows go into one multi-row INSERT per table; the first row opens the list and later ones bring
  // their own comma, so a table with no rows would leave an INSERT without values. That makes 5
  // the smallest usable station count.
  std::string sql = "INSERT INTO sys_projects (fid, fname) VALUES ";
  for (int p = 0; p < 10; p++) sql += (p ? ",('p" : "('p") + std::to_string(p) + "','项目" + std::to_string(p) + "')";
  sql += ";\nINSERT INTO mp_info (fname) VALUES ";
  // Stations are mapped to MP s/5 below, so the count should be a multiple of 5. With 10000, MP0
  // to MP1999 exist and dev9999 maps to MP1999; with 12, dev10 would name MP2, which is not
  // inserted.
  for (int m = 0; m < stations / 5; m++) sql += (m ? ",('MP" : "('MP") + std::to_string(m) + "')";
  sql += ";\nINSERT INTO gnss_device (ftid, fcode, fmap, fproject, ftype, fbelong) VALUES ";
  for (int s = 0; s < stations; s++) {
    const std::string n = std::to_string(s);
    sql += (s ? ",('" : "('") + std::string("dev") + n + "','C" + n + "','MP" + std::to_string(s / 5) + "','p" +
           std::to_string(s % 10) + "','" + (s % 7 == 0 ? "JO" : "GN") + "','区')";
  }
  sql += ";\nINSERT INTO gnss_status (fid, fver) VALUES ";
  for (int s = 0; s < stations; s++) sql += (s ? ",('dev" : "('dev") + std::to_string(s) + "','v1')";
  sql += ";\nINSERT INTO gnss_stream_server (ftid) VALUES ";
  for (int c = 0; c < 100; c++) sql += (c ? ",('c" : "('c") + std::to_string(c) + "')";
  sql += ";\n";
  return sql;
}

// Exactly one subscriber per topic is asked for, so a topic left over twice after a reconnect
// fails just like a missing one.
bool AllSubscribed(testsupport::WsRelay& relay) {
  for (auto t : tollgate::kCollectorTopics) {
    if (relay.Subscribers(std::string(t)) != 1) return false;
  }
  return true;
}

TEST(CollectorEndToEnd, ConnectsSubscribesRecordsAndLoadsWithLogsDown) {
  AppHarness app;
  AppOptions opts;
  opts.dbName = "collector_e2e";
  opts.seedMainSql = SeedStations(10000) +
                     "INSERT INTO sys_users (fid, fname, fpassword, fmplist, fproject) VALUES "
                     "('alice', 'Alice', '0cc175b9c0f1b6a831c399e269772661', '*', 'p1');\n";
  opts.extraConfig = "\"token-signing-key\":\"abcdefghijkl\"";
  opts.logsConn = "tollgate:x@tcp(127.0.0.1:" + std::to_string(testsupport::FreePort()) + ")/nowhere";
  // Taken before Start, so the figure covers the whole start-up up to the first answer. It is
  // printed and recorded, with no limit asserted.
  const auto t0 = std::chrono::steady_clock::now();
  const utils::Error started = app.Start(opts);
  ASSERT_FALSE(started) << started.Text();
  auto hello = app.Get("/hello");
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  ASSERT_TRUE(hello) << app.Log();
  EXPECT_EQ(hello->status, 200);
  std::printf("start-up with 10000 stations until /hello answers: %lld ms\n", static_cast<long long>(ms.count()));
  RecordProperty("hello_ms", static_cast<int>(ms.count()));

  auto& relay = app.Relay();
  // Eight collector clients and the publishing client.
  ASSERT_TRUE(Eventually([&] { return relay.OpenCount() == 9 && AllSubscribed(relay); }, 20s)) << app.Log();
  // Nobody has reconnected so far. This fixes the base for the total after the drop: 9 + 9 = 18.
  EXPECT_EQ(relay.Accepted(), 9);
  relay.DropAll();
  // The accepted total is what proves the reconnect, because nine open connections and full
  // subscriptions also describe the state before the drop.
  ASSERT_TRUE(Eventually([&] { return relay.Accepted() == 18 && relay.OpenCount() == 9 && AllSubscribed(relay); },
                         30s))
      << app.Log();

  // The route read below is called with the token from this login; the pass sent equals the
  // fpassword seeded for alice.
  auto login = app.Request("POST", "/api/web/sys/login",
                           R"({"userid":"alice","pass":"0cc175b9c0f1b6a831c399e269772661"})");
  ASSERT_TRUE(login);
  auto [lv, lerr] = wrapper::NewSVFromBuf(login->body);
  ASSERT_FALSE(lerr) << login->body;
  const std::string token = lv->StringByName("token", "");
  ASSERT_FALSE(token.empty()) << login->body;

  // Published only once all topics are subscribed again, so the frame has a receiver.
  relay.Publish(R"({"__topic":"/cmd/imei/status","uuid":"e2e-1"})");
  std::string body;
  ASSERT_TRUE(Eventually(
      [&] {
        auto r = app.Get("/gnss/dbsql?token=" + token);
        // A failed request counts as an empty body, so the poll tries again.
        body = r ? r->body : "";
        return body.find("e2e-1") != std::string::npos;
      },
      10s))
      << body;
  auto [v, err] = wrapper::NewSVFromBuf(body);
  ASSERT_FALSE(err) << body;
  EXPECT_EQ(v->StringByName("topic", "?"), "/cmd/imei/status");
  // The topic is reported apart, and the recorded text no longer holds "__topic".
  EXPECT_EQ(v->StringByName("msg", "?"), "{\r\n  \"uuid\":\"e2e-1\"\r\n}");
  EXPECT_EQ(v->StringByName("time", "").size(), 19u);

  // Only ReloadMpsession and the start-up's monthly tables read "logs" at
  // start-up: two "DB" lines, no other loader fails. A scheduled job that
  // comes due while a slow (sanitizer) build starts adds lines of the same
  // form.
  auto dbLines = [&] {
    int n = 0;
    // rfind from position 0 matches a prefix only, and the bool adds 0 or 1.
    for (const auto& line : app.LogLines()) n += line.rfind("DB|", 0) == 0;
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return dbLines() >= 2; }, 10s)) << app.Log();
  int db = 0;
  // The log is read afresh and may have grown since the wait, hence a lower bound instead of an
  // exact count.
  for (const auto& line : app.LogLines()) {
    if (line.rfind("DB|", 0) == 0) {
      db++;
      EXPECT_EQ(line.rfind("DB|EROR|重载数据库配置时出现了异常：", 0), 0u) << line;
    }
    EXPECT_EQ(line.find("执行异常"), std::string::npos) << line;
  }
  EXPECT_GE(db, 2) << app.Log();
}

}  // namespace
