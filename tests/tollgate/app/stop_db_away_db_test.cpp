// The program's stop while the database is away, with texts or callbacks
// queued (back in time, or not), or with a callback cut while it runs.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "graceful_stop.h"
#include "db_facts.h"
#include "queuetask.h"
#include "stop_e2e.h"
#include "table_names.h"
#include "temp_dir.h"

namespace {

using namespace stoptest;

// A stop while the database is away, on a server of the suite's own that
// the tests kill and start again (same datadir and port).
class GracefulStopDbAway : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (const char* f = std::getenv("TAVO_DB_FACTS")) sharedFacts_ = f;
    dir_ = new testsupport::TempDir();
    ASSERT_EQ(Server("start"), 0) << "own server did not start";
    ::setenv("TAVO_DB_FACTS", dir_->File("facts.env").c_str(), 1);
  }
  static void TearDownTestSuite() {
    if (dir_) (void)Server("stop");
    delete dir_;
    dir_ = nullptr;
    ::setenv("TAVO_DB_FACTS", sharedFacts_.c_str(), 1);
  }
  void TearDown() override {
    Thaw();
    if (down_) {
      EXPECT_EQ(Restart(), 0);
    }
  }

  static int Server(const std::string& cmd) {
    const std::string line = "bash " TAVO_MARIADB_SH " " + cmd + " " + dir_->path() + " >>" +
                             dir_->File("server.log") + " 2>&1";
    return std::system(line.c_str());
  }
  static int Kill() {
    down_ = true;
    return Server("kill");
  }
  // The server stopped (SIGSTOP): connections and statements wait on it,
  // as on a frozen host. Thawed by TearDown whatever happens.
  static bool Freeze() {
    std::ifstream in(dir_->File("mariadbd.pid"));
    pid_t pid = 0;
    if (!(in >> pid) || pid <= 0 || kill(pid, SIGSTOP) != 0) return false;
    frozen_ = pid;
    return true;
  }
  static void Thaw() {
    if (frozen_ > 0) (void)kill(frozen_, SIGCONT);
    frozen_ = 0;
  }
  static int Restart() {
    const int rc = Server("restart");
    if (rc == 0) down_ = false;
    return rc;
  }

  // With the state and history tables locked: n reports at once, so that
  // one pass of each queue takes most of them and waits on the locks; then
  // the server is killed under those passes, which put their texts back
  // as one item each.
  static void ReportsTakenThenServerKilled(AppHarness& app, int n) {
    TableLock state(app.Dbs()->OpenMain(), "gnss_status WRITE, gnss_device");
    TableLock history(app.Dbs()->OpenLogs(), "gnss_real_status");
    auto& relay = app.Relay();
    ASSERT_TRUE(Eventually([&] { return relay.Subscribers("/vey-gnss/status") == 1; }, 20s)) << app.Log();
    auto login =
        app.Request("POST", "/api/web/sys/login", R"({"userid":"alice","pass":"0cc175b9c0f1b6a831c399e269772661"})");
    const std::string token = login ? testsupport::Json(login->body).StringByName("token", "") : "";
    for (int i = 1; i <= n; i++) relay.Publish(Report(i));
    ASSERT_TRUE(Eventually([&] {
      auto r = app.Get("/gnss/dbsql?token=" + token);
      return r && testsupport::Json(r->body).StringByName("msg", "").find("\"lastTemperature\":" + std::to_string(n) +
                                                                          ",") != std::string::npos;
    })) << token;
    auto probe = app.Dbs()->OpenMain();
    ASSERT_TRUE(Eventually(
        [&] { return LockWaits(probe, app.Dbs()->MainDb()) >= 1 && LockWaits(probe, app.Dbs()->LogsDb()) >= 1; }, 20s))
        << app.Log();
    ASSERT_EQ(Kill(), 0);
  }

  // The server killed, then n caster status reports, each upserting a row
  // of its own through the "main" callback queue: every callback stays
  // queued.
  static void CallbacksQueuedWhileTheServerIsDown(AppHarness& app, int n) {
    auto& relay = app.Relay();
    ASSERT_TRUE(Eventually([&] { return relay.Subscribers("/vey-gnss/caster/status") == 1; }, 20s)) << app.Log();
    ASSERT_EQ(Kill(), 0);
    for (int i = 1; i <= n; i++) {
      relay.Publish(R"({"__topic":"/vey-gnss/caster/status","uuid":"away)" + std::to_string(i) +
                    R"(","plugid":"p","ntripclt_n":3,"ntripsvr_n":4,"runsecs":99.5})");
    }
    ASSERT_TRUE(Eventually([&] { return Remain(app, "mainDbExecQueue") == n; }, 20s))
        << Remain(app, "mainDbExecQueue") << app.Log();
  }
  // SIGTERM while the server is away: the drain waits for it; then the
  // server comes back and the program ends with status 0.
  static void StopWhileAwayThenBack(AppHarness& app) {
    kill(app.Pid(), SIGTERM);
    ASSERT_TRUE(app.WaitLog("stop: SIGTERM received")) << app.Log();
    EXPECT_TRUE(testsupport::NotWithin([&] { return !app.Running(); }, 3s)) << app.Log();
    ASSERT_EQ(Restart(), 0);
    ASSERT_EQ(app.WaitExit(60s), std::optional<int>(0)) << app.Log();
  }
  static std::string CallbackRows(AppHarness& app) {
    return One(app.Dbs()->OpenMain(), "SELECT COUNT(*) FROM gnss_caster_status WHERE fuuid LIKE 'away%'");
  }

  // Waits for the program stopped during its start-up to end within the
  // stop's bound then (the drain bound, the last try, the cut's settling,
  // and a margin), timed from signalled; then thaws the server. Its exit
  // status (none when still running or killed) and the time taken.
  static std::pair<std::optional<int>, std::chrono::milliseconds> EndOfAStopDuringTheStartUp(
      AppHarness& app, std::chrono::seconds drain, std::chrono::steady_clock::time_point signalled) {
    const auto bound =
        (drain + std::chrono::seconds(utils::kStopLastTryFor) + tollgate::kStopCutSettle + 5s) * testsupport::Slowness();
    const auto status = app.WaitExit(std::chrono::duration_cast<std::chrono::milliseconds>(bound));
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
    Thaw();
    return {status, took};
  }

  // Connections the server's listening socket holds, not yet accepted (a
  // frozen server's kernel still takes connects).
  static int AcceptQueue() {
    const auto facts = testsupport::LoadDbFacts();
    if (!facts) return -1;
    int queued = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream in(table);
      std::string line;
      std::getline(in, line);
      while (std::getline(in, line)) {
        char local[64];
        unsigned st = 0, rx = 0;
        if (std::sscanf(line.c_str(), "%*s %63s %*s %x %*x:%x", local, &st, &rx) != 3 || st != 0x0A) continue;
        const std::string l(local);
        const auto colon = l.rfind(':');
        if (colon != std::string::npos && std::stoi(l.substr(colon + 1), nullptr, 16) == facts->port) queued += rx;
      }
    }
    return queued;
  }

  static inline testsupport::TempDir* dir_ = nullptr;
  static inline std::string sharedFacts_;
  static inline bool down_ = false;
  static inline pid_t frozen_ = 0;
};

