/*
 * Runs the built program as a child process in a temporary directory, so that tests can talk to it
 * over HTTP and read its output. Start writes the configuration, builds and seeds the databases if
 * asked, hands the files to another user if asked, then forks and may wait until the port answers.
 * Running polls the child and records how it ended; WaitExit, Stop and the destructor build on
 * that. StartBeforeDue repeats the whole start under a faked clock until the program is up early
 * enough.
 */
#include "app_harness.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "eventually.h"
#include "faketime_env.h"
#include "time_routines.h"
#include "test_writes.h"

#ifndef TOLLGATE_BIN
#error "TOLLGATE_BIN must name the built program"
#endif

namespace testsupport {
namespace {

// The console filter writes to standard output, which the child has redirected to stdout.log,
// where Log and WaitLog look.
constexpr const char* kLogXml =
    "<logging>\n"
    "  <filter enabled=\"true\">\n"
    "    <tag>stdout</tag><type>console</type><level>FINEST</level>\n"
    "    <property name=\"format\">%P|%L|%M</property>\n"
    "  </filter>\n"
    "</logging>\n";

// Escapes quotes and backslashes: a"b becomes "a\"b". Control characters pass through unchanged,
// so the text must hold none for the result to be valid JSON.
std::string JsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::error_code ec;
  // The error code is not looked at: without the directory the stream fails to open and the result
  // is false.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream f(path, std::ios::binary);
  f << text;
  return bool(f);
}

// Stops at the first statement that fails; those before it are not undone here.
utils::Error RunSeed(dbutils::DBConn& c, const std::string& sql) {
  for (const auto& stmt : tollgate::SplitSqlScript(sql)) {
    if (auto [res, err] = dbtest::W(c).Exec(stmt); err) return err;
  }
  return {};
}

}  // namespace

std::string AppHarness::BinaryPath() { return TOLLGATE_BIN; }
std::string AppHarness::SchemaBinaryPath() { return TOLLGATE_SCHEMA_BIN; }

namespace {

// Failed parts of the running test so far (0 outside a test).
int FailedParts() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!info) return 0;
  const auto* result = info->result();
  int n = 0;
  for (int i = 0; i < result->total_part_count(); i++) n += result->GetTestPartResult(i).failed() ? 1 : 0;
  return n;
}

// The status is the raw one from waitpid: an exit with code 3 reads "exit status 3", a SIGKILL
// "killed by signal 9".
std::string EndStatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return "killed by signal " + std::to_string(WTERMSIG(status)) + (WCOREDUMP(status) ? " (core dumped)" : "");
  }
  return "wait status " + std::to_string(status);
}

}  // namespace

// Failures counted here are left out later: with one failed part before the harness is made, the
// destructor reports only from the second on.
AppHarness::AppHarness() : relay_(std::make_unique<WsRelay>()), failedAtStart_(FailedParts()) {}

AppHarness::~AppHarness() {
  // Has to be asked before Stop, which clears pid_; afterwards a stopped program and one that
  // ended by itself look alike.
  const bool ranBefore = pid_ > 0 && Running();
  Stop();
  if (FailedParts() > failedAtStart_) ShowEnd(ranBefore);
  // Dropped only after Stop, so the program no longer uses the databases.
  if (dbs_) dbs_->Drop();
}

void AppHarness::ShowEnd(bool stoppedByHarness) const {
  if (!started_) return;
  std::string text = "--- the program (" + Dir() + "): " +
                     (stoppedByHarness ? "stopped by the harness, " : "ended by itself, ") +
                     EndStatusText(endStatus_) + "\n";
  // Sanitizer reports and fatal signals' traces go to the fatal dump file.
  std::error_code ec;
  // With the error code a missing log directory gives an empty loop instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(dir_.File("log"), ec)) {
    const std::string name = e.path().filename().string();
    if (name.find("fatal-dump") == std::string::npos) continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    text += "--- log/" + name + ":\n" + ss.str() + "\n";
  }
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

