// The program's stop end to end: SIGTERM while texts wait in both SQL-text
// queues (their tables locked by the test), a request is in hand and a file
// log writer caches records; a second signal; the drain bound; a stop while
// the database is away with texts or callbacks queued (back in time, or
// not), or with a callback cut while it runs; and the start-up check of the
// settings.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "app_harness.h"
#include "cut_proxy.h"
#include "datasource.h"
#include "db_facts.h"
#include "dbrows.h"
#include "eventually.h"
#include "graceful_stop.h"
#include "http_peer.h"
#include "log_capture.h"
#include "process.h"
#include "schema.h"
#include "schema_fixture.h"
#include "table_names.h"
#include "temp_dir.h"

using testsupport::AppHarness;
using testsupport::AppOptions;
using testsupport::Eventually;

namespace {

using namespace std::chrono_literals;

std::string One(const dbutils::DBConnPtr& c, const std::string& sql) {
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
const std::string kLogXml =
    "<logging>\n"
    "  <filter enabled=\"true\"><tag>stdout</tag><type>console</type><level>FINEST</level>\n"
    "    <property name=\"format\">%P|%L|%M</property></filter>\n"
    "  <filter enabled=\"true\"><tag>file</tag><type>file</type><level>FINEST</level>\n"
    "    <property name=\"filename\">log/stop-%E.log</property>\n"
    "    <property name=\"format\">%P|%L|%M</property>\n"
    "    <property name=\"cachesize\">64K</property></filter>\n"
    "</logging>\n";

std::string Report(int temperature) {
  return R"({"__topic":"/vey-gnss/status","uuid":"stop1","lastTemperature":)" + std::to_string(temperature) +
         R"(,"lastInputvoltage":"12.1","lastBatteryvoltage":"12.4","mem-free":100,"mem-all":400,)"
         R"("monitor-driver-all":100,"monitor-driver-free":50,"gnss-satn":12,"raw-write-delay":0.2,)"
         R"("t":1700000000,"lng":120.5,"lat":30.25,"h":12})";
}

// A program with one station whose history and state tables the test can
// lock, and the log files above.
AppOptions StationOptions(const std::string& db, const std::string& extra) {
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
int Remain(AppHarness& app, const std::string& queue) {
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
    auto [res, err] = conn->Exec("LOCK TABLES " + table + " WRITE");
    EXPECT_FALSE(err) << err.Text();
  }
  void Unlock() { (void)conn->Exec("UNLOCK TABLES"); }
};

// Statements of db waiting for a table lock.
int LockWaits(const dbutils::DBConnPtr& c, const std::string& db) {
  const std::string n = One(c, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB='" + db +
                                   "' AND STATE LIKE '%metadata lock%'");
  return n.empty() ? -1 : std::stoi(n);
}

// With the state and history tables locked: a report whose passes block on
// the locks in both databases, then reports until texts wait in both queues
// behind them, then ten more; the number published.
int QueueReportsBehindLocks(AppHarness& app) {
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

std::vector<std::string> FileLogLines(const std::string& dir) {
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

bool AnyFatalDump(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/log", ec)) {
    if (e.path().filename().string().find("fatal-dump") != std::string::npos) return true;
  }
  return false;
}

TEST(GracefulStop, SigtermWritesEveryQueuedRowAnswersTheRequestInHandAndFlushesTheLog) {
  AppHarness app;
  const auto started = app.Start(StationOptions("stop_e2e", ""));
  ASSERT_FALSE(started) << started.Text() << app.Log();
  auto main = app.Dbs()->OpenMain();
  auto logs = app.Dbs()->OpenLogs();
  const std::string table = tollgate::DevicemsgHash("stop1");
  QueuedBehindLocks queued(app);
  const int n = queued.reports;
  ASSERT_FALSE(HasFailure());
  const int before = LockWaits(main, app.Dbs()->MainDb());
  TableLock users(app.Dbs()->OpenMain(), "sys_users");

  // A login blocked on sys_users is in hand when the signal comes.
  auto peer = testsupport::HttpPeer::Connect(app.Port());
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Send(testsupport::RequestText("POST", "/api/web/sys/login", R"({"userid":"nobody","pass":"x"})")));
  ASSERT_TRUE(Eventually([&] { return LockWaits(main, app.Dbs()->MainDb()) > before; })) << before;

  kill(app.Pid(), SIGTERM);
  ASSERT_TRUE(app.WaitLog("stop: SIGTERM received")) << app.Log();
  // No new connection is taken while the old one waits.
  EXPECT_TRUE(Eventually([&] { return testsupport::HttpPeer::Connect(app.Port()) == nullptr; }));
  EXPECT_TRUE(app.Running());
  users.Unlock();
  auto reply = peer->Read(20s);
  ASSERT_TRUE(reply) << app.Log();
  EXPECT_NE(reply->body.find("\"code\":-1"), std::string::npos) << reply->body;
  queued.state.Unlock();
  queued.history.Unlock();

  ASSERT_EQ(app.WaitExit(60s), std::optional<int>(0)) << app.Log();
  EXPECT_EQ(One(logs, "SELECT COUNT(*) FROM gnss_real_status WHERE fid='stop1'"), std::to_string(n));
  EXPECT_EQ(One(logs, "SELECT COUNT(*) FROM " + table), std::to_string(n));
  EXPECT_EQ(One(main, "SELECT ftemp FROM gnss_status WHERE fid='stop1'"), std::to_string(n));
  EXPECT_TRUE(app.WaitLog("stop: queues drained; the stop took ")) << app.Log();
  EXPECT_TRUE(app.WaitLog("http server stopped: 127.0.0.1:")) << app.Log();
  // Every record the console got is in the cached files too (the console
  // also shows what the program prints itself).
  std::vector<std::string> console;
  for (const auto& l : app.LogLines()) {
    if (std::regex_search(l, std::regex("^[^|]*\\|[A-Z]{4}\\|"))) console.push_back(l);
  }
  auto files = FileLogLines(app.Dir());
  std::sort(console.begin(), console.end());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, console);
  EXPECT_FALSE(AnyFatalDump(app.Dir()));
}

// Killed by the second signal, SIGQUIT too without a core file, with core
// files allowed.
TEST(GracefulStop, SecondSignalEndsASlowDrainAtOnce) {
  const struct {
    int sig;
    const char* name;
  } seconds[] = {{SIGINT, "SIGINT"}, {SIGQUIT, "SIGQUIT"}};
  for (const auto& second : seconds) {
    SCOPED_TRACE(second.name);
    AppHarness app;
    auto opts = StationOptions("stop_e2e2", ",\"stop-drain-seconds\":120");
    opts.coreDumps = true;
    const auto started = app.Start(opts);
    ASSERT_FALSE(started) << started.Text() << app.Log();
    QueuedBehindLocks queued(app);
    ASSERT_FALSE(HasFailure());
    kill(app.Pid(), SIGTERM);
    ASSERT_TRUE(app.WaitLog("stop: SIGTERM received")) << app.Log();
    EXPECT_FALSE(Eventually([&] { return !app.Running(); }, 1s));  // draining, held by the locks
    kill(app.Pid(), second.sig);
    EXPECT_TRUE(Eventually([&] { return !app.Running(); }, 3s));
    EXPECT_NE(app.Log().find(std::string("stop: second ") + second.name + ", ending at once"), std::string::npos)
        << app.Log();
    EXPECT_TRUE(WIFSIGNALED(app.EndStatus()));
    EXPECT_EQ(WTERMSIG(app.EndStatus()), second.sig);
    EXPECT_FALSE(WCOREDUMP(app.EndStatus()));
    for (const auto& e : std::filesystem::directory_iterator(app.Dir())) {
      EXPECT_FALSE(e.path().filename().string().starts_with("core")) << e.path();
    }
  }
}

TEST(GracefulStop, WhatTheDrainBoundLeavesIsLoggedWithItsCount) {
  AppHarness app;
  const auto started = app.Start(StationOptions("stop_e2e3", ",\"stop-drain-seconds\":1"));
  ASSERT_FALSE(started) << started.Text() << app.Log();
  QueuedBehindLocks queued(app);
  ASSERT_FALSE(HasFailure());
  kill(app.Pid(), SIGTERM);
  EXPECT_EQ(app.WaitExit(30s), std::optional<int>(tollgate::kExitStopLeftWork)) << app.Log();
  const std::string log = app.Log();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m,
                                std::regex("app\\|WARN\\|stop: not written after [0-9]+ms, the drain bound of 1s "
                                           "\\(\"stop-drain-seconds\"\\) ran out: ([0-9]+) SQL statements of \"main\", "
                                           "([0-9]+) of \"logs\"")))
      << log;
  EXPECT_GT(std::stoi(m[1]), 0) << log;
  EXPECT_GT(std::stoi(m[2]), 0);
}

