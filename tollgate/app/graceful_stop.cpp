#include "graceful_stop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collector.h"
#include "conncut.h"
#include "datasource.h"
#include "fmt.h"
#include "httpclt.h"
#include "jobs.h"
#include "run_stop.h"
#include "logger.h"
#include "prjhttputils.h"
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
// When the first stop signal came (steady clock, ns since its epoch); 0 before.
std::atomic<int64_t> stopSignalAtNs{0};
// The SQL-text and report refusals the lines had given at the signal; none
// (reports: -1) before it.
std::mutex textRefusalsMu;
std::optional<SqlTextRefusals> textRefusalsAtSignal;  // under textRefusalsMu
std::atomic<int64_t> reportRefusalsLoggedAtSignal{-1};

// Cuts the database connections in use (dbutils::CutInUse) at a time,
// unless Done came first: a call waiting on a frozen server or a long
// statement holds the stop no longer. With forGoodAt, cuts again then, for
// good (no connection made after holds either). Thread rule: Done from any
// thread.
class CutAt {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static std::shared_ptr<CutAt> Start(TimePoint at, const char* why, std::optional<TimePoint> forGoodAt = {}) {
    auto self = std::make_shared<CutAt>();
    utils::StartThread("stopcut", [self, at, why, forGoodAt] {
      if (self->DoneBy(at)) return;
      if (const size_t n = dbutils::CutInUse(); n > 0) {
        utils::GlobalLogger()->WarnTypef("app", "stop: %s: %d database connections in use cut", std::string(why),
                                         static_cast<int64_t>(n));
      }
      if (!forGoodAt || self->DoneBy(*forGoodAt)) return;
      const size_t n = dbutils::CutInUse(true);
      utils::GlobalLogger()->WarnTypef("app", "stop: %s, still after the last try: %d database connections in use "
                                       "cut, and no more made", std::string(why), static_cast<int64_t>(n));
    });
    return self;
  }
  void Done() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }

 private:
  bool DoneBy(TimePoint t) {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, t, [&] { return done_; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // under mu_
};

// Where a stop signal finds the program: in its start-up, or past it (the
// server serving, or about to); and whether RunGracefulStop began.
std::mutex phaseMu;
bool startUpEnded = false;  // under phaseMu
bool stopBegan = false;     // under phaseMu
// Set by a stop signal during the start-up; taken by RunGracefulStop.
std::shared_ptr<CutAt> startUpCut;  // under phaseMu

// The handler writes the signal's number here; the waiter reads it.
int signalPipe[2] = {-1, -1};

// Every signal whose default action ends the process, but for the crash
// signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT: the fatal dump;
// SIGTRAP, SIGSYS: a debugger's or a seccomp filter's) and SIGKILL and
// SIGSTOP, which cannot be taken. The real-time signals are ignored and
// logged too, the two the C library keeps for itself included (see
// TakeLibrarySignal). Only SIGTERM is taken whatever its start-up action; another
// signal ignored when the process started stays ignored.
enum class OnSignal { kStop, kIgnoreLogged, kIgnore };
struct SignalRule {
  int sig;
  const char* name;
  OnSignal action;
};
constexpr SignalRule kSignals[] = {
    {SIGTERM, "SIGTERM", OnSignal::kStop},
    {SIGINT, "SIGINT", OnSignal::kStop},
    {SIGHUP, "SIGHUP", OnSignal::kStop},
    {SIGQUIT, "SIGQUIT", OnSignal::kStop},
    {SIGUSR1, "SIGUSR1", OnSignal::kIgnoreLogged},
    {SIGUSR2, "SIGUSR2", OnSignal::kIgnoreLogged},
    {SIGALRM, "SIGALRM", OnSignal::kIgnoreLogged},
    {SIGPWR, "SIGPWR", OnSignal::kIgnoreLogged},
    {SIGVTALRM, "SIGVTALRM", OnSignal::kIgnoreLogged},
    {SIGPROF, "SIGPROF", OnSignal::kIgnoreLogged},
    {SIGIO, "SIGIO", OnSignal::kIgnoreLogged},
    {SIGXFSZ, "SIGXFSZ", OnSignal::kIgnoreLogged},
    {SIGXCPU, "SIGXCPU", OnSignal::kIgnoreLogged},
    {SIGSTKFLT, "SIGSTKFLT", OnSignal::kIgnoreLogged},
    // A write to a peer or reader that has gone: its error says so
    // (libraries of the program may ignore it as well).
    {SIGPIPE, "SIGPIPE", OnSignal::kIgnore},
};

bool Stops(int sig) {
  for (const auto& r : kSignals) {
    if (r.sig == sig) return r.action == OnSignal::kStop;
  }
  return false;
}

// An ignored signal is passed to the waiter once: a flood of them never
// fills the pipe ahead of a stop signal.
std::atomic<bool> passedOn[NSIG];

extern "C" void SignalArrived(int sig) {
  if (sig <= 0 || sig >= NSIG) return;
  if (!Stops(sig) && passedOn[sig].exchange(true)) return;
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  (void)!write(signalPipe[1], &b, 1);
  errno = saved;
}

// The kernel's real-time signals below SIGRTMIN: the C library's thread
// cancellation (32) and its set-user-id broadcast to every thread (33).
constexpr int kFirstLibrarySignal = 32;
constexpr int kLibrarySignals = 2;
volatile sig_atomic_t libraryPassedOn[kLibrarySignals];

// SignalArrived for those two: set with the kernel's call, out of the
// sanitizers' sight, so nothing here is instrumented; a race between
// threads passes a byte more, which the waiter does not log again.
extern "C" [[gnu::no_sanitize("address", "thread", "undefined")]] void LibrarySignalArrived(int sig) {
  const int i = sig - kFirstLibrarySignal;
  if (i < 0 || i >= kLibrarySignals || libraryPassedOn[i]) return;
  libraryPassedOn[i] = 1;
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  (void)syscall(SYS_write, signalPipe[1], &b, 1);
  errno = saved;
}

// The kernel's form of sigaction (the C library's differs).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};
constexpr unsigned long kKernelSaRestorer = 0x04000000;

int KernelSigactionCall(int sig, const KernelSigaction* act, KernelSigaction* old) {
  return static_cast<int>(syscall(SYS_rt_sigaction, sig, act, old, sizeof(uint64_t)));
}

// The C library refuses 32 and 33 to sigaction, but their default action
// ends the process. It sets its own handler on 33 at the first thread it
// starts and on 32 at the first thread cancellation, replacing this one
// (its handlers pass over signals other processes send); one it has set
// already is left to it, as is one ignored from the start. The return
// from the handler takes the C library's restorer, read from the action
// it set for SIGTERM.
void TakeLibrarySignal(int sig) {
  KernelSigaction old{};
  KernelSigaction model{};
  if (KernelSigactionCall(sig, nullptr, &old) != 0 || old.handler != SIG_DFL) return;
  if (KernelSigactionCall(SIGTERM, nullptr, &model) != 0) return;
  KernelSigaction act{};
  act.handler = LibrarySignalArrived;
  act.flags = SA_RESTART | (model.flags & kKernelSaRestorer);
  act.restorer = model.restorer;
  act.mask = ~uint64_t{0};  // as the others' (see InstallStopSignalHandler)
  (void)KernelSigactionCall(sig, &act, nullptr);
}

std::string SignalName(int sig) {
  for (const auto& r : kSignals) {
    if (r.sig == sig) return r.name;
  }
  return sig >= SIGRTMIN && sig <= SIGRTMAX ? utils::Sprintf("SIGRTMIN+%d", sig - SIGRTMIN)
                                            : utils::Sprintf("signal %d", sig);
}

// The next stop signal from the pipe, the ignored ones before it logged
// (once each); 0 when the pipe cannot be read. Only the waiter calls it.
int NextStopSignal() {
  static bool logged[NSIG];
  for (;;) {
    unsigned char b = 0;
    const ssize_t n = read(signalPipe[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return 0;
    if (Stops(b)) return b;
    if (b >= NSIG || std::exchange(logged[b], true)) continue;
    const std::string name = SignalName(b);
    utils::GlobalLogger()->WarnTypef(
        "app", "%s ignored: only SIGTERM, SIGINT, SIGHUP and SIGQUIT stop the program; a further %s is not logged",
        name, name);
  }
}

void WaitStopSignals(utils::Duration drain) {
  int sig = NextStopSignal();
  if (sig == 0) return;
  // Logged before the start-up can see the stop: it may end and close the
  // logger at its next step.
  utils::GlobalLogger()->InfoTypef("app", "stop: %s received; stopping (requests up to %ds, queues up to %ds)",
                                   SignalName(sig), static_cast<int64_t>(kStopRequestGrace.count()),
                                   drain.Nanoseconds() / 1000000000);
  {
    std::lock_guard lk(textRefusalsMu);
    textRefusalsAtSignal = SqlTextRefusalsLogged();
  }
  reportRefusalsLoggedAtSignal.store(WsCollectorRefusalsLogged());
  const auto signalAt = std::chrono::steady_clock::now();
  stopSignalAtNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(signalAt.time_since_epoch()).count());
  {
    // During the start-up there are no requests to answer: the drain bound
    // runs from the signal, and a step of the start-up still waiting on the
    // database at that bound has its connections cut (for good once the
    // last try's time passed too), so that the start-up ends.
    std::lock_guard lk(phaseMu);
    if (!startUpEnded && !stopBegan) {
      const auto bound = signalAt + drain.ToChrono();
      startUpCut = CutAt::Start(bound, "the start-up still waited on the database at the drain bound",
                                bound + utils::kStopLastTryFor);
    }
  }
  // Set after the phase is taken: a start-up that sees it ends with its
  // cut armed.
  stopRequested.store(true);
  // A download or SMS post trickling from its peer holds neither the
  // requests in hand nor the start-up.
  PrjHttpClt::EndTransfers();
  (void)NotifyServiceManager("STOPPING=1");
  // On a thread of its own: this one waits for a second signal meanwhile.
  // A handler still in a database call at the request bound has it cut.
  auto cut = CutAt::Start(signalAt + kStopRequestGrace, "requests still in a handler at the request bound");
  utils::StartThread("httpstop", [cut] {
    PrjHttpUtils::StopHttpSvrForGood(kStopRequestGrace);
    cut->Done();
  });
  // A hang-up comes more than once (from the terminal and from its shell):
  // only SIGTERM, SIGINT or SIGQUIT is a second signal.
  do {
    sig = NextStopSignal();
  } while (sig == SIGHUP);
  if (sig == 0) return;
  // Nothing more is waited for, the logger included.
  const std::string line = "stop: second " + SignalName(sig) + ", ending at once\n";
  (void)!write(STDOUT_FILENO, line.data(), line.size());
  // Killed by the signal, but not dumped: SIGQUIT's default action writes
  // a core file of a process that did not fail.
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit noCore{0, 0};
  (void)setrlimit(RLIMIT_CORE, &noCore);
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
    // Every other signal waits while a handler runs: a burst that lands at
    // once is taken one frame at a time, not stacked frame on frame. A
    // thread's alternate stack is small (a sanitizer gives each thread one,
    // and the C library runs its handler of 33 there), and a burst stacked
    // on it overflows it: the kernel then ends the process by SIGSEGV.
    sigfillset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    // A launcher may hold signals blocked across the exec, so that none is
    // lost before this handler: what is pending of those taken arrives now.
    sigset_t taken;
    sigemptyset(&taken);
    auto take = [&](int sig, OnSignal action) {
      // SIGINT or SIGQUIT ignored from the start stays so (a background
      // job of a shell script, whose Ctrl-C goes to the script: it sends
      // SIGTERM), as does a SIGHUP ignored by nohup.
      struct sigaction old {};
      if (sig != SIGTERM && (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN)) return;
      sa.sa_handler = action == OnSignal::kIgnore ? SIG_IGN : SignalArrived;
      if (sigaction(sig, &sa, nullptr) == 0) sigaddset(&taken, sig);
    };
    for (const auto& r : kSignals) take(r.sig, r.action);
    for (int sig = kFirstLibrarySignal; sig < kFirstLibrarySignal + kLibrarySignals; ++sig) TakeLibrarySignal(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) take(sig, OnSignal::kIgnoreLogged);
    pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
  });
}

