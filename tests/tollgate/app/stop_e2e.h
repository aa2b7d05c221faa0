// What the end-to-end tests of the program's stop share: a program with one
// station whose tables the test locks, reports queued behind those locks,
// and readings of the queues, the database and the log files.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app_harness.h"
#include "dbrows.h"
#include "eventually.h"
#include "http_peer.h"
#include "schema_fixture.h"
#include "test_writes.h"

namespace stoptest {

using testsupport::AppHarness;
using testsupport::AppOptions;
using testsupport::Eventually;
using namespace std::chrono_literals;

inline std::string One(const dbutils::DBConnPtr& c, const std::string& sql) {
  auto [rows, err] = c->Query(sql);
  if (err || !rows || !rows->Next()) return "";
  const auto v = rows->Value(0);
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* u = std::get_if<uint64_t>(&v)) return std::to_string(*u);
  if (auto* d = std::get_if<double>(&v)) {
    std::ostringstream o;
    o << *d;
    return o.str();
  }
  return "";
}

// Console lines as the harness reads them, and the same records cached in
// files under log/ (one file per record type).
inline const std::string kLogXml =
    "<logging>\n"
    "  <filter enabled=\"true\"><tag>stdout</tag><type>console</type><level>FINEST</level>\n"
    "    <property name=\"format\">%P|%L|%M</property></filter>\n"
    "  <filter enabled=\"true\"><tag>file</tag><type>file</type><level>FINEST</level>\n"
    "    <property name=\"filename\">log/stop-%E.log</property>\n"
    "    <property name=\"format\">%P|%L|%M</property>\n"
    "    <property name=\"cachesize\">64K</property></filter>\n"
    "</logging>\n";

inline std::string Report(int temperature) {
  return R"({"__topic":"/vey-gnss/status","uuid":"stop1","lastTemperature":)" + std::to_string(temperature) +
         R"(,"lastInputvoltage":"12.1","lastBatteryvoltage":"12.4","mem-free":100,"mem-all":400,)"
         R"("monitor-driver-all":100,"monitor-driver-free":50,"gnss-satn":12,"raw-write-delay":0.2,)"
         R"("t":1700000000,"lng":120.5,"lat":30.25,"h":12})";
}

// A program with one station whose history and state tables the test can
// lock, and the log files above.
inline AppOptions StationOptions(const std::string& db, const std::string& extra) {
  AppOptions opts;
  opts.dbName = db;
  opts.seedMainSql =
      "INSERT INTO mp_info (fname) VALUES ('MP1');\n"
      "INSERT INTO gnss_device (ftid, fcode, fmap, fstatus) VALUES ('stop1', 'C1', 'MP1', 1);\n"
      "INSERT INTO gnss_status (fid, fver) VALUES ('stop1', 'v0');\n"
      "INSERT INTO sys_users (fid, fname, fpassword, fmplist, fproject) VALUES "
      "('alice', 'Alice', '0cc175b9c0f1b6a831c399e269772661', '*', 'p1');\n";
  opts.seedLogsSql = testsupport::StationHistorySql("stop1");
  opts.extraConfig = "\"token-signing-key\":\"abcdefghijkl\"" + extra;
  opts.files = {{"log.xml", kLogXml}};
  return opts;
}

// Items waiting in a queue, from "/debug/dbblock" ("<name>:{...,"remain":n,...}").
inline int Remain(AppHarness& app, const std::string& queue) {
  // The first listing symbolises the held slots' stacks: slow work.
  auto peer = testsupport::HttpPeer::Connect(app.Port());
  if (!peer || !peer->Send(testsupport::RequestText("GET", "/debug/dbblock"))) return -1;
  auto r = peer->Read(testsupport::kSlowWorkLimit);
  if (!r) return -1;
  std::smatch m;
  if (!std::regex_search(r->body, m, std::regex(queue + ":\\{[^}]*\"remain\":([0-9]+)"))) return -1;
  return std::stoi(m[1]);
}