// A stop during the start-up ends it at its next step with status 0: the
// handler is installed before the configuration is read, what started is
// stopped as at any stop, and what did not start never does.
TEST(GracefulStop, SigtermDuringTheStartUpEndsItWithStatusZero) {
  const struct {
    const char* after;  // a log line of the start-up
    std::chrono::milliseconds delay;
  } moments[] = {
      {"appname:", 0ms},             // before the configuration is read
      {"加载数据源:2,", 0ms},         // before the signal waiter starts
      {"ws-url:", 0ms},              // the services starting
      {"ws-url:", 50ms},             // the registries loading
      {"ws-url:", 200ms},
  };
  for (const auto& m : moments) {
    SCOPED_TRACE(std::string(m.after) + " +" + std::to_string(m.delay.count()) + "ms");
    AppHarness app;
    AppOptions opts = StationOptions("stop_startup", "");
    opts.waitServing = false;
    const auto started = app.Start(opts);
    ASSERT_FALSE(started) << started.Text();
    ASSERT_TRUE(app.WaitLog(m.after, 60s)) << app.Log();
    // A moment of the start-up, not a wait for the program.
    std::this_thread::sleep_for(m.delay);
    kill(app.Pid(), SIGTERM);
    EXPECT_EQ(app.WaitExit(60s), std::optional<int>(0)) << app.Log();
    EXPECT_NE(app.Log().find("stop: SIGTERM received"), std::string::npos) << app.Log();
    EXPECT_FALSE(AnyFatalDump(app.Dir()));
  }
}

