#include "panic_guard.h"

#include <execinfo.h>
#include <fcntl.h>
#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>

#include "fileutil.h"
#include "utf8.h"

namespace utils {

namespace {

std::atomic<uint32_t> dumpCounter{0};
std::atomic<uint64_t> skippedDumps{0};

// The dump rate: dumps written and skipped in the minute from start.
struct DumpRate {
  std::mutex mu;
  DumpClock clock;
  std::chrono::steady_clock::time_point start;
  int written = 0;
  uint64_t skipped = 0;
};

DumpRate& Rate() {
  static auto* r = new DumpRate;
  return *r;
}

std::chrono::steady_clock::time_point RateNow(const DumpRate& r) {
  return r.clock ? r.clock() : std::chrono::steady_clock::now();
}

// Under r.mu: closes the minute when it is over; returns the count of the
// dumps it skipped (to be reported).
uint64_t CloseMinuteIfOver(DumpRate& r, std::chrono::steady_clock::time_point now) {
  if (r.written == 0 || now - r.start < std::chrono::minutes(1)) return 0;
  uint64_t n = r.skipped;
  r.written = 0;
  r.skipped = 0;
  return n;
}

void WriteSkippedLine(uint64_t n) {
  if (n == 0) return;
  std::string line = Sprintf("dump files skipped in the last minute: %d (at most %d a minute, %d in all)\n", n,
                             kDumpsPerMinute, skippedDumps.load());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Counts a dump against the rate; false when it is to be skipped.
bool AdmitDump() {
  DumpRate& r = Rate();
  uint64_t report = 0;
  bool admit = true;
  {
    std::lock_guard lk(r.mu);
    auto now = RateNow(r);
    report = CloseMinuteIfOver(r, now);
    if (r.written == 0) r.start = now;
    if (r.written < kDumpsPerMinute) {
      r.written++;
    } else {
      r.skipped++;
      skippedDumps.fetch_add(1, std::memory_order_relaxed);
      admit = false;
    }
  }
  WriteSkippedLine(report);
  return admit;
}

std::mutex& HookMutex() {
  static auto* m = new std::mutex;
  return *m;
}

PanicHook& Hook() {
  static auto* h = new PanicHook;
  return *h;
}

void WriteAll(FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

void WriteFd(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

std::string ProgramName() { return ExtractFileNameWithOutPathAndExt(GetExecuteFileName()); }

// The local time now in a strftime layout ("%Y%m%d" for the dates in dump
// file names).
std::string LocalNow(const char* layout) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

void DumpCurrentException(std::string_view debugText, bool withDebug) {
  if (!std::current_exception()) return;
  CaughtFailure f = DescribeCurrentException(debugText);
  f.hasDebugText = withDebug;
  ReportFailure(f);
}

}  // namespace

void SetDumpClock(DumpClock clock) {
  DumpRate& r = Rate();
  std::lock_guard lk(r.mu);
  r.clock = std::move(clock);
  r.written = 0;
  r.skipped = 0;
}

uint64_t SkippedDumps() { return skippedDumps.load(std::memory_order_relaxed); }

void ReportSkippedDumps() {
  DumpRate& r = Rate();
  uint64_t report = 0;
  {
    std::lock_guard lk(r.mu);
    if (r.skipped > 0) report = CloseMinuteIfOver(r, RateNow(r));
  }
  WriteSkippedLine(report);
}

uint64_t FlushSkippedDumps() {
  DumpRate& r = Rate();
  uint64_t report = 0;
  {
    std::lock_guard lk(r.mu);
    report = std::exchange(r.skipped, 0);
  }
  WriteSkippedLine(report);
  return report;
}

std::string DumpExcerpt(std::string_view text) {
  if (text.size() <= kDumpExcerpt) return std::string(text);
  size_t keep = 0;
  while (keep < text.size()) {
    size_t size = DecodeRuneFast(text.data() + keep, text.size() - keep).size;
    if (keep + size > kDumpExcerpt) break;
    keep += size;
  }
  return std::string(text.substr(0, keep)) + Sprintf("...(%d bytes)", text.size());
}

void PanicHandler() { DumpCurrentException({}, false); }

void PanicHandlerWithDebugString(std::string_view text) { DumpCurrentException(text, true); }

void SetOnPanicHook(PanicHook hook) {
  std::lock_guard lk(HookMutex());
  Hook() = std::move(hook);
}

void WriteFailureDump(const CaughtFailure& f) {
  bool withDebug = f.hasDebugText;
  PanicHook hook;
  {
    std::lock_guard lk(HookMutex());
    hook = Hook();
  }
  if (hook && hook(f)) return;
  if (!AdmitDump()) return;

  const std::string text = DumpExcerpt(f.text);
  const std::string debugText = withDebug ? DumpExcerpt(f.debugText) : std::string();
  uint32_t seq = ++dumpCounter;
  std::string path = Sprintf("%s%s-%d-%d-%s-dump.log", LogDir, ProgramName(), static_cast<int64_t>(getpid()), seq,
                             LocalNow("%Y%m%d"));
  ForceCreatePath(std::string(LogDir));
  // Only a regular file: a FIFO or device of that name must not hold the
  // failing thread.
  auto [fd, err] = OpenRegularFileToWrite(path, O_WRONLY | O_APPEND, 0660);
  if (fd < 0) {
    std::string lines = "存储异常文件失败: " + err.Text() + "\n" + "捕捉到的异常: " + text + "\n" +
                        "异常堆栈信息: " + f.trace + "\n";
    if (withDebug) lines += "数据: " + debugText + "\n";
    WriteAll(withDebug ? stdout : stderr, lines);
    return;
  }
  WriteAll(stdout, "存储异常到文件:  " + path + "\n");
  WriteFd(fd, text + "\r\n");
  WriteFd(fd, "========\r\n");
  WriteAll(stdout, "has error\n" + text + "\ndebug stack output:\n");
  WriteFd(fd, f.trace);
  if (withDebug)
    WriteFd(fd, "\n数据:" + debugText);
  else
    WriteAll(stdout, f.trace + "\n");
  close(fd);
}

void GoFunc2(std::function<void()> fn) {
  if (!CatchWorkerPanics.load()) {
    std::thread(std::move(fn)).detach();
    return;
  }
  std::thread([fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      PanicHandler();
    }
  }).detach();
}

// ---- fatal redirection ----

namespace {

struct FatalState {
  std::mutex mu;
  int fatalFd = -1;
  int savedFd = -1;
  std::string path;
};

FatalState& Fatal() {
  static auto* s = new FatalState;
  return *s;
}

// Removes the empty fatal dump files of this program's earlier runs in dir
// (runs that ended without writing to standard error, a killed run included);
// files of running processes and files with content stay.
void RemoveStaleFatalFiles(const std::string& dir) {
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return;
  const std::string prefix = ProgramName() + "-";
  const std::string suffix = "-fatal-dump.log";
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
      continue;
    std::string_view rest = name.substr(prefix.size());
    long long pid = 0;
    size_t i = 0;
    for (; i < rest.size() && i < 10 && rest[i] >= '0' && rest[i] <= '9'; ++i) pid = pid * 10 + (rest[i] - '0');
    if (i == 0 || i >= rest.size() || rest[i] != '-') continue;
    if (pid == static_cast<long long>(getpid()) || (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM))
      continue;
    std::string full = dir + std::string(name);
    struct stat st {};
    if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) unlink(full.c_str());
  }
  closedir(d);
}

}  // namespace

std::string GetRecFatalFile(std::string_view dir) {
  return Sprintf("%s%s-%d-%s-fatal-dump.log", dir, ProgramName(), static_cast<int64_t>(getpid()),
                 LocalNow("%Y%m%d"));
}

Error SetFatalRec(const std::string& path) {
  FatalState& s = Fatal();
  std::lock_guard lk(s.mu);
  if (s.fatalFd >= 0) return NewError("已经开启！");
  if (s.savedFd < 0) s.savedFd = fcntl(2, F_DUPFD_CLOEXEC, 3);
  std::string p = path;
  if (p.empty()) {
    ForceCreatePath(std::string(LogDir));
    RemoveStaleFatalFiles(std::string(LogDir));
    p = GetRecFatalFile(LogDir);
  }
  auto [fd, err] = OpenRegularFileToWrite(p, O_RDWR | O_APPEND, 0660);
  if (fd < 0) return err;
  s.fatalFd = fd;
  s.path = p;
  RedirectStderr(fd);
  return Error();
}

bool FatalRecOn() {
  FatalState& s = Fatal();
  std::lock_guard lk(s.mu);
  return s.fatalFd >= 0;
}

void DeferFatalRec() {
  FatalState& s = Fatal();
  std::lock_guard lk(s.mu);
  if (s.fatalFd < 0) return;
  // A run that wrote nothing leaves no file behind.
  struct stat st {};
  if (fstat(s.fatalFd, &st) == 0 && st.st_size == 0) unlink(s.path.c_str());
  close(s.fatalFd);
  s.fatalFd = -1;
  s.path.clear();
  RedirectStderr(s.savedFd);
}

namespace {

// Writes what fd takes at once of text; false when nothing was written.
bool WriteNoWait(int fd, std::string_view text) {
  if (fd < 0 || text.empty()) return false;
  pollfd p{fd, POLLOUT, 0};
  if (poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) return false;
  // A reader that has gone raises SIGPIPE: blocked here, and taken back when
  // this write raised it.
  sigset_t pipeSet, old, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n;
  do {
    n = write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EPIPE && !wasPending) {
    timespec zero{};
    sigtimedwait(&pipeSet, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return n > 0;
}

}  // namespace

bool WriteOriginalStderr(std::string_view text) {
  int fd = -1;
  {
    FatalState& s = Fatal();
    std::lock_guard lk(s.mu);
    if (s.fatalFd < 0) return false;
    fd = s.savedFd;  // never closed once saved
  }
  return WriteNoWait(fd, text);
}

bool WriteProcessStderr(std::string_view text) {
  int fd = 2;
  {
    FatalState& s = Fatal();
    std::lock_guard lk(s.mu);
    if (s.fatalFd >= 0) fd = s.savedFd;
  }
  return WriteNoWait(fd, text);
}

void RedirectStderr(int fd) {
  std::fflush(stderr);
  int src = fd;
  if (src < 0) src = open("/dev/null", O_WRONLY | O_CLOEXEC);
  int rc = src < 0 ? -1 : dup2(src, 2);
  int err = errno;
  if (fd < 0 && src >= 0) close(src);
  if (rc < 0) {
    int orig = Fatal().savedFd >= 0 ? Fatal().savedFd : 2;
    std::string msg = LocalNow("%Y/%m/%d %H:%M:%S ") +
                      Sprintf("Failed to redirect stderr to file: %v\n", std::strerror(err));
    WriteFd(orig, msg);
    std::_Exit(1);
  }
}

// ---- fatal signals ----

namespace {

#ifdef TAVO_FUZZING
// libFuzzer saves the crashing input only from handlers of its own, and it
// leaves SIGABRT and SIGILL alone when a handler is there already. The other
// signals reach the sanitizers' handlers through the re-raise.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE};
#else
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
#endif
struct sigaction oldActions[NSIG];

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

// Only async-signal-safe calls from here on.
void OnFatalSignal(int sig) {
  const char* name = SignalName(sig);
  WriteFd(2, "fatal signal ");
  WriteFd(2, name);
  WriteFd(2, ", stack:\n");
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, 2);
  sigaction(sig, &oldActions[sig], nullptr);
  raise(sig);
}

}  // namespace

void InstallFatalSignalHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // backtrace loads its unwinder on first use; do that outside a handler.
    void* warm[2];
    backtrace(warm, 2);
    for (int sig : kFatalSignals) {
      struct sigaction sa {};
      sa.sa_handler = OnFatalSignal;
      // Other signals wait while the trace is written on the (small)
      // alternate stack; a fatal one raised meanwhile still reaches it.
      sigfillset(&sa.sa_mask);
      for (int fatal : kFatalSignals) sigdelset(&sa.sa_mask, fatal);
      sa.sa_flags = SA_NODEFER | SA_ONSTACK;
      sigaction(sig, &sa, &oldActions[sig]);
    }
  });
}

namespace {
// The guard is on from process start.
[[maybe_unused]] const bool installed = (InstallFatalSignalHandlers(), true);
}  // namespace

}  // namespace utils
