// The seven further topics through the program: the relay publishes one
// message on each, the rows land in MariaDB and "/gnss/dbsql" shows the
// last message.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app_harness.h"
#include "dbrows.h"
#include "eventually.h"
#include "schema.h"
#include "table_names.h"
#include "collector.h"

using testsupport::AppHarness;
using testsupport::AppOptions;
using testsupport::Eventually;

namespace {

using namespace std::chrono_literals;

// Turns a column value into the text that the expectations compare. Floating values go through %g,
// so 0.5 and 99.5 print without trailing zeros, and NULL prints as <null> to keep it apart from an
// empty string.
std::string Text(const dbutils::DbValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return "<null>";
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* u = std::get_if<uint64_t>(&v)) return std::to_string(*u);
  if (auto* d = std::get_if<double>(&v)) return utils::Sprintf("%g", *d);
  if (auto* f = std::get_if<float>(&v)) return utils::Sprintf("%g", double(*f));
  return "<other>";
}

// Joins the columns of a single row with " | ". A failed query, no row and more than one row all
// give an empty string, so a match also proves that the row is unique.
std::string One(const dbutils::DBConnPtr& c, const std::string& sql) {
  auto [rows, err] = c->Query(sql);
  if (err || !rows || !rows->Next()) return "";
  std::string line;
  for (size_t i = 0; i < rows->Columns().size(); ++i) line += (i ? " | " : "") + Text(rows->Value(i));
  return rows->Next() ? "" : line;
}

// Fills a monthly table script with the table name for this id. The marker is 11 characters long
// and the loop runs until none is left, so the name itself must not contain it. The final newline
// separates scripts that are joined into one seed.
std::string Monthly(tollgate::MonthlyFamily family, const std::string& id) {
  std::string sql(tollgate::MonthlyScript(family));
  const std::string table = tollgate::MonthlyTableOf(family, id);
  for (size_t at; (at = sql.find("$rep_table$")) != std::string::npos;) sql.replace(at, 11, table);
  return sql + "\n";
}

// Holds once the relay counts exactly one subscriber on every collector topic. The test waits for
// this before it publishes anything.
bool AllSubscribed(testsupport::WsRelay& relay) {
  for (auto t : tollgate::kCollectorTopics) {
    if (relay.Subscribers(std::string(t)) != 1) return false;
  }
  return true;
}