// True once the process catches sig (its handler is in place), within limit.
bool WaitCaught(pid_t pid, int sig, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream f(path);
    for (std::string line; std::getline(f, line);) {
      if (!line.starts_with("SigCgt:")) continue;
      if ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1) return true;
    }
  }
  return false;
}

// The stop signals are taken before anything of the program runs (its
// libraries' static set-up included): a stop signal at any moment of the
// start-up, the first ones too, ends it after its stop line with status 0.
// Right at the exec only a launcher that holds them blocked keeps them for
// that moment.
TEST(GracefulStop, StopSignalsFromTheFirstMomentEndTheStartUpWithStatusZero) {
  const struct {
    int sig;
    const char* name;
  } signals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}, {SIGQUIT, "SIGQUIT"}};
  enum class At { kExec, kCaught, kLogLine };
  const struct {
    At at;
    std::chrono::microseconds after;
  } moments[] = {
      {At::kExec, 0us},      // held blocked across the exec
      {At::kExec, 300us},    // the libraries loading
      {At::kCaught, 0us},    // the handler in place: the static set-up next
      {At::kCaught, 1ms},
      {At::kCaught, 5ms},
      {At::kLogLine, 0us},   // "appname:", before the configuration is read
  };
  for (const auto& s : signals) {
    for (const auto& m : moments) {
      SCOPED_TRACE(std::string(s.name) + " at moment " + std::to_string(static_cast<int>(m.at)) + " +" +
                   std::to_string(m.after.count()) + "us");
      AppHarness app;
      AppOptions opts;
      opts.waitServing = false;
      opts.blockStopSignals = m.at == At::kExec;
      ASSERT_FALSE(app.Start(opts));
      if (m.at == At::kCaught) {
        ASSERT_TRUE(WaitCaught(app.Pid(), s.sig)) << app.Log();
      }
      if (m.at == At::kLogLine) {
        ASSERT_TRUE(app.WaitLog("appname:", 60s)) << app.Log();
      }
      // A moment of the start-up, not a wait for the program.
      std::this_thread::sleep_for(m.after);
      kill(app.Pid(), s.sig);
      EXPECT_EQ(app.WaitExit(60s), std::optional<int>(0)) << app.Log();
      EXPECT_NE(app.Log().find(std::string("stop: ") + s.name + " received"), std::string::npos) << app.Log();
    }
  }
}