void StartUpEnded() {
  std::lock_guard lk(phaseMu);
  startUpEnded = true;
}

void StartStopSignalWaiter(utils::Duration drain) {
  static std::once_flag once;
  std::call_once(once, [drain] { utils::StartThread("stopsignals", [drain] { WaitStopSignals(drain); }); });
}

bool StopRequested() { return stopRequested.load(); }

int StopExitStatus(const StopLeft& left) { return left.AllWritten() ? 0 : kExitStopLeftWork; }

namespace {

// The refusals the stop wrote out, one part each.
std::string RefusalParts(const StopLeft& left) {
  std::string out;
  auto part = [&out](int64_t n, const char* what) {
    if (n > 0) out += utils::Sprintf("; %d %s since their last line", n, std::string(what));
  };
  part(left.refusedReports, "reports refused by the collector's full lanes");
  part(left.refusedTexts, "SQL texts refused by full queues");
  part(left.refusedTableTexts, "SQL texts refused for their table's waiting texts");
  part(left.droppedTexts, "SQL texts dropped");
  part(left.refusedCalls, "callbacks refused by full queues");
  part(left.skippedDumps, "failure dumps skipped");
  if (left.handlersLeft > 0) {
    out += utils::Sprintf("; %d requests left in their handlers at the HTTP server's end (no reply)", left.handlersLeft);
  }
  return out;
}

// What the refusal lines had given when the stop began.
struct RefusalsLoggedAt {
  SqlTextRefusals texts;
  int64_t reports;
};

RefusalsLoggedAt RefusalsLoggedAtStart() {
  std::optional<SqlTextRefusals> texts;
  {
    std::lock_guard lk(textRefusalsMu);
    texts = textRefusalsAtSignal;
  }
  const int64_t reports = reportRefusalsLoggedAtSignal.load();
  return {texts ? *texts : SqlTextRefusalsLogged(), reports >= 0 ? reports : WsCollectorRefusalsLogged()};
}

// Writes every count a log line holds back, before the stop's line. The
// refused texts and reports are those the lines gave since at (the signal):
// lines held back before the stop, written by a timer or a pass during it,
// or now.
void FlushHeldBackCounts(StopLeft& left, RefusalsLoggedAt at) {
  (void)FlushWsCollectorRefusals();
  left.refusedReports = WsCollectorRefusalsLogged() - at.reports;
  (void)FlushSqlTextRefusals();
  const SqlTextRefusals texts = SqlTextRefusalsLogged() - at.texts;
  left.refusedTexts = texts.queueFull;
  left.refusedTableTexts = texts.table;
  left.droppedTexts = texts.dropped;
  left.refusedCalls = mainDbExecQueue().FlushWarnings() + logsDbExecQueue().FlushWarnings();
  left.skippedDumps = static_cast<int64_t>(utils::FlushSkippedDumps());
  left.handlersLeft = PrjHttpUtils::HandlersLeftAtStop();
}

}  // namespace