TEST_F(GracefulStopDbAway, BackWithinTheBoundEveryRowIsWrittenAndTheExitIsZero) {
  AppHarness app;
  const auto started = app.Start(StationOptions("stop_away1", ""));
  ASSERT_FALSE(started) << started.Text() << app.Log();
  const std::string table = tollgate::DevicemsgHash("stop1");
  const int n = 300;
  ReportsTakenThenServerKilled(app, n);
  ASSERT_FALSE(HasFailure());

  StopWhileAwayThenBack(app);
  ASSERT_FALSE(HasFailure());
  auto main = app.Dbs()->OpenMain();
  auto logs = app.Dbs()->OpenLogs();
  EXPECT_EQ(One(logs, "SELECT COUNT(*) FROM gnss_real_status WHERE fid='stop1'"), std::to_string(n));
  EXPECT_EQ(One(logs, "SELECT COUNT(*) FROM " + table), std::to_string(n));
  EXPECT_EQ(One(main, "SELECT ftemp FROM gnss_status WHERE fid='stop1'"), std::to_string(n));
  EXPECT_NE(app.Log().find("tollgate: stop: queues drained; the stop took "), std::string::npos) << app.Log();
}

TEST_F(GracefulStopDbAway, NotBackTheWarningCountsStatementsAndTheExitSaysSo) {
  AppHarness app;
  const auto started = app.Start(StationOptions("stop_away2", ",\"stop-drain-seconds\":2"));
  ASSERT_FALSE(started) << started.Text() << app.Log();
  const int n = 300;
  ReportsTakenThenServerKilled(app, n);
  ASSERT_FALSE(HasFailure());

  kill(app.Pid(), SIGTERM);
  EXPECT_EQ(app.WaitExit(30s), std::optional<int>(tollgate::kExitStopLeftWork)) << app.Log();
  const std::string log = app.Log();
  // In the log and, for the journal, on standard error.
  for (const std::string at : {"app\\|WARN\\|", "tollgate: "}) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex(NotWrittenPattern(at, 2)))) << at << log;
    // Each report is an upsert and an update of "main" and two inserts of
    // "logs"; most went back as one item per queue.
    EXPECT_GE(std::stoi(m[1]), 2 * n) << log;
    EXPECT_GE(std::stoi(m[2]), 2 * n);
  }
}