// What the program does with each signal number from 1 to the kernel's last.
enum class OnSig {
  kStop,
  kLogged,       // ignored, the first of its kind logged
  kSilent,       // ignored without a line
  kNotEnding,    // its default action does not end the process
  kJobControl,   // its default action stops the process until SIGCONT
  kCrash,        // the fatal dump, or the default action (not sent)
  kUncatchable,  // SIGKILL, SIGSTOP (not sent)
};
struct SigCase {
  int sig;
  std::string name;
  OnSig on;
};
std::vector<SigCase> EverySignal() {
  std::vector<SigCase> all = {
      {SIGHUP, "SIGHUP", OnSig::kStop},         {SIGINT, "SIGINT", OnSig::kStop},
      {SIGQUIT, "SIGQUIT", OnSig::kStop},       {SIGILL, "SIGILL", OnSig::kCrash},
      {SIGTRAP, "SIGTRAP", OnSig::kCrash},      {SIGABRT, "SIGABRT", OnSig::kCrash},
      {SIGBUS, "SIGBUS", OnSig::kCrash},        {SIGFPE, "SIGFPE", OnSig::kCrash},
      {SIGKILL, "SIGKILL", OnSig::kUncatchable}, {SIGUSR1, "SIGUSR1", OnSig::kLogged},
      {SIGSEGV, "SIGSEGV", OnSig::kCrash},      {SIGUSR2, "SIGUSR2", OnSig::kLogged},
      {SIGPIPE, "SIGPIPE", OnSig::kSilent},     {SIGALRM, "SIGALRM", OnSig::kLogged},
      {SIGTERM, "SIGTERM", OnSig::kStop},       {SIGSTKFLT, "SIGSTKFLT", OnSig::kLogged},
      {SIGCHLD, "SIGCHLD", OnSig::kNotEnding},  {SIGCONT, "SIGCONT", OnSig::kNotEnding},
      {SIGSTOP, "SIGSTOP", OnSig::kUncatchable}, {SIGTSTP, "SIGTSTP", OnSig::kJobControl},
      {SIGTTIN, "SIGTTIN", OnSig::kJobControl}, {SIGTTOU, "SIGTTOU", OnSig::kJobControl},
      {SIGURG, "SIGURG", OnSig::kNotEnding},    {SIGXCPU, "SIGXCPU", OnSig::kLogged},
      {SIGXFSZ, "SIGXFSZ", OnSig::kLogged},     {SIGVTALRM, "SIGVTALRM", OnSig::kLogged},
      {SIGPROF, "SIGPROF", OnSig::kLogged},     {SIGWINCH, "SIGWINCH", OnSig::kNotEnding},
      {SIGIO, "SIGIO", OnSig::kLogged},         {SIGPWR, "SIGPWR", OnSig::kLogged},
      {SIGSYS, "SIGSYS", OnSig::kCrash},
      // The kernel's real-time signals the C library keeps for itself; its
      // own handler takes 33 from the first thread on and passes over one
      // another process sends.
      {32, "signal 32", OnSig::kLogged},        {33, "signal 33", OnSig::kSilent}};
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
    all.push_back({sig, "SIGRTMIN+" + std::to_string(sig - SIGRTMIN), OnSig::kLogged});
  }
  return all;
}

TEST(GracefulStop, TheSignalTableHasEveryNumberToTheKernelsLast) {
  std::vector<int> numbers;
  for (const auto& c : EverySignal()) numbers.push_back(c.sig);
  std::sort(numbers.begin(), numbers.end());
  std::vector<int> expected;
  for (int sig = 1; sig <= 64; ++sig) expected.push_back(sig);
  EXPECT_EQ(numbers, expected);
  EXPECT_EQ(SIGRTMAX, 64);
}

