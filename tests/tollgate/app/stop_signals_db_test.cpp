// Signals end to end: a stop signal at any moment of the start-up, from the
// first; every signal number after a burst of accepted lines (the stop
// signals stop and lose nothing, the others are ignored and logged once);
// standard streams closed at the start; a hang-up ignored by the launcher.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "graceful_stop.h"
#include "stop_e2e.h"
#include "table_names.h"

namespace {

using namespace stoptest;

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
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  return Eventually(
      [&] {
        std::ifstream f(path);
        for (std::string line; std::getline(f, line);) {
          if (line.starts_with("SigCgt:")) return ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1) != 0;
        }
        return false;
      },
      limit);
}

// True once every thread of the process is stopped (SIGSTOP taken).
bool WaitStopped(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  return Eventually([&] {
    std::error_code ec;
    int threads = 0;
    for (const auto& t : std::filesystem::directory_iterator(dir, ec)) {
      std::ifstream f(t.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      const size_t close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') return false;
      threads++;
    }
    return !ec && threads > 0;
  });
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
      // All of them land at once when the process goes on, the first round
      // on its main thread alone: each handler's frame must not be stacked
      // on the others' (a sanitizer build runs some handlers on a small
      // alternate stack). The second round goes to the process.
      kill(app.Pid(), SIGSTOP);
      ASSERT_TRUE(WaitStopped(app.Pid()));
      for (const auto& s : sent) syscall(SYS_tgkill, app.Pid(), app.Pid(), s.sig);
      for (const auto& s : sent) kill(app.Pid(), s.sig);
      kill(app.Pid(), SIGCONT);
      for (const auto& s : sent) {
        ASSERT_TRUE(app.Running()) << app.Log();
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
    EXPECT_TRUE(testsupport::NotWithin([&] { return !app.Running(); }, 1s));  // draining, held by the lock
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


// Under nohup SIGHUP is ignored from the start, and stays so: a hang-up
// does not stop the program, SIGTERM still does.
TEST(GracefulStop, SighupIgnoredAtTheStartStaysIgnored) {
  AppHarness app;
  AppOptions opts;
  opts.ignoredSignals = {SIGHUP};
  ASSERT_FALSE(app.Start(opts)) << app.Log();
  kill(app.Pid(), SIGHUP);
  kill(app.Pid(), SIGHUP);
  auto hello = app.Get("/hello");
  EXPECT_TRUE(hello && hello->status == 200);
  EXPECT_TRUE(app.Running());
  kill(app.Pid(), SIGTERM);
  EXPECT_EQ(app.WaitExit(60s), std::optional<int>(0)) << app.Log();
  const std::string log = app.Log();
  EXPECT_NE(log.find("stop: SIGTERM received"), std::string::npos) << log;
  EXPECT_EQ(log.find("SIGHUP"), std::string::npos) << log;
}
}  // namespace