std::string StopOutcomeLine(const StopLeft& left) {
  if (left.AllWritten()) {
    return utils::Sprintf("stop: queues drained; the stop took %dms", left.tookMs) + RefusalParts(left);
  }
  std::vector<std::string> ranOut;
  if (left.collectorRanOut) {
    ranOut.push_back(utils::Sprintf("the collector's limit of %ds", left.collectorLimit.Nanoseconds() / 1000000000));
  }
  if (left.drainRanOut) {
    ranOut.push_back(utils::Sprintf("the drain bound of %ds (\"%s\")", left.drain.Nanoseconds() / 1000000000,
                                    kStopDrainSecondsKey));
  }
  std::string line = utils::Sprintf("stop: not written after %dms", left.tookMs);
  if (!ranOut.empty()) {
    line += ", ";
    for (size_t i = 0; i < ranOut.size(); i++) line += (i == 0 ? "" : " and ") + ranOut[i];
    line += " ran out";
  }
  line += utils::Sprintf(": %d SQL statements of \"main\", %d of \"logs\", %d callbacks of \"main\", %d of \"logs\"",
                         left.mainTexts, left.logsTexts, left.mainCalls, left.logsCalls);
  // The further losses, each a part of its own.
  if (left.lostReports > 0) {
    line += utils::Sprintf("; %d reports received and never handled (left in the collector's lanes)",
                           left.lostReports);
  }
  if (left.cutCalls > 0) line += utils::Sprintf("; %d callbacks cut by a lost connection and lost", left.cutCalls);
  if (left.refused > 0) line += utils::Sprintf("; %d pushes refused after their queue closed", left.refused);
  if (left.jobRuns > 0 && left.jobRunsRecorded > 0) {
    line += utils::Sprintf("; %d job runs still running (%d recorded to be made up at the next start; what the "
                           "others write later is lost)",
                           left.jobRuns, left.jobRunsRecorded);
  } else if (left.jobRuns > 0) {
    line += utils::Sprintf("; %d job runs still running (what they write later is lost)", left.jobRuns);
  }
  if (left.recordFailures > 0) {
    line += utils::Sprintf("; %d unfinished job runs not recorded (cannot write %s)", left.recordFailures,
                           UnfinishedRunsPath());
  }
  if (left.mainInPass + left.logsInPass > 0) {
    line += utils::Sprintf("; %d SQL statements of \"main\" and %d of \"logs\" taken by passes still running at the "
                           "bound, unwritten unless committed",
                           left.mainInPass, left.logsInPass);
  } else if (!left.inTime) {
    line += "; passes still running at the bound are lost if not committed";
  }
  return line + RefusalParts(left);
}