// Signals after a burst of receiver log lines, accepted and still queued
// behind a lock: SIGHUP (a closing terminal or ssh session) and SIGQUIT
// (Ctrl-\) stop like SIGTERM and the burst is written whole; every other
// number whose default action would end the process, but for the crash
// signals, is ignored, logged once, also in the middle of the stop (SIGPIPE
// without a line); the others keep their default action (the job-control
// ones stop the process until SIGCONT). A signal sent again during the
// drain (a hang-up comes more than once) does not end it at once.
TEST(GracefulStop, SignalsAfterABurstLoseNoAcceptedLine) {
  std::vector<SigCase> sent;
  for (const auto& c : EverySignal()) {
    if (c.on != OnSig::kStop && c.on != OnSig::kCrash && c.on != OnSig::kUncatchable) sent.push_back(c);
  }
  const struct {
    const char* name;
    bool sendAll;  // every number of sent, twice, before the stop
    int stop;
    const char* stopName;
    int during;  // sent during the drain
  } cases[] = {
      {"SIGHUP", false, SIGHUP, "SIGHUP", SIGHUP},
      {"SIGQUIT", false, SIGQUIT, "SIGQUIT", SIGUSR1},
      {"every other number, then SIGTERM", true, SIGTERM, "SIGTERM", 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness app;
    AppOptions opts;
    opts.dbName = "stop_sig";
    opts.schema.monthly = tollgate::MonthlyTables::kOfIds;
    opts.schema.deviceIds = {"0a01"};
    ASSERT_FALSE(app.Start(opts)) << app.Log();
    auto logs = app.Dbs()->OpenLogs();
    auto add = [&](const std::string& lines) {
      auto r = app.Request("POST", "/sys/log/add?id=0a01", R"({"list":[)" + lines + "]}",
                           "Content-Type: application/json\r\n");
      return r && r->status == 200;
    };
    // A line that also goes to the side table the test holds: the pass with
    // it waits, and the burst waits in the queue behind it.
    TableLock side(app.Dbs()->OpenLogs(), "gnss_receiver_server_fail_log");
    ASSERT_TRUE(add(R"({"t":1700000000,"lvl":"E","msg":"服务器不可达"})"));
    ASSERT_TRUE(Eventually([&] { return LockWaits(logs, app.Dbs()->LogsDb()) >= 1; }, 20s)) << app.Log();
    const int n = 200;
    std::string burst;
    for (int i = 0; i < n; i++) {
      if (i > 0) burst += ",";
      burst += R"({"t":1700000000,"lvl":"I","src":"s","msg":"line )" + std::to_string(i) + "\"}";
    }
    ASSERT_TRUE(add(burst));
    EXPECT_GT(Remain(app, "logDbQueue"), 0);

    if (c.sendAll) {
      for (int round = 0; round < 2; round++) {
        for (const auto& s : sent) kill(app.Pid(), s.sig);
        kill(app.Pid(), SIGCONT);
      }
      for (const auto& s : sent) {
        if (s.on == OnSig::kLogged) {
          EXPECT_TRUE(app.WaitLog("|WARN|" + s.name + " ignored: ")) << s.name;
        }
      }
      ASSERT_TRUE(app.Running()) << app.Log();
      auto hello = app.Get("/hello");
      EXPECT_TRUE(hello && hello->status == 200);
    }
    kill(app.Pid(), c.stop);
    ASSERT_TRUE(app.WaitLog(std::string("stop: ") + c.stopName + " received")) << app.Log();
    kill(app.Pid(), c.during);
    EXPECT_FALSE(Eventually([&] { return !app.Running(); }, 1s));  // draining, held by the lock
    side.Unlock();
    ASSERT_EQ(app.WaitExit(60s), std::optional<int>(0)) << app.Log();
    EXPECT_EQ(One(logs, "SELECT COUNT(*) FROM " + tollgate::Hash("0a01") + " WHERE fname='0a01'"),
              std::to_string(n + 1));
    EXPECT_EQ(One(logs, "SELECT COUNT(*) FROM gnss_receiver_server_fail_log"), "1");
    EXPECT_TRUE(app.WaitLog("stop: queues drained; the stop took ")) << app.Log();
    const std::string log = app.Log();
    EXPECT_EQ(log.find("stop: second"), std::string::npos) << log;
    for (const auto& s : sent) {
      if (s.on != OnSig::kLogged) {
        EXPECT_EQ(log.find(s.name + " ignored"), std::string::npos) << s.name << "\n" << log;
      }
    }
    // One line for each ignored signal, however often it came.
    const auto lines = app.LogLines();
    for (const auto& s : sent) {
      const bool logged = s.on == OnSig::kLogged && (c.sendAll || s.sig == c.during);
      const std::string line = "app|WARN|" + s.name + " ignored: only SIGTERM, SIGINT, SIGHUP and SIGQUIT stop the "
                               "program; a further " + s.name + " is not logged";
      EXPECT_EQ(std::count(lines.begin(), lines.end(), line), logged ? 1 : 0) << s.name << "\n" << log;
    }
    EXPECT_FALSE(AnyFatalDump(app.Dir()));
  }
}