// Locks a table from the test's own connection until Unlock.
struct TableLock {
  dbutils::DBConnPtr conn;
  TableLock(dbutils::DBConnPtr c, const std::string& table) : conn(std::move(c)) {
    auto [res, err] = dbtest::W(conn).Exec("LOCK TABLES " + table + " WRITE");
    EXPECT_FALSE(err) << err.Text();
  }
  void Unlock() { (void)dbtest::W(conn).Exec("UNLOCK TABLES"); }
};

// Statements of db waiting for a table lock.
inline int LockWaits(const dbutils::DBConnPtr& c, const std::string& db) {
  const std::string n = One(c, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB='" + db +
                                   "' AND STATE LIKE '%metadata lock%'");
  return n.empty() ? -1 : std::stoi(n);
}

// With the state and history tables locked: a report whose passes block on
// the locks in both databases, then reports until texts wait in both queues
// behind them, then ten more; the number published.
inline int QueueReportsBehindLocks(AppHarness& app) {
  auto& relay = app.Relay();
  EXPECT_TRUE(Eventually([&] { return relay.Subscribers("/vey-gnss/status") == 1; }, 20s)) << app.Log();
  auto probe = app.Dbs()->OpenMain();
  int n = 0;
  relay.Publish(Report(++n));
  EXPECT_TRUE(Eventually(
      [&] { return LockWaits(probe, app.Dbs()->MainDb()) >= 1 && LockWaits(probe, app.Dbs()->LogsDb()) >= 1; }, 20s))
      << app.Log();
  EXPECT_TRUE(Eventually(
      [&] {
        relay.Publish(Report(++n));
        return Remain(app, "mainDbQueue") > 0 && Remain(app, "logDbQueue") > 0;
      },
      20s))
      << app.Log();
  for (int i = 0; i < 10; i++) relay.Publish(Report(++n));
  // Every report was received: the last one is the last message.
  auto login = app.Request("POST", "/api/web/sys/login", R"({"userid":"alice","pass":"0cc175b9c0f1b6a831c399e269772661"})");
  const std::string token = login ? testsupport::Json(login->body).StringByName("token", "") : "";
  EXPECT_TRUE(Eventually([&] {
    auto r = app.Get("/gnss/dbsql?token=" + token);
    return r && testsupport::Json(r->body).StringByName("msg", "").find("\"lastTemperature\":" + std::to_string(n) + ",") !=
                    std::string::npos;
  })) << token;
  return n;
}

// The state and history tables locked, and reports queued behind them.
struct QueuedBehindLocks {
  TableLock state;
  TableLock history;
  int reports;
  explicit QueuedBehindLocks(AppHarness& app)
      : state(app.Dbs()->OpenMain(), "gnss_status WRITE, gnss_device"),
        history(app.Dbs()->OpenLogs(), "gnss_real_status"),
        reports(QueueReportsBehindLocks(app)) {}
};

inline std::vector<std::string> FileLogLines(const std::string& dir) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/log", ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("stop-")) continue;
    std::ifstream f(e.path());
    for (std::string line; std::getline(f, line);) {
      if (line.ends_with('\r')) line.pop_back();
      lines.push_back(line);
    }
  }
  return lines;
}

inline bool AnyFatalDump(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/log", ec)) {
    if (e.path().filename().string().find("fatal-dump") != std::string::npos) return true;
  }
  return false;
}

// The stop's outcome line when the drain bound of drainSecs ran out, up to
// its counts of statements of "main" and "logs" (groups 1 and 2), after
// at ("app\\|WARN\\|" for the log, "tollgate: " for standard error). The
// collector's limit may have run out as well (a loaded machine).
inline std::string NotWrittenPattern(const std::string& at, int drainSecs) {
  const std::string s = std::to_string(drainSecs);
  return at + "stop: not written after [0-9]+ms, (?:the collector's limit of " + s + "s and )?the drain bound of " +
         s + "s \\(\"stop-drain-seconds\"\\) ran out: ([0-9]+) SQL statements of \"main\", ([0-9]+) of \"logs\"";
}

}  // namespace stoptest