StopLeft RunGracefulStop(utils::Duration drain) {
  auto log = utils::GlobalLogger();
  std::shared_ptr<CutAt> startUp;
  {
    std::lock_guard lk(phaseMu);
    stopBegan = true;
    startUp = std::move(startUpCut);
  }
  const auto start = std::chrono::steady_clock::now();
  // The stop's time counts from its signal.
  const int64_t signalNs = stopSignalAtNs.load();
  const auto from = signalNs > 0 ? std::chrono::steady_clock::time_point(std::chrono::nanoseconds(signalNs)) : start;
  // A stop that came during the start-up drains from its signal; one that
  // came while serving, from the server's end (the requests answered).
  const auto deadline = (startUp ? from : start) + drain.ToChrono();
  // What is still in a database call at the drain bound has it cut.
  auto cut = CutAt::Start(deadline, "work still running at the drain bound");
  if (startUp) startUp->Done();
  // The held-back "queue full" lines now; the stop's line counts what
  // every line gave since the signal, whoever wrote it.
  const RefusalsLoggedAt refusalsLoggedAt = RefusalsLoggedAtStart();
  (void)FlushSqlTextRefusals();
  auto until = [&](std::chrono::steady_clock::time_point t) {
    return utils::Duration(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(t - std::chrono::steady_clock::now()).count()));
  };
  auto msSince = [](std::chrono::steady_clock::time_point t) {
    return static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
  };
  auto& mainExec = mainDbExecQueue();
  auto& logsExec = logsDbExecQueue();
  auto& mainCalls = *mainExec.db_exec_queue;
  auto& logsCalls = *logsExec.db_exec_queue;
  StopLeft left;
  left.drain = drain;
  // The stop's status tells of the stop alone: callbacks lost before it
  // were logged when they were.
  const int64_t cutBefore = mainExec.CutFailCnt() + logsExec.CutFailCnt();
  // Reports still coming in land in the queues before they close.
  left.collectorLimit = std::min(drain, utils::Duration(kStopCollectorGrace));
  // Within the drain bound: a start-up that held the stop leaves it less.
  if (!StopWsCollectorService(std::min(left.collectorLimit, until(deadline)))) {
    left.collectorRanOut = true;
    log->WarnTypef("app", "stop: the collector did not end within %ds (waited %dms)",
                   left.collectorLimit.Nanoseconds() / 1000000000, msSince(start));
    // The reports its lanes were handling land before the queues close.
    (void)WaitWsCollectorLanes(until(deadline));
    // Its clients read on until their peer's close: what they take is
    // dropped, and counted before the stop's line.
    (void)WaitWsCollectorClients(until(deadline));
  }
  // A schedule's task still running (an alarm report waiting on its
  // database or SMS peer) holds its Cron's stop: waited for up to the bound.
  auto cronsStopped = std::make_shared<std::promise<void>>();
  auto cronsDone = cronsStopped->get_future();
  utils::StartThread("stopcrons", [cronsStopped] {
    StopProcessCrons();
    cronsStopped->set_value();
  });
  if (cronsDone.wait_until(deadline) != std::future_status::ready) {
    log->WarnTypef("app", "stop: the schedules did not end within the drain bound (waited %dms): a task of theirs "
                   "still runs", msSince(start));
  }
  // Job runs already started end at their next safe point (the others are
  // waited for): what they push lands in the queues before they close.
  EndJobRunsAtSafePoints();
  if (const int64_t running = WaitJobRuns(utils::Duration(0)); running > 0) {
    log->InfoTypef("app", "stop: %d job runs running: asked to end at their next safe point", running);
  }
  // Those still running are recorded from where their rows stop; one that
  // ends meanwhile records itself and is not counted.
  if (WaitJobRuns(until(deadline)) > 0) {
    const GivenUpRuns given = GiveUpJobRuns();
    left.jobRuns = given.runs;
    left.jobRunsRecorded = given.recorded;
  }

  // Callbacks first: what they were given may push texts. A database away
  // at the bound gets one last try, each queue's waited for until
  // kStopLastTryFor past it.
  left.inTime = mainCalls.StopUntil(deadline) && left.inTime;
  left.inTime = logsCalls.StopUntil(deadline) && left.inTime;
  left.inTime = mainDbQueue().StopUntil(deadline) && left.inTime;
  left.inTime = logDbQueue().StopUntil(deadline) && left.inTime;
  const bool pastLastTry = !left.inTime;
  if (pastLastTry) {
    // A pass or callback still running after its last try (one that took
    // its texts again and waits on the database): its connections are cut
    // and no more are made, and what it took goes back to be counted as
    // queued.
    (void)dbutils::CutInUse(true);
    const auto settle = std::chrono::steady_clock::now() + kStopCutSettle;
    left.inTime = mainCalls.StopUntil(settle, settle);
    left.inTime = logsCalls.StopUntil(settle, settle) && left.inTime;
    left.inTime = mainDbQueue().StopUntil(settle, settle) && left.inTime;
    left.inTime = logDbQueue().StopUntil(settle, settle) && left.inTime;
  }
  cut->Done();
  left.mainInPass = SqlTextsInPass(mainDbQueue());
  left.logsInPass = SqlTextsInPass(logDbQueue());
  // Pushes that came after their queue closed (a job run at the bound, a
  // collector's lane past its limit).
  left.refused = mainCalls.StoppedRefusals() + logsCalls.StoppedRefusals() + mainDbQueue().StoppedRefusals() +
                 logDbQueue().StoppedRefusals();
  left.recordFailures = UnfinishedRunRecordsOwed();
  left.mainCalls = mainExec.Waiting();
  left.logsCalls = logsExec.Waiting();
  left.cutCalls = mainExec.CutFailCnt() + logsExec.CutFailCnt() - cutBefore;
  left.lostReports = WsCollectorLostReports();
  left.mainTexts = QueuedSqlTexts(mainDbQueue());
  left.logsTexts = QueuedSqlTexts(logDbQueue());
  // Work stays queued, or a run or pass goes on, only once the bound passed.
  left.drainRanOut =
      pastLastTry || !left.inTime || left.jobRuns > 0 || left.mainTexts + left.logsTexts + left.mainCalls + left.logsCalls > 0;
  FlushHeldBackCounts(left, refusalsLoggedAt);
  left.tookMs = msSince(from);
  PrjConf::CloseKeptConnections();

  std::string outcome = StopOutcomeLine(left);
  if (const std::string runs = JobRunsLeftForNextStart(); !runs.empty()) outcome += "; " + runs;
  if (left.AllWritten()) {
    log->InfoTypef("app", "%s", outcome);
  } else {
    log->WarnTypef("app", "%s", outcome);
  }
  // The outcome in the service's journal too, whatever the log's settings.
  (void)utils::WriteProcessStderr("tollgate: " + outcome + "\n");
  return left;
}

}  // namespace tollgate