// With a standard stream closed at the start (`tollgate 2>&-`), the signal
// pipe and the fatal dump file do not take its number: a stop signal still
// stops the program.
TEST(GracefulStop, StopSignalWithStandardStreamsClosedAtTheStart) {
  const std::vector<int> closings[] = {{2}, {0, 2}};
  for (const auto& closed : closings) {
    SCOPED_TRACE(testing::PrintToString(closed));
    AppHarness app;
    AppOptions opts;
    opts.closedFds = closed;
    ASSERT_FALSE(app.Start(opts)) << app.Log();
    auto hello = app.Get("/hello");
    EXPECT_TRUE(hello && hello->status == 200);
    kill(app.Pid(), SIGTERM);
    EXPECT_EQ(app.WaitExit(60s), std::optional<int>(0)) << app.Log();
    EXPECT_NE(app.Log().find("stop: SIGTERM received"), std::string::npos) << app.Log();
  }
}

// At the stop every WebSocket client (eight topic clients and the command
// publisher) sends a close frame before its socket closes.
TEST(GracefulStop, WebSocketClientsSendACloseFrame) {
  AppHarness app;
  AppOptions opts;
  // A client still in its upgrade at the stop closes without a frame: the
  // stop comes once every client answered a ping, so read on its side.
  app.Relay().SetPingOnAccept(true);
  ASSERT_FALSE(app.Start(opts)) << app.Log();
  ASSERT_TRUE(Eventually([&] { return app.Relay().OpenCount() == 9; }, 20s)) << app.Relay().OpenCount();
  ASSERT_TRUE(app.Relay().WaitPongs(9, 60s));
  kill(app.Pid(), SIGTERM);
  ASSERT_EQ(app.WaitExit(30s), std::optional<int>(0)) << app.Log();
  // The relay may read the last frames after the process has gone.
  EXPECT_TRUE(app.Relay().WaitCloseFrames(9, 10s)) << app.Relay().CloseFrames() << app.Log();
  EXPECT_TRUE(Eventually([&] { return app.Relay().OpenCount() == 0; }));
  EXPECT_EQ(app.Relay().CloseFrames(), 9);
}

// SIGTERM under a steady flow of reports (about 4 000/s): every report the
// relay wrote before it read the collector's close frame is written once,
// also those that came after the close was sent, and the stop says so.
TEST(GracefulStop, EveryReportDeliveredBeforeTheCloseReachedTheServiceIsWrittenOnce) {
  AppHarness app;
  const auto started = app.Start(StationOptions("stop_flow", ""));
  ASSERT_FALSE(started) << started.Text() << app.Log();
  auto& relay = app.Relay();
  const std::string topic = "/vey-gnss/status";
  ASSERT_TRUE(Eventually([&] { return relay.Subscribers(topic) == 1; }, 20s)) << app.Log();
  std::atomic<bool> flowing{true};
  std::thread flow([&] {
    for (int n = 1; flowing.load();) {
      std::vector<std::string> batch;
      for (int i = 0; i < 20; i++) batch.push_back(Report(n++));
      relay.PublishBatch(std::move(batch));
      std::this_thread::sleep_for(5ms);  // the flow's pace
    }
  });
  ASSERT_TRUE(Eventually([&] { return relay.Delivered(topic) >= 2000; }, 20s)) << app.Log();
  kill(app.Pid(), SIGTERM);
  const auto status = app.WaitExit(60s);
  flowing.store(false);
  flow.join();
  ASSERT_EQ(status, std::optional<int>(0)) << app.Log();
  EXPECT_TRUE(app.WaitLog("stop: queues drained; the stop took ")) << app.Log();
  // Its connection is gone with the process: the count is final.
  const std::string delivered = std::to_string(relay.Delivered(topic));
  auto logs = app.Dbs()->OpenLogs();
  EXPECT_EQ(One(logs, "SELECT COUNT(*) FROM gnss_real_status WHERE fid='stop1'"), delivered);
  EXPECT_EQ(One(logs, "SELECT COUNT(DISTINCT ftemp) FROM gnss_real_status WHERE fid='stop1'"), delivered);
  EXPECT_EQ(One(logs, "SELECT MAX(ftemp) FROM gnss_real_status WHERE fid='stop1'"), delivered);
  EXPECT_EQ(One(logs, "SELECT COUNT(*) FROM " + tollgate::DevicemsgHash("stop1")), delivered);
}