utils::Error AppHarness::Start(const AppOptions& opts) {
  std::string conf = "{\"ws-url\":" + JsonText(relay_->Url("/ws/cmd/service"));
  if (opts.http) {
    port_ = FreePort();
    conf += ",\"http\":{\"addr\":" + JsonText("127.0.0.1:" + std::to_string(port_)) +
            (opts.httpConfig.empty() ? "" : "," + opts.httpConfig) + "}";
  }
  if (!opts.extraConfig.empty()) conf += "," + opts.extraConfig;
  conf += "}";
  if (!WriteFile(dir_.File("app.config.json"), conf)) return utils::NewError("cannot write app.config.json");
  if (!WriteFile(dir_.File("log.xml"), kLogXml)) return utils::NewError("cannot write log.xml");
  // Written after the defaults, so a test can replace app.config.json or log.xml;
  // datasource.config.json comes later and wins over an entry here when dbName is set.
  for (const auto& [name, text] : opts.files) {
    if (!WriteFile(dir_.File(name), text)) return utils::NewError("cannot write " + name);
  }
  for (const auto& [name, target] : opts.specialFiles) {
    const std::string path = dir_.File(name);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    // mkfifo and symlink both fail on an existing name, so a file written above must go first. An
    // empty target asks for a FIFO.
    unlink(path.c_str());
    if (target.empty() ? mkfifo(path.c_str(), 0600) != 0 : symlink(target.c_str(), path.c_str()) != 0)
      return utils::NewError("cannot make " + name);
  }

  if (!opts.dbName.empty()) {
    auto [dbs, err] = SchemaDbs::Build(opts.dbName, opts.schema);
    if (err) return err;
    dbs_ = dbs;
    if (!opts.seedMainSql.empty()) {
      auto c = dbs_->OpenMain();
      if (auto serr = RunSeed(*c, opts.seedMainSql)) return serr;
    }
    if (!opts.seedLogsSql.empty()) {
      auto c = dbs_->OpenLogs();
      if (auto serr = RunSeed(*c, opts.seedLogsSql)) return serr;
    }
    // Runs with schema and seeds in place and the program not yet started.
    if (opts.beforeStart) opts.beforeStart(*dbs_);
    // A non-empty logsConn replaces the whole connection string, and logsConnOptions is then
    // unused.
    const std::string ds = "{\"datasource\":[{\"id\":\"main\",\"connstring\":" + JsonText(dbs_->MainConn(opts.mainConnOptions)) +
                           ",\"drivername\":\"mysql\",\"dbtype\":\"mysql\"},{\"id\":\"logs\",\"connstring\":" +
                           JsonText(opts.logsConn.empty() ? dbs_->LogsConn(opts.logsConnOptions) : opts.logsConn) + ",\"drivername\":\"mysql\",\"dbtype\":\"mysql\"}]}";
    if (!WriteFile(dir_.File("datasource.config.json"), ds))
      return utils::NewError("cannot write datasource.config.json");
  }

  uid_t uid = 0;
  gid_t gid = 0;
  if (!opts.user.empty()) {
    const passwd* pw = getpwnam(opts.user.c_str());
    if (pw == nullptr || geteuid() != 0) return utils::NewError("cannot run the program as " + opts.user);
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    // lchown changes a link itself; chown would follow a link from specialFiles and change its
    // target.
    if (lchown(Dir().c_str(), uid, gid) != 0) return utils::NewError("cannot give the directory to " + opts.user);
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(Dir(), ec)) {
      if (lchown(e.path().c_str(), uid, gid) != 0) return utils::NewError("cannot give " + e.path().string());
    }
    // Must follow the walk above, which gave these files away too. The mode is set last because
    // chown may clear set-id bits.
    for (const auto& [name, mode] : opts.keptFiles) {
      if (chown(dir_.File(name).c_str(), geteuid(), getegid()) != 0 || chmod(dir_.File(name).c_str(), mode) != 0)
        return utils::NewError("cannot keep " + name + " from " + opts.user);
    }
  }

  const std::string bin = BinaryPath();
  const std::string out = dir_.File("stdout.log");
  std::vector<std::string> args{bin};
  args.insert(args.end(), opts.args.begin(), opts.args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must be complete by now and stay unchanged
  // until the exec.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Closed by the exec (or the child's end): its end of file tells that the
  // program runs.
  int execed[2];
  if (pipe2(execed, O_CLOEXEC) != 0) return utils::NewError("pipe failed");
  const auto forkedAt = std::chrono::steady_clock::now();
  pid_ = fork();
  if (pid_ < 0) {
    close(execed[0]);
    close(execed[1]);
    return utils::NewError("fork failed");
  }
  if (pid_ == 0) {
    close(execed[0]);
    // As a launcher in the foreground leaves them: a suite run in the
    // background of a script has SIGINT and SIGQUIT ignored, one under
    // nohup SIGHUP, and the test's thread may hold some blocked; the exec
    // keeps both. Then what the test asks for.
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction old {};
      if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) signal(sig, SIG_DFL);
    }
    for (int sig : opts.ignoredSignals) signal(sig, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The exec keeps the mask, so these signals stay pending until the program unblocks them.
    if (opts.blockStopSignals) {
      sigset_t stops;
      sigemptyset(&stops);
      sigaddset(&stops, SIGTERM);
      sigaddset(&stops, SIGINT);
      sigaddset(&stops, SIGHUP);
      sigaddset(&stops, SIGQUIT);
      sigprocmask(SIG_BLOCK, &stops, nullptr);
    }
    if (opts.coreDumps) {
      rlimit core{};
      getrlimit(RLIMIT_CORE, &core);
      core.rlim_cur = core.rlim_max;
      setrlimit(RLIMIT_CORE, &core);
    }
    // _exit skips the exit handlers and stdio buffers copied from the test process. Status 126
    // means the setup failed, 127 the exec.
    if (chdir(dir_.path().c_str()) != 0) _exit(126);
    // Opened before the change of user, so the program writes through an inherited descriptor to a
    // file it does not own.
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) _exit(126);
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
    // Comes after the redirection, so a test can have the program start without descriptor 1 or 2.
    for (int closed : opts.closedFds) close(closed);
    setenv("TZ", "CST-8", 1);
    unsetenv("NOTIFY_SOCKET");  // only a test that listens gets one
    // Applied last, so a test can override TZ or set NOTIFY_SOCKET.
    for (const auto& [name, value] : opts.env) setenv(name.c_str(), value.c_str(), 1);
    // Groups go first: once setuid has given up root, they can no longer be changed.
    if (!opts.user.empty() && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  started_ = true;
  // While the parent held this end open, the read below would never see the end of file.
  close(execed[1]);
  char b;
  while (read(execed[0], &b, 1) < 0 && errno == EINTR) {
  }
  close(execed[0]);
  // A failed exec is no error on this path; it shows later as exit status 126 or 127.
  if (!opts.http || !opts.waitServing) return {};
  const bool up = Eventually(
      [&] {
        // An early end also stops the wait, instead of using up the limit; the check below tells
        // the two apart.
        if (!Running()) return true;
        return HttpPeer::Connect(port_) != nullptr;
      },
      // Generous: a sanitizer build starts several times slower.
      std::chrono::seconds(120));
  if (!up || !Running()) return utils::NewError("the program did not start serving:\n" + Log());
  // Set on this path alone, so StartBeforeDue needs options with http and waitServing.
  startUp_ = std::chrono::steady_clock::now() - forkedAt;
  return {};
}