TEST(TopicsEndToEnd, EachTopicLandsInItsTables) {
  AppHarness app;
  AppOptions opts;
  opts.dbName = "topics_e2e";
  // The station t0e1 is known beforehand, and alice is the account that logs in at the end; the
  // login sends the same text as her fpassword column holds.
  opts.seedMainSql =
      "INSERT INTO gnss_device (ftid, fcode, fstatus) VALUES ('t0e1', 'C1', 1);\n"
      "INSERT INTO sys_users (fid, fname, fpassword, fmplist, fproject) VALUES "
      "('alice', 'Alice', '0cc175b9c0f1b6a831c399e269772661', '*', 'p1');\n";
  // The monthly tables that the messages write to are created here, three for the mount point TMP1
  // and one for the station's speed history.
  opts.seedLogsSql = Monthly(tollgate::MonthlyFamily::kDelay, "TMP1") +
                     Monthly(tollgate::MonthlyFamily::kMpSessions, "TMP1") +
                     Monthly(tollgate::MonthlyFamily::kMpOffline, "TMP1") +
                     Monthly(tollgate::MonthlyFamily::kSpeedHistory, "t0e1");
  opts.extraConfig = "\"token-signing-key\":\"abcdefghijkl\"";
  ASSERT_FALSE(app.Start(opts)) << app.Log();
  auto& relay = app.Relay();
  ASSERT_TRUE(Eventually([&] { return AllSubscribed(relay); }, 20s)) << app.Log();
  auto m = app.Dbs()->OpenMain();
  auto l = app.Dbs()->OpenLogs();

  // This one message reaches six tables: the current status and the delay in the main database,
  // and in the logs database two session logs plus the monthly delay and session tables. The type
  // arrives as text and is read back as fstatus 3.
  relay.Publish(
      R"({"__topic":"/vey-gnss/ntripsvr/status","mp":"TMP1","plugid":"vey-dc-caster","type":"3",)"
      R"("sessionid":"s1","from":"1.2.3.4","delaysecs":0.5,"speed":100,"sendbytes":10,"recvbytes":20,)"
      R"("timestamp":1700000000})");
  relay.Publish(R"({"__topic":"/cmd/status","plugid":"gnss-data","uuid":"t0e1","recv-speed":12.5})");
  relay.Publish(R"({"__topic":"/vey-gnss/caster/status","uuid":"cst1","plugid":"p","ntripclt_n":3,)"
                R"("ntripsvr_n":4,"runsecs":99.5})");
  // In a raw literal \r\n stays as written, so these are JSON escapes that become line breaks when
  // the message is parsed.
  relay.Publish(R"({"__topic":"/cmd/imei/status","id":"t0e1","grab-text":"AT+GSN\r\n861234567890123\r\nOK",)"
                R"("grab-t":"t1"})");
  relay.Publish(R"({"__topic":"/cmd/ccid/status","id":"t0e1","grab-text":"AT+ICCID\r\n89860012345678901234",)"
                R"("grab-t":"t2"})");
  relay.Publish(R"({"__topic":"/cmd/cops/status","id":"t0e1","grab-text":"AT+COPS?\r\n+COPS: 0,0,\"CHN-CT\"",)"
                R"("grab-t":"t3"})");

  // Rows arrive some time after the publish, so the query is repeated for up to 10 seconds. On a
  // timeout it runs once more for the message, which may then show a newer value than the last
  // comparison saw.
  const auto has = [&](const dbutils::DBConnPtr& c, const std::string& sql, const std::string& want) {
    return Eventually([&] { return One(c, sql) == want; }, 10s) ? testing::AssertionSuccess()
                                                                 : testing::AssertionFailure()
                                                                       << sql << " gave \"" << One(c, sql)
                                                                       << "\"\n" << app.Log();
  };
  EXPECT_TRUE(has(m, "SELECT fstatus, ffrom, fsendbyte FROM gnss_mp_status WHERE fmpid='TMP1'", "3 | 1.2.3.4 | 10"));
  EXPECT_TRUE(has(m, "SELECT fdelay2 FROM gnss_delay WHERE fid='TMP1'", "0.5"));
  EXPECT_TRUE(has(l, "SELECT fsessionid FROM gnss_mp_sessions_test_log WHERE fmpid='TMP1'", "s1"));
  EXPECT_TRUE(has(l, "SELECT fsessionid FROM gnss_mp_sessions_type_log WHERE fmpid='TMP1'", "s1"));
  // The count must be exactly 1, so a message stored twice would fail here too.
  EXPECT_TRUE(has(l, "SELECT COUNT(*) FROM " + tollgate::MpHash("TMP1", tollgate::kMpDelayBase), "1"));
  EXPECT_TRUE(has(l, "SELECT COUNT(*) FROM " + tollgate::MpHash("TMP1", tollgate::kMpSessionsBase), "1"));
  EXPECT_TRUE(has(m, "SELECT fspeed FROM gnss_speed WHERE fid='t0e1'", "12.5"));
  EXPECT_TRUE(has(l, "SELECT fspeed FROM " + tollgate::DeviceHash("t0e1"), "12.5"));
  EXPECT_TRUE(has(m, "SELECT fntripclt, fntripsvr, fplugid, frunsecs FROM gnss_caster_status WHERE fuuid='cst1'",
                  "3 | 4 | p | 99.5"));
  // The station had no gnss_status row: the modem replies make it.
  EXPECT_TRUE(has(m, "SELECT fimei, fimei_t, fccid, fccid_t, fcops, fcops_t FROM gnss_status WHERE fid='t0e1'",
                  "861234567890123 | t1 | 89860012345678901234 | t2 | CHN-CT | t3"));

  // Last, so "/gnss/dbsql" shows it.
  relay.Publish(R"({"__topic":"/logversion/status","uuid":"t0e1","data":"#VERSION UB4B0,R4.10Build5251;"})");
  // The IMEI is read again with the version, which shows that this write leaves the modem columns
  // of the existing row alone.
  EXPECT_TRUE(has(m, "SELECT flogversion, fimei FROM gnss_status WHERE fid='t0e1'", "R4.10Build5251 | 861234567890123"));

  auto login = app.Request("POST", "/api/web/sys/login",
                           R"({"userid":"alice","pass":"0cc175b9c0f1b6a831c399e269772661"})");
  ASSERT_TRUE(login);
  auto [lv, lerr] = wrapper::NewSVFromBuf(login->body);
  ASSERT_FALSE(lerr) << login->body;
  // A reply without a token gives an empty string here, and the request below then carries an
  // empty token.
  const std::string token = lv->StringByName("token", "");
  auto r = app.Get("/gnss/dbsql?token=" + token);
  ASSERT_TRUE(r);
  auto [v, err] = wrapper::NewSVFromBuf(r->body);
  ASSERT_FALSE(err) << r->body;
  // The default "?" differs from any topic, so a missing member fails the comparison.
  EXPECT_EQ(v->StringByName("topic", "?"), "/logversion/status");
  EXPECT_NE(v->StringByName("msg", "").find("R4.10Build5251"), std::string::npos) << r->body;

  // Once the messages are through, no log line may contain the execution failure text or begin
  // with "sql|". A write that failed without disturbing the rows checked above would show up here.
  for (const auto& line : app.LogLines()) {
    EXPECT_EQ(line.find("执行异常"), std::string::npos) << line;
    EXPECT_NE(line.rfind("sql|", 0), 0u) << line;
  }
}

}  // namespace