// Misshaped configuration files of both kinds: warned, no secret in any
// line; numeric settings warned once each with the value used (an object
// by its member names only).
TEST(AppSettings, MisshapedFilesShowNoSecretAndNumbersAreBounded) {
  AppHarness app;
  AppOptions opts;
  opts.http = false;
  opts.extraConfig =
      R"("ws-max-frame-size":1,"stop-drain-seconds":"u:pw-s3cret@tcp(h:1)/m","sqltext-queue-size":2.9,)"
      R"("u:pw-s3cret@tcp(h:1)/m":1,"smsTimeout":{"connstring":"u:pw-s3cret@/m","pw":"s3cret","k":{"x":"s3cret"}})";
  opts.files = {{"datasource.config.json",
                 R"({"datasource": ["u:pw-s3cret@tcp(h:1)/m", {"ID": "main", "connString": "u:pw-s3cret@tcp(h:1)/m"},)"
                 R"({"id": "", "note": "u:pw-s3cret@h/m"}]})"}};
  ASSERT_FALSE(app.Start(opts));
  EXPECT_EQ(app.WaitExit(), std::optional<int>(4)) << app.Log();
  const std::string log = app.Log();
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  std::vector<std::string> warned;
  for (const auto& l : app.LogLines()) {
    if (l.find("|WARN|加载失败") != std::string::npos || l.find("|WARN|setting \"") != std::string::npos) {
      warned.push_back(l);
    }
  }
  EXPECT_EQ(warned, (std::vector<std::string>{
                        R"(|WARN|加载失败"…")",
                        R"(|WARN|加载失败{"ID":…,"connString":…})",
                        R"(|WARN|加载失败{"id":"","note":…})",
                        R"(app|WARN|setting "stop-drain-seconds" is not a whole number (1 to 86400): "u:***@tcp(h:1)/m"; 30 used)",
                        R"(app|WARN|setting "ws-max-frame-size" is below its floor (65536 to 67108864): 1; 65536 used)",
                        R"(app|WARN|setting "smsTimeout" is not a number (0.1 to 600): {"connstring":…,"pw":…,"k":…}; 15 used)",
                        R"(app|WARN|setting "sqltext-queue-size" is not a whole number (1 to 1048576): 2.9; 262144 used)",
                    }))
      << log;
  EXPECT_NE(log.find(R"(unknown setting "u:***@tcp(h:1)/m")"), std::string::npos) << log;
}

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
  static std::string CallbackRows(AppHarness& app) {
    return One(app.Dbs()->OpenMain(), "SELECT COUNT(*) FROM gnss_caster_status WHERE fuuid LIKE 'away%'");
  }

  static inline testsupport::TempDir* dir_ = nullptr;
  static inline std::string sharedFacts_;
  static inline bool down_ = false;
};