TEST_F(GracefulStopDbAway, CallbacksQueuedWhileAwayAreWrittenWhenTheServerIsBackWithinTheBound) {
  AppHarness app;
  const auto started = app.Start(StationOptions("stop_away3", ""));
  ASSERT_FALSE(started) << started.Text() << app.Log();
  const int n = 100;
  CallbacksQueuedWhileTheServerIsDown(app, n);
  ASSERT_FALSE(HasFailure());

  StopWhileAwayThenBack(app);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(CallbackRows(app), std::to_string(n));
  EXPECT_NE(app.Log().find("tollgate: stop: queues drained; the stop took "), std::string::npos) << app.Log();
}

TEST_F(GracefulStopDbAway, CallbacksQueuedWhileAwayAreCountedWhenTheServerIsNotBack) {
  AppHarness app;
  const auto started = app.Start(StationOptions("stop_away4", ",\"stop-drain-seconds\":2"));
  ASSERT_FALSE(started) << started.Text() << app.Log();
  const int n = 100;
  CallbacksQueuedWhileTheServerIsDown(app, n);
  ASSERT_FALSE(HasFailure());

  kill(app.Pid(), SIGTERM);
  EXPECT_EQ(app.WaitExit(30s), std::optional<int>(tollgate::kExitStopLeftWork)) << app.Log();
  const std::string log = app.Log();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      log, m, std::regex(NotWrittenPattern("tollgate: ", 2) + ", ([0-9]+) callbacks of \"main\", 0 of \"logs\"")))
      << log;
  EXPECT_EQ(std::stoi(m[3]), n) << log;
  ASSERT_EQ(Restart(), 0);
  EXPECT_EQ(CallbackRows(app), "0");
}

// The server killed under a callback that waits for a table lock: the
// upsert, safe to repeat, runs again once the server is back within the
// bound, and the exit is 0.
TEST_F(GracefulStopDbAway, ACallbackCutByTheServerGoingRunsAgainWhenItIsBack) {
  AppHarness app;
  const auto started = app.Start(StationOptions("stop_away5", ""));
  ASSERT_FALSE(started) << started.Text() << app.Log();
  auto& relay = app.Relay();
  ASSERT_TRUE(Eventually([&] { return relay.Subscribers("/vey-gnss/caster/status") == 1; }, 20s)) << app.Log();
  {
    TableLock lock(app.Dbs()->OpenMain(), "gnss_caster_status");
    auto probe = app.Dbs()->OpenMain();
    relay.Publish(R"({"__topic":"/vey-gnss/caster/status","uuid":"away1","plugid":"p","ntripclt_n":3,"ntripsvr_n":4,)"
                  R"("runsecs":99.5})");
    ASSERT_TRUE(Eventually([&] { return LockWaits(probe, app.Dbs()->MainDb()) >= 1; }, 20s)) << app.Log();
    ASSERT_EQ(Kill(), 0);
  }
  kill(app.Pid(), SIGTERM);
  ASSERT_TRUE(app.WaitLog("stop: SIGTERM received")) << app.Log();
  ASSERT_EQ(Restart(), 0);
  ASSERT_EQ(app.WaitExit(60s), std::optional<int>(0)) << app.Log();
  EXPECT_EQ(CallbackRows(app), "1") << app.Log();
  EXPECT_NE(app.Log().find("tollgate: stop: queues drained; the stop took "), std::string::npos) << app.Log();
}

