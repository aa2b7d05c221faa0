#include "graceful_stop.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "collector.h"
#include "fmt.h"
#include "jobs.h"
#include "logger.h"
#include "numeric_setting.h"
#include "panic_guard.h"
#include "prjhttputils.h"
#include "process.h"
#include "service_notify.h"
#include "sql_queues.h"
#include "thread.h"

namespace tollgate {
namespace {

std::atomic<bool> stopRequested{false};
// The handler writes the signal's number here; the waiter reads it.
int signalPipe[2] = {-1, -1};

extern "C" void OnStopSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  (void)!write(signalPipe[1], &b, 1);
  errno = saved;
}

// The next signal from the pipe; 0 when it cannot be read.
int NextSignal() {
  for (;;) {
    unsigned char b = 0;
    const ssize_t n = read(signalPipe[0], &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

const char* SignalName(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGHUP ? "SIGHUP" : "SIGTERM"; }

void WaitStopSignals(utils::Duration drain) {
  int sig = NextSignal();
  if (sig == 0) return;
  // Logged before the start-up can see the stop: it may end and close the
  // logger at its next step.
  utils::GlobalLogger()->InfoTypef("app", "stop: %s received; stopping (requests up to %ds, queues up to %ds)",
                                   SignalName(sig), static_cast<int64_t>(kStopRequestGrace.count()),
                                   drain.Nanoseconds() / 1000000000);
  stopRequested.store(true);
  (void)NotifyServiceManager("STOPPING=1");
  // On a thread of its own: this one waits for a second signal meanwhile.
  utils::StartThread("httpstop", [] { PrjHttpUtils::StopHttpSvrForGood(kStopRequestGrace); });
  // A hang-up comes more than once (from the terminal and from its shell):
  // only SIGTERM or SIGINT is a second signal.
  do {
    sig = NextSignal();
  } while (sig == SIGHUP);
  if (sig == 0) return;
  // Nothing more is waited for, the logger included.
  const std::string line = std::string("stop: second ") + SignalName(sig) + ", ending at once\n";
  (void)!write(STDOUT_FILENO, line.data(), line.size());
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  _exit(128 + sig);  // not reached: the default action ends the process
}

}  // namespace

utils::Duration StopDrainBound(const wrapper::SuperValue& conf) {
  return PrjConf::WholeSetting(conf, {kStopDrainSecondsKey, kDefaultStopDrainSeconds, 1, 1, 24 * 3600}) *
         utils::Second;
}

void InstallStopSignalHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (pipe2(signalPipe, O_CLOEXEC) != 0) {
      std::perror("tollgate: stop signal pipe");
      return;
    }
    // The handler never blocks, however many signals come.
    fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    // SIGINT or SIGHUP ignored from the start stays so (a background job of
    // a shell script, whose Ctrl-C goes to the script: it sends SIGTERM; a
    // program started by nohup).
    for (int sig : {SIGINT, SIGHUP}) {
      struct sigaction old {};
      if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) sigaction(sig, &sa, nullptr);
    }
    // A launcher may hold them blocked across the exec, so that none is
    // lost before this handler: what is pending arrives now.
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
    pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
  });
}

void StartStopSignalWaiter(utils::Duration drain) {
  static std::once_flag once;
  std::call_once(once, [drain] { utils::StartThread("stopsignals", [drain] { WaitStopSignals(drain); }); });
}

bool StopRequested() { return stopRequested.load(); }

int StopExitStatus(const StopLeft& left) { return left.AllWritten() ? 0 : kExitStopLeftWork; }

StopLeft RunGracefulStop(utils::Duration drain) {
  auto log = utils::GlobalLogger();
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + drain.ToChrono();
  auto until = [&](std::chrono::steady_clock::time_point t) {
    return utils::Duration(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(t - std::chrono::steady_clock::now()).count()));
  };
  auto& mainCalls = *mainDbExecQueue().db_exec_queue;
  auto& logsCalls = *logsDbExecQueue().db_exec_queue;
  auto& mainExec = mainDbExecQueue();
  auto& logsExec = logsDbExecQueue();
  // Reports still coming in land in the queues before they close.
  const utils::Duration collectorLimit = std::min(drain, utils::Duration(kStopCollectorGrace));
  if (!StopWsCollectorService(collectorLimit)) {
    log->WarnTypef("app", "stop: the collector did not end within %ds", collectorLimit.Nanoseconds() / 1000000000);
  }
  StopProcessCrons();
  // Job runs already started go on: what they push lands in the queues
  // before they close.
  StopLeft left;
  left.jobRuns = WaitJobRuns(until(deadline));

  // Callbacks first: what they were given may push texts. A database away
  // at the bound gets one last try, each queue's waited for until
  // kStopLastTryFor past it.
  left.inTime = mainCalls.StopUntil(deadline) && left.inTime;
  left.inTime = logsCalls.StopUntil(deadline) && left.inTime;
  left.inTime = mainDbQueue().StopUntil(deadline) && left.inTime;
  left.inTime = logDbQueue().StopUntil(deadline) && left.inTime;
  // Pushes that came after their queue closed (a job run at the bound).
  left.refused = mainCalls.StoppedRefusals() + logsCalls.StoppedRefusals() + mainDbQueue().StoppedRefusals() +
                 logDbQueue().StoppedRefusals();
  left.mainCalls = mainExec.Waiting();
  left.logsCalls = logsExec.Waiting();
  left.cutCalls = mainExec.CutFailCnt() + logsExec.CutFailCnt();
  left.mainTexts = QueuedSqlTexts(mainDbQueue());
  left.logsTexts = QueuedSqlTexts(logDbQueue());

  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::string outcome;
  if (left.AllWritten()) {
    outcome = utils::Sprintf("stop: queues drained; the stop took %dms", static_cast<int64_t>(took.count()));
    log->InfoTypef("app", "%s", outcome);
  } else {
    outcome = utils::Sprintf(
        "stop: not written within %ds: %d SQL statements of \"main\", %d of \"logs\", %d callbacks of "
        "\"main\", %d of \"logs\"%s%s%s%s",
        drain.Nanoseconds() / 1000000000, left.mainTexts, left.logsTexts, left.mainCalls, left.logsCalls,
        left.cutCalls > 0 ? utils::Sprintf("; %d callbacks cut by a lost connection and lost", left.cutCalls)
                          : std::string(),
        left.refused > 0 ? utils::Sprintf("; %d pushes refused after their queue closed", left.refused) : std::string(),
        left.jobRuns > 0 ? utils::Sprintf("; %d job runs still running (what they write later is lost)", left.jobRuns)
                         : std::string(),
        left.inTime ? "" : "; passes still running at the bound are lost if not committed");
    log->WarnTypef("app", "%s", outcome);
  }
  // The outcome in the service's journal too, whatever the log's settings.
  (void)utils::WriteProcessStderr("tollgate: " + outcome + "\n");
  return left;
}

}  // namespace tollgate