// Not a pure query: it reaps an ended child, keeps its status and sets pid_ to -1, so no later
// signal can hit a reused process id.
bool AppHarness::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  if (r == pid_) {
    endStatus_ = status;
    exitStatus_ = WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
    pid_ = -1;
  }
  return false;
}

// No value means either still running at the limit or killed by a signal; Running tells which.
std::optional<int> AppHarness::WaitExit(std::chrono::milliseconds limit) {
  Eventually([&] { return !Running(); }, limit);
  if (Running()) return std::nullopt;
  return exitStatus_;
}

void AppHarness::Stop() {
  if (!Running()) return;
  kill(pid_, SIGTERM);
  // The polling reaps the child if it ends in time. Otherwise SIGKILL follows, and the blocking
  // wait collects the status here.
  if (!Eventually([&] { return !Running(); }, std::chrono::seconds(10))) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    endStatus_ = status;
    pid_ = -1;
  }
}

std::optional<HttpReply> AppHarness::Request(const std::string& method, const std::string& target,
                                             const std::string& body, const std::string& headers) {
  auto peer = HttpPeer::Connect(port_);
  if (!peer) return std::nullopt;
  if (!peer->Send(RequestText(method, target, body, headers))) return std::nullopt;
  return peer->Read();
}

std::string AppHarness::Log() const {
  std::ifstream f(dir_.File("stdout.log"), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> AppHarness::LogLines() const {
  std::vector<std::string> lines;
  std::istringstream in(Log());
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Searches from the start of the output, so text logged before the call satisfies it at once.
bool AppHarness::WaitLog(const std::string& text, std::chrono::milliseconds limit) const {
  return Eventually([&] { return Log().find(text) != std::string::npos; }, limit);
}

// Accepts a start when start-up time plus margin fits the headroom. With 10 s of headroom and a 2
// s margin, 9 s is too slow and the next try gets 20 s; the fourth and last gets 80 s.
utils::Error StartBeforeDue(std::unique_ptr<AppHarness>& app, const AppOptions& opts, const std::string& due,
                            std::chrono::seconds headroom, std::chrono::milliseconds margin) {
  const utils::Time dueT = utils::TryStrToTime(due, utils::Location::UTC(), utils::ZeroTime);
  if (dueT.IsZero()) return utils::NewError("not a time: " + due);
  std::string tooSlow;
  for (int i = 0; i < 4; i++, headroom *= 2) {
    // The assignment destroys the previous harness, which stops its program and drops its
    // databases before Start builds them anew.
    app = std::make_unique<AppHarness>();
    utils::Error err;
    {
      FakeTimeEnv fake(dueT.Add(-headroom.count() * utils::Second).Format("2006-01-02 15:04:05"));
      err = app->Start(opts);
    }
    // Only slowness is retried; a failed start returns at once, with app still holding the
    // harness.
    if (err) return err;
    if (app->StartUpTime() + margin <= headroom) return {};
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(app->StartUpTime());
    tooSlow += " " + std::to_string(took.count()) + " ms of " + std::to_string(headroom.count()) + " s;";
    std::printf("the program came up %lld ms after its start, too late for %s: started again\n",
                static_cast<long long>(took.count()), due.c_str());
  }
  return utils::NewError("the program never came up before " + due + ":" + tooSlow);
}

}  // namespace testsupport