// The server frozen with requests in its handlers' database calls and texts
// queued: the stop ends within its bounds (the requests', then the drain
// bound, its last try and the cut's settling), with or without a read
// timeout, and its line gives the time from the signal.
TEST_F(GracefulStopDbAway, FrozenServerTheStopKeepsItsBounds) {
  using Clock = std::chrono::steady_clock;
  for (const std::string conn : {"", "readTimeout=30s"}) {
    SCOPED_TRACE("connection options: " + conn);
    AppHarness app;
    AppOptions opts = StationOptions(conn.empty() ? "stop_away6" : "stop_away7", ",\"stop-drain-seconds\":2");
    opts.mainConnOptions = conn;
    opts.logsConnOptions = conn;
    const auto started = app.Start(opts);
    ASSERT_FALSE(started) << started.Text() << app.Log();
    auto& relay = app.Relay();
    ASSERT_TRUE(Eventually([&] { return relay.Subscribers("/vey-gnss/status") == 1; }, 20s)) << app.Log();
    // A device's settings are read from the database on each request. Idle
    // connections are there: they are checked (pinged) when taken again.
    const std::string lookup = "/vey-robot/conf/get?appuuid=stop1";
    auto looked = app.Get(lookup);
    ASSERT_TRUE(looked && looked->status == 200) << app.Log();

    ASSERT_TRUE(Freeze());
    for (int i = 1; i <= 20; i++) relay.Publish(Report(i));
    std::vector<std::unique_ptr<testsupport::HttpPeer>> inFlight;
    for (int i = 0; i < 8; i++) {
      auto peer = testsupport::HttpPeer::Connect(app.Port());
      ASSERT_TRUE(peer && peer->Send(testsupport::RequestText("GET", lookup)));
      inFlight.push_back(std::move(peer));
    }
    // Held: no answer while the server is frozen.
    if (auto r = inFlight.front()->Read(1s)) ADD_FAILURE() << r->status << " " << r->body;

    const auto signalled = Clock::now();
    kill(app.Pid(), SIGTERM);
    // The stop's own bounds as stated; the harness's head room scaled.
    const auto bound = tollgate::kStopRequestGrace + std::chrono::seconds(utils::kStopLastTryFor) +
                       tollgate::kStopCutSettle + testsupport::Scaled(7s);
    const auto status = app.WaitExit(std::chrono::duration_cast<std::chrono::milliseconds>(bound));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
    Thaw();
    ASSERT_TRUE(status.has_value()) << "still running after " << took.count() << "ms\n" << app.Log();
    const std::string log = app.Log();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex("tollgate: stop: (?:queues drained; the stop took|not written "
                                                     "after) ([0-9]+)ms")))
        << log;
    // From the signal: not only the drain's part of it.
    EXPECT_GE(std::stoll(m[1]), took.count() - 3000 * testsupport::Slowness()) << log;
    EXPECT_LE(std::stoll(m[1]), took.count()) << log;
    if (HasFailure()) break;
  }
}

// The server frozen while a step of the start-up waits on it (held first by
// a table the test locks, so that the freeze finds it in that step): the
// stop keeps the bounds it keeps when serving, timed from the signal; with
// no requests to answer, its drain bound counts from the signal, and the
// step still waiting at that bound has its connection cut.
TEST_F(GracefulStopDbAway, FrozenServerDuringTheStartUpTheStopKeepsItsBounds) {
  using Clock = std::chrono::steady_clock;
  const struct Case {
    const char* step;
    bool logs;          // the table is in "logs" (else "main")
    std::string table;  // read by that step, locked by the test
    const char* conn;
  } cases[] = {
      {"monthly tables (their existence check)", true, tollgate::DevicemsgHash("stop1"), ""},
      {"monthly tables, with a read timeout", true, tollgate::DevicemsgHash("stop1"), "readTimeout=30s"},
      {"first registry load", false, "sys_projects", ""},
      {"a later registry load", false, "gnss_stream_server", ""},
      {"the report subscriptions' load", false, "gnss_sub_management_from", ""},
  };
  int db = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + c.conn);
    AppHarness app;
    AppOptions opts = StationOptions("stop_away_su" + std::to_string(++db), ",\"stop-drain-seconds\":2");
    // Every table of the month stands (the station's history table too).
    opts.schema.monthly = tollgate::MonthlyTables::kCurrentMonth;
    opts.seedLogsSql.clear();
    opts.mainConnOptions = c.conn;
    opts.logsConnOptions = c.conn;
    opts.waitServing = false;
    // The databases first, then the lock, then the program.
    std::optional<TableLock> lock;
    opts.beforeStart = [&](const testsupport::SchemaDbs& dbs) {
      lock.emplace(c.logs ? dbs.OpenLogs() : dbs.OpenMain(), c.table);
    };
    const auto started = app.Start(opts);
    ASSERT_FALSE(started) << started.Text() << app.Log();
    ASSERT_TRUE(lock);
    auto probe = app.Dbs()->OpenMain();
    const std::string dbName = c.logs ? app.Dbs()->LogsDb() : app.Dbs()->MainDb();
    ASSERT_TRUE(Eventually(
        [&] {
          return One(probe, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB='" + dbName +
                                "' AND STATE LIKE '%metadata lock%' AND INFO LIKE '%" + c.table + "%'") == "1";
        },
        20s))
        << app.Log();
    ASSERT_TRUE(Freeze());

    const auto signalled = Clock::now();
    kill(app.Pid(), SIGTERM);
    const auto [status, took] = EndOfAStopDuringTheStartUp(app, 2s, signalled);
    ASSERT_TRUE(status.has_value()) << "still running after " << took.count() << "ms\n" << app.Log();
    const std::string log = app.Log();
    // The address is bound before the start-up ("启动Http服务:" is there);
    // connections are taken only after it, so none was served.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex("tollgate: stop: (?:queues drained; the stop took|not written "
                                                     "after) ([0-9]+)ms")))
        << log;
    EXPECT_LE(std::stoll(m[1]), took.count()) << log;
    lock->Unlock();
    if (HasFailure()) break;
  }
}