TEST_F(GracefulStopDbAway, BackWithinTheBoundEveryRowIsWrittenAndTheExitIsZero) {
  AppHarness app;
  const auto started = app.Start(StationOptions("stop_away1", ""));
  ASSERT_FALSE(started) << started.Text() << app.Log();
  const std::string table = tollgate::DevicemsgHash("stop1");
  const int n = 300;
  ReportsTakenThenServerKilled(app, n);
  ASSERT_FALSE(HasFailure());

  kill(app.Pid(), SIGTERM);
  ASSERT_TRUE(app.WaitLog("stop: SIGTERM received")) << app.Log();
  // The drain waits for the database.
  EXPECT_FALSE(Eventually([&] { return !app.Running(); }, 3s)) << app.Log();
  ASSERT_EQ(Restart(), 0);
  ASSERT_EQ(app.WaitExit(60s), std::optional<int>(0)) << app.Log();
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
    ASSERT_TRUE(std::regex_search(log, m,
                                  std::regex(at + "stop: not written after [0-9]+ms, the drain bound of 2s "
                                                  "\\(\"stop-drain-seconds\"\\) ran out: ([0-9]+) SQL statements of \"main\", "
                                                  "([0-9]+) of \"logs\"")))
        << at << log;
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

  kill(app.Pid(), SIGTERM);
  ASSERT_TRUE(app.WaitLog("stop: SIGTERM received")) << app.Log();
  EXPECT_FALSE(Eventually([&] { return !app.Running(); }, 3s)) << app.Log();
  ASSERT_EQ(Restart(), 0);
  ASSERT_EQ(app.WaitExit(60s), std::optional<int>(0)) << app.Log();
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
  ASSERT_TRUE(std::regex_search(log, m,
                                std::regex("tollgate: stop: not written after [0-9]+ms, the drain bound of 2s "
                                           "\\(\"stop-drain-seconds\"\\) ran out: [0-9]+ SQL statements of \"main\", "
                                           "[0-9]+ of \"logs\", ([0-9]+) callbacks of \"main\", 0 of \"logs\"")))
      << log;
  EXPECT_EQ(std::stoi(m[1]), n) << log;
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

// A callback that is not safe to repeat, cut while it ran, is lost: the
// stop counts it and its exit says so.
TEST(GracefulStopInProcess, ACallbackLostWhenCutIsReportedAndTheExitSaysSo) {
  auto f = testsupport::LoadDbFacts();
  ASSERT_TRUE(f.has_value());
  testsupport::CutProxy proxy(f->port);
  ASSERT_NE(proxy.Port(), 0);
  PrjConf::ConfigDatasourceAll(
      "stopcut", f->user + ":" + f->password + "@tcp(" + f->host + ":" + std::to_string(proxy.Port()) + ")/", "mysql",
      "mysql", "", "");
  testsupport::LogCapture log;
  auto& q = tollgate::mainDbExecQueue();
  q.ConfigWorkNum(1, 2);
  q.StartDBExecQueueService("stopcut");
  // Cut at its COMMIT (it may have landed) and not safe to run twice: lost.
  // It runs once the stop has begun: a loss of the stop itself.
  proxy.Arm(testsupport::CutProxy::Cut::kAfterAnswer, "COMMIT");
  std::atomic<int> ran{0};
  q.PushDBExecQueue([&](dbutils::DBConn& c, PrjDBUtils::Db_exec_rec&) {
    Eventually([&] { return q.db_exec_queue->IsTerminated(); }, std::chrono::seconds(30));
    ran++;
    return c.ExecSql("DO 'cut'").second;
  });
  ASSERT_TRUE(Eventually([&] { return q.Running() == 1; })) << q.String();

  const tollgate::StopLeft left = tollgate::RunGracefulStop(5 * utils::Second);
  EXPECT_EQ(q.CutFailCnt(), 1);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(left.cutCalls, 1);
  EXPECT_EQ(left.mainCalls, 0);
  EXPECT_EQ(tollgate::StopExitStatus(left), tollgate::kExitStopLeftWork);
  EXPECT_NE(log.All().find("callbacks of \"main\", 0 of \"logs\"; 1 callbacks cut by a lost connection and lost"),
            std::string::npos)
      << log.All();
}

TEST(AppSettings, UnknownSettingsWarnOnceEachAndNoListenAddressEndsNonZero) {
  AppHarness app;
  AppOptions opts;
  opts.http = false;
  opts.extraConfig = R"("ws_url":"ws://x/","sqltext-queue-sise":5,"http":{"adrr":"127.0.0.1:1"},"smsTimeout":3)";
  ASSERT_FALSE(app.Start(opts));
  EXPECT_EQ(app.WaitExit(), std::optional<int>(4)) << app.Log();
  std::vector<std::string> warnings;
  for (const auto& l : app.LogLines()) {
    if (l.find("unknown setting") != std::string::npos) warnings.push_back(l);
  }
  const std::string tail = " in the application configuration is ignored; nearest known: ";
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "app|WARN|unknown setting \"ws_url\"" + tail + "\"ws-url\"",
                          "app|WARN|unknown setting \"sqltext-queue-sise\"" + tail + "\"sqltext-queue-size\"",
                          "app|WARN|unknown setting \"http.adrr\"" + tail + "\"http.addr\"",
                      }));
  EXPECT_NE(app.Log().find("app|EROR|no \"http.addr\" in the application configuration: nothing to serve, exiting"),
            std::string::npos)
      << app.Log();
}

}  // namespace