// The server frozen before the program starts: its first connect waits on
// the server's greeting (the connection string's own bound, a minute,
// far off). The stop signal comes at once (seen before any connect) or
// while that connect waits; with the smallest drain bound, the stop still
// ends within it, the last try and the cut's settling, timed from the
// signal; a second signal ends the process at once.
TEST_F(GracefulStopDbAway, FrozenServerAtTheStartTheStopKeepsItsBoundsWhateverTheStepAndSignal) {
  using Clock = std::chrono::steady_clock;
  const struct Case {
    const char* what;
    bool inConnect;  // the signal waits for the connect to be under way
    int sig;
    bool twice;  // a second one once the first was taken
  } cases[] = {
      {"at once", false, SIGTERM, false},
      {"during the first connect", true, SIGTERM, false},
      {"during the first connect, SIGINT", true, SIGINT, false},
      {"during the first connect, SIGTERM twice", true, SIGTERM, true},
  };
  int db = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AppHarness app;
    AppOptions opts = StationOptions("stop_away_fs" + std::to_string(++db), ",\"stop-drain-seconds\":1");
    opts.mainConnOptions = "timeout=60s";
    opts.logsConnOptions = "timeout=60s";
    opts.waitServing = false;
    opts.blockStopSignals = true;
    opts.beforeStart = [&](const testsupport::SchemaDbs&) { ASSERT_TRUE(Freeze()); };
    const auto started = app.Start(opts);
    ASSERT_FALSE(started) << started.Text() << app.Log();
    if (c.inConnect) {
      ASSERT_TRUE(Eventually([&] { return AcceptQueue() >= 1; }, 20s)) << app.Log();
    }

    const auto signalled = Clock::now();
    kill(app.Pid(), c.sig);
    const std::string name = c.sig == SIGINT ? "SIGINT" : "SIGTERM";
    if (c.twice) {
      ASSERT_TRUE(app.WaitLog("stop: " + name + " received")) << app.Log();
      kill(app.Pid(), c.sig);
    }
    const auto [status, took] = EndOfAStopDuringTheStartUp(app, 1s, signalled);
    ASSERT_FALSE(app.Running()) << "still running after " << took.count() << "ms\n" << app.Log();
    const std::string log = app.Log();
    // The address is bound before the start-up ("启动Http服务:" is there);
    // connections are taken only after it, so none was served.
    if (c.twice) {
      EXPECT_TRUE(WIFSIGNALED(app.EndStatus()) && WTERMSIG(app.EndStatus()) == c.sig) << log;
      EXPECT_NE(log.find("stop: second " + name + ", ending at once"), std::string::npos) << log;
      continue;
    }
    EXPECT_EQ(status, std::optional<int>(0)) << log;
    EXPECT_NE(log.find("stop: " + name + " received"), std::string::npos) << log;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex("tollgate: stop: queues drained; the stop took ([0-9]+)ms")))
        << log;
    EXPECT_LE(std::stoll(m[1]), took.count()) << log;
  }
}

}  // namespace
