// The built program end to end: start-up order, exit (status 4) without a
// listen address, serving with databases built from schema/, login and diagnostics.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <tuple>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "app_harness.h"
#include "temp_dir.h"
#include "db_facts.h"
#include "dbconn.h"
#include "dbpool.h"
#include "eventually.h"
#include "supervalue.h"
#include "test_writes.h"

using testsupport::AppHarness;
using testsupport::Json;
using testsupport::AppOptions;

namespace {

// Index of the first line that starts with prefix; -1 when none does.
int IndexOf(const std::vector<std::string>& lines, const std::string& prefix) {
  for (size_t i = 0; i < lines.size(); i++) {
    // Searching backwards from position 0 can only match at the start of the line, so this is a
    // starts-with test. A prefix found further into a line does not count.
    if (lines[i].rfind(prefix, 0) == 0) return int(i);
  }
  return -1;
}

}  // namespace

// Started with default options. Each expected prefix is looked up in the log and must lie on a
// later line than the one before it, so the test checks presence and order together. Other lines
// may stand in between.
TEST(AppStartup, LogsWhoItIsFirst) {
  AppHarness app;
  ASSERT_FALSE(app.Start({})) << app.Log();
  const auto lines = app.LogLines();
  // Cuts the file name off at the last slash: "/a/b/tollgate" gives "/a/b".
  const std::string binDir = AppHarness::BinaryPath().substr(0, AppHarness::BinaryPath().rfind('/'));
  const std::vector<std::string> expected = {
      "app|INFO|appname:tollgate", "app|INFO|approot:" + binDir, "app|INFO|appuuid:", "app|INFO|build-time:",
      "app|INFO|version:", "app|INFO|ws-url:" + app.Relay().Url("/ws/cmd/service")};
  // Starts at -1 so that a missing first line fails too: IndexOf then returns -1, and -1 is not
  // greater than -1. For later lines a missing one fails against any prev.
  int prev = -1;
  for (const auto& e : expected) {
    const int at = IndexOf(lines, e);
    ASSERT_GT(at, prev) << e << "\n" << app.Log();
    prev = at;
  }
  // The loop matched prefixes only; here the whole line must agree, so a longer path would fail.
  // Indexing is in range because the loop's ASSERT_GT has ended the test if a line was missing.
  EXPECT_EQ(lines[IndexOf(lines, "app|INFO|approot:")], "app|INFO|approot:" + binDir);
  EXPECT_TRUE(std::regex_match(lines[IndexOf(lines, "app|INFO|build-time:")],
                               std::regex("app\\|INFO\\|build-time:[0-9]{14}")));
  EXPECT_TRUE(std::regex_match(lines[IndexOf(lines, "app|INFO|version:")],
                               std::regex("app\\|INFO\\|version:[0-9]+\\.[0-9]+\\.[0-9]+ \\(commit ([0-9a-f]+|unknown)\\)")))
      << app.Log();
  // Nothing of the queues or routes comes before the address line.
  for (int i = 0; i < prev; i++) EXPECT_TRUE(lines[i].find("token-signing-key") == std::string::npos) << lines[i];
  // No signing key configured: start-up warns.
  EXPECT_GT(IndexOf(lines, "app|WARN|没有配置令牌签名密钥"), prev);
}

TEST(AppStartup, UnknownOptionEndsWithTheUsageText) {
  AppHarness app;
  AppOptions opts;
  opts.http = false;
  opts.args = {"-port", "1"};
  ASSERT_FALSE(app.Start(opts));
  // Status 2 stands for a wrong command line, as in the tables of both programs further down. It
  // is compared as an optional, so a program that has not exited does not pass.
  EXPECT_EQ(app.WaitExit(), std::optional<int>(2));
  EXPECT_NE(app.Log().find("flag provided but not defined: -port"), std::string::npos) << app.Log();
  EXPECT_NE(app.Log().find("Exit statuses: 0 stopped by a signal"), std::string::npos);
}

// The exit status and output of a program run to its end (standard error
// joined to standard output).
std::pair<int, std::string> RunToEnd(const std::string& command) {
  std::string out;
  // popen runs the command through the shell, so callers may pass cd, quotes and redirections.
  // When the command is a subshell with redirections of its own, those take effect inside it, and
  // the 2>&1 added here only covers what they leave alone.
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return {-1, out};
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The output has been read to its end before this wait. Waiting first could hang, since a child
  // that fills the pipe blocks until someone reads. A child ended by a signal has no exit status
  // and is reported as -1.
  const int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Table-driven: each case runs a program once and compares its exit status and one piece of its
// output. The runs in between check which stream the text goes to and that the working directory
// stays empty.
TEST(AppStartup, CommandLinesOfBothPrograms) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  // The cases also fix how arguments are consumed. In "-uuidfile x start now" the option takes x,
  // so "start" is the first stray word and the one named. In "-help=1 -port" help is acted on
  // before the unknown option is reached, hence status 0.
  const Case tollgate[] = {
      {{"--help"}, 0, "Usage of "},
      {{"-h"}, 0, "  -uuidfile and -app-uuid are accepted for older command lines; nothing reads them.\n"},
      {{"start"}, 2, "unexpected argument: start\nUsage of "},
      {{"-uuidfile", "x", "start", "now"}, 2, "unexpected argument: start\n"},
      {{"-help=1", "-port"}, 0, "Exit statuses: 0 stopped by a signal, everything written; 1 "},
      {{"-uuidfile", "x", "-app-uuid=y", "-h"}, 0, "The application configuration is the first of these"},
      {{"-port"}, 2, "flag provided but not defined: -port\n"},
  };
  for (const auto& c : tollgate) {
    AppHarness app;
    AppOptions opts;
    opts.http = false;
    opts.args = c.args;
    ASSERT_FALSE(app.Start(opts));
    EXPECT_EQ(app.WaitExit(), std::optional<int>(c.status)) << c.args[0] << "\n" << app.Log();
    EXPECT_NE(app.Log().find(c.says), std::string::npos) << c.args[0] << "\n" << app.Log();
    // Nothing started: the usage is all it says.
    EXPECT_EQ(app.Log().find("appname:"), std::string::npos) << app.Log();
  }
  // The usage asked for goes to standard output; after a wrong command line,
  // to standard error, naming the absolute paths searched.
  testsupport::TempDir dir;
  const struct {
    const char* args;
    bool onStdout;
  } streams[] = {{"-h", true}, {"-port", false}, {"start", false}};
  for (const auto& st : streams) {
    // The parenthesis opened here is closed by each of the two runs below. The subshell's cd makes
    // the temporary directory the place where relative paths are looked up and where a log/ would
    // appear.
    const std::string run = "(cd " + dir.path() + " && " + AppHarness::BinaryPath() + " " + st.args;
    const auto [outStatus, out] = RunToEnd(run + " 2>/dev/null)");
    // The order matters: standard error is first pointed at the pipe, then standard output is
    // dropped. Written the other way round, both would go to /dev/null and err would be empty.
    const auto [errStatus, err] = RunToEnd(run + " 2>&1 >/dev/null)");
    EXPECT_EQ(outStatus, st.onStdout ? 0 : 2) << st.args;
    const std::string& usage = st.onStdout ? out : err;
    EXPECT_NE(usage.find("Usage of "), std::string::npos) << st.args << "\n" << usage;
    // The two leading spaces and the comma mark this path as the first of its list; the newline in
    // the next check marks the data-source path as the last of its own.
    EXPECT_NE(usage.find("  " + dir.path() + "/tollgate.config.json, "), std::string::npos) << usage;
    EXPECT_NE(usage.find(dir.path() + "/config/datasource.config.json\n"), std::string::npos) << usage;
    EXPECT_EQ((st.onStdout ? err : out).find("Usage of "), std::string::npos) << st.args;
    // Nothing made in the working directory: no log/.
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/log")) << st.args;
  }
  // The version: alone on standard output, nothing made.
  for (const char* flag : {"--version", "-version"}) {
    const auto [status, out] = RunToEnd("(cd " + dir.path() + " && " + AppHarness::BinaryPath() + " " + flag + ")");
    EXPECT_EQ(status, 0) << flag;
    // RunToEnd joins standard error to the output and regex_match needs the whole text to fit, so
    // one extra line on either stream fails this check.
    EXPECT_TRUE(std::regex_match(out, std::regex("tollgate [0-9]+\\.[0-9]+\\.[0-9]+ \\(commit ([0-9a-f]+|unknown)\\)\n")))
        << flag << ": " << out;
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/log")) << flag;
  }
  // These arguments are joined with spaces and read by the shell. That is why the connection
  // string carries its own single quotes, as its parentheses would otherwise be shell syntax, and
  // why "</dev/null" works as a redirection, giving the tool an empty standard input.
  const Case schema[] = {
      {{"--help"}, 0, "usage: tollgate-schema --datasource ID | --conn -"},
      {{"--help"}, 0, "  --main NAME      the main database (default Quarn)\n"},
      {{"--help"}, 0, "  --logs NAME      the logs database (default QuarnLogs)\n"},
      {{"--help"}, 0, "(default none)\n"},
      {{"--bogus"}, 2, "tollgate-schema: unknown option --bogus\n"},
      {{"--bogus", "x"}, 2, "unknown option --bogus\n"},
      {{"--conn"}, 2, "missing value after --conn\n"},
      {{"--monthly", "later"}, 2, "unknown --monthly value later\n"},
      {{"--main", "m"}, 2, "--datasource or --conn is required\n"},
      {{"--conn", "'u:p@tcp(h:1)/'", "--datasource", "main"}, 2, "--conn and --datasource exclude each other\n"},
      {{"--conn", "-", "</dev/null"}, 2, "--conn -: no connection string on standard input\n"},
  };
  for (const auto& c : schema) {
    std::string command = AppHarness::SchemaBinaryPath();
    for (const auto& a : c.args) command += " " + a;
    const auto [status, out] = RunToEnd(command);
    EXPECT_EQ(status, c.status) << command << "\n" << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << command << "\n" << out;
  }
}

// tollgate-schema --datasource: the database's '/' is the one after the
// address, also with an option's value holding '/'; without a data-source
// file it names the absolute paths it looked for.
TEST(SchemaTool, DataSourceWithASlashInAnOptionAndThePathsSearched) {
  const auto facts = testsupport::LoadDbFacts();
  ASSERT_TRUE(facts);
  testsupport::TempDir dir;
  // The same command runs twice: first with no data-source file in the directory, which ends with
  // status 1, then after the file has been written, which ends with status 0.
  const std::string run = "(cd " + dir.path() + " && " + AppHarness::SchemaBinaryPath() +
                          " --datasource main --main schema_slash --logs schema_slash_logs)";
  auto [status, out] = RunToEnd(run);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("no datasource.config.json found (looked for "), std::string::npos) << out;
  EXPECT_NE(out.find(", " + dir.path() + "/datasource.config.json, " + dir.path() + "/config/datasource.config.json)"),
            std::string::npos)
      << out;

  // The last '/' of this string is the one in "y=/c", so a search from the end would split inside
  // the options. The database named here is other_db, while the schema must land in the names
  // given by --main and --logs.
  const std::string conn = testsupport::ConnString(*facts, "other_db", "x=a/b&y=/c");
  // The stream is a temporary, destroyed at the end of this statement. The file is therefore
  // flushed and closed before the tool is run again.
  std::ofstream(dir.File("datasource.config.json"))
      << R"({"datasource":[{"id":"main","connstring":")" << conn << R"("}]})";
  std::tie(status, out) = RunToEnd(run);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("schema_slash_logs"), std::string::npos) << out;
  EXPECT_EQ(out.find(facts->password), std::string::npos) << out;
  auto [pool, err] = dbutils::OpenDB("mysql", testsupport::ConnString(*facts, "schema_slash"));
  ASSERT_FALSE(err) << err.Text();
  auto c = dbutils::NewDBConnWithDriverName(std::move(pool), "mysql", "mysql");
  auto [rows, qerr] = c->Query(
      "SELECT table_name FROM information_schema.tables WHERE table_schema = 'schema_slash' AND "
      "table_name = 'sys_users'");
  ASSERT_FALSE(qerr) << qerr.Text();
  EXPECT_TRUE(rows && rows->Next());
  for (const char* db : {"schema_slash", "schema_slash_logs"}) (void)dbtest::W(c).Exec(std::string("DROP DATABASE ") + db);
}

// A service manager's notify socket: a unix datagram socket at a path, or
// abstract ("@name").
class NotifySocket {
 public:
  // The name must not be empty and must fit sun_path, with room for a closing zero byte when it is
  // a path. The socket is bound on return, so datagrams sent from then on are queued even if Next
  // is called later.
  explicit NotifySocket(const std::string& name) : name_(name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    // For a path the closing zero byte is counted; for an abstract name it must not be, because
    // every byte counted belongs to the name. "/ab" gives the offset plus 4, "@ab" the offset plus
    // 3: a zero byte, a and b.
    const auto len = socklen_t(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '@' ? 0 : 1));
    // ASSERT macros return from the function and cannot be used in a constructor, so a failed bind
    // is recorded and the test runs on.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) ADD_FAILURE() << "bind " << name;
  }
  ~NotifySocket() {
    close(fd_);
    // Only a path leaves a file behind; an abstract name goes away with its socket.
    if (name_[0] == '/') unlink(name_.c_str());
  }
  // The next datagram; "" when none came within limit.
  std::string Next(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout gives 0 and an error -1; both read as no datagram. With a limit of 0 the call does
    // not wait and only sees what is already queued.
    if (poll(&p, 1, int(limit.count())) != 1) return "";
    char buf[512];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  }

 private:
  std::string name_;
  int fd_ = -1;
};

// Readiness is told once the server answers, and the stop when it begins.
TEST(AppStartup, TellsTheServiceManagerWhenReadyAndWhenStopping) {
  testsupport::TempDir dir;
  // Abstract names are shared across the network namespace rather than held in a directory, so the
  // process id keeps two test runs apart.
  const std::string names[] = {dir.File("notify"), "@tollgate-test-notify-" + std::to_string(getpid())};
  for (const auto& name : names) {
    // Bound before the program starts, so READY=1 has somewhere to go. Declared ahead of app, it
    // is also destroyed after it.
    NotifySocket manager(name);
    AppHarness app;
    AppOptions opts;
    opts.waitServing = false;
    opts.env = {{"NOTIFY_SOCKET", name}};
    ASSERT_FALSE(app.Start(opts));
    ASSERT_EQ(manager.Next(testsupport::kSlowWorkLimit), "READY=1") << name << "\n" << app.Log();
    {
      // Served from READY=1 on; the reply may be slow on a loaded machine.
      auto peer = testsupport::HttpPeer::Connect(app.Port());
      ASSERT_TRUE(peer) << name;
      ASSERT_TRUE(peer->Send(testsupport::RequestText("GET", "/hello")));
      const auto hello = peer->Read(testsupport::kSlowWorkLimit);
      ASSERT_TRUE(hello.has_value()) << name;
      EXPECT_EQ(hello->status, 200);
    }
    EXPECT_EQ(manager.Next(std::chrono::milliseconds(0)), "");  // once
    kill(app.Pid(), SIGTERM);
    EXPECT_EQ(manager.Next(testsupport::kSlowWorkLimit), "STOPPING=1") << name;
    EXPECT_EQ(app.WaitExit(std::chrono::seconds(30)), std::optional<int>(0)) << app.Log();
    // The process has exited, so whatever it sent is already queued and no wait is needed.
    // Together with the reads above this fixes the whole sequence: READY=1, then STOPPING=1, each
    // once.
    EXPECT_EQ(manager.Next(std::chrono::milliseconds(0)), "");
  }
}

// No "http.addr" (status 4), or one that cannot be bound (status 3), ends
// the start on that cause, as the journal's first line: nothing was
// started (no collector dialling), so no stop is told.
TEST(AppStartup, StartThatNeverServesEndsOnItsCauseWithoutAStop) {
  // A listener of our own holds the port.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back. The
  // listener stays open until the loop is over, which keeps the port taken for the cases that use
  // it.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string held = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // Each http text becomes the inside of the "http" object. The HTTPS case differs from the first
  // only by its certificate and key: the message changes, the status does not. The address of the
  // third case comes from a block reserved for documentation, so no interface should hold it.
  const struct {
    const char* name;
    std::string http;
    int status;
    std::string cause;
  } cases[] = {
      {"port held", R"("addr":")" + held + R"(")", 3,
       "|EROR|启动Http服务失败:listen tcp " + held + ": Address already in use"},
      {"port held, HTTPS", R"("addr":")" + held + R"(","ssl-certfile":"c.pem","ssl-keyfile":"k.pem")", 3,
       "|EROR|启动HTTPS服务失败:listen tcp " + held + ": Address already in use"},
      {"address of no interface here", R"("addr":"192.0.2.1:8080")", 3,
       "|EROR|启动Http服务失败:listen tcp 192.0.2.1:8080: Cannot assign requested address"},
      {"no address", R"("body-limit":65536)", 4,
       "app|EROR|no \"http.addr\" in the application configuration: nothing to serve, exiting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness app;
    // Made for each case, so that in the HTTPS one absent files cannot be the cause and the held
    // port is what ends the start.
    ASSERT_TRUE(testsupport::MakeSelfSignedCert(app.Dir() + "/c.pem", app.Dir() + "/k.pem"));
    AppOptions opts;
    opts.http = false;
    opts.extraConfig = "\"http\":{" + c.http + "}";
    // Data sources the start never reaches.
    opts.files = {{"datasource.config.json",
                   R"({"datasource": [{"id": "main", "connstring": "u:p@tcp(127.0.0.1:1)/m"},)"
                   R"({"id": "logs", "connstring": "u:p@tcp(127.0.0.1:1)/l"}]})"}};
    ASSERT_FALSE(app.Start(opts));
    EXPECT_EQ(app.WaitExit(), std::optional<int>(c.status)) << app.Log();
    // The journal: warnings, errors and standard error's lines.
    std::vector<std::string> journal;
    for (const auto& l : app.LogLines()) {
      if (l.find("|WARN|") != std::string::npos || l.find("|EROR|") != std::string::npos || l.starts_with("tollgate:"))
        journal.push_back(l);
    }
    ASSERT_FALSE(journal.empty()) << app.Log();
    // Compared as a whole line. The listener's causes begin with a bar, having no name before it,
    // while the missing address is logged under "app".
    EXPECT_EQ(journal.front(), c.cause) << app.Log();
    // Searched in the whole log and not in the journal, because a line such as "ws-url:" is logged
    // at INFO and the filter above leaves it out.
    for (const char* never : {"stop:", "连接服务器", "ws-url:"}) {
      EXPECT_EQ(app.Log().find(never), std::string::npos) << never << "\n" << app.Log();
    }
  }
  close(fd);
}

// An "http.addr" holding user-info is shown with it masked in every line.
TEST(AppStartup, HttpAddrUserInfoIsMaskedWherePrinted) {
  // The first address has a usable port, so it gets as far as listening and fails there with
  // status 3. The second has "http" for a port and is turned down beforehand with status 1.
  // User-info with and without a colon is replaced as a whole by "***".
  const struct {
    const char* addr;
    int status;
    const char* says;
  } cases[] = {
      {"u:pw-s3cret@127.0.0.1:1", 3, "listen tcp ***@127.0.0.1:1: "},
      {"pw-s3cret@127.0.0.1:http", 1, "needs a port of 1 to 65535: ***@127.0.0.1:http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    AppHarness app;
    AppOptions opts;
    opts.http = false;
    opts.extraConfig = std::string("\"http\":{\"addr\":\"") + c.addr + "\"}";
    ASSERT_FALSE(app.Start(opts));
    EXPECT_EQ(app.WaitExit(), std::optional<int>(c.status)) << app.Log();
    EXPECT_NE(app.Log().find(c.says), std::string::npos) << app.Log();
    EXPECT_EQ(app.Log().find("s3cret"), std::string::npos) << app.Log();
  }
}

TEST(AppStartup, MissingDataSourceFileIsLoggedWithThePathsSearched) {
  AppHarness app;
  AppOptions opts;  // no databases: no datasource.config.json
  opts.http = false;
  ASSERT_FALSE(app.Start(opts));
  // The same status as for a missing "http.addr" in the table above; the data-source failure shows
  // in its log line, not in the status.
  ASSERT_EQ(app.WaitExit(), std::optional<int>(4)) << app.Log();
  const std::string binDir = AppHarness::BinaryPath().substr(0, AppHarness::BinaryPath().rfind('/'));
  const std::string line = "app|EROR|加载数据源配置失败:找不到对应的配置文件[datasource.config.json]. 查找路径:" + binDir +
                           "/datasource.config.json, " + binDir + "/config/datasource.config.json, " + app.Dir() +
                           "/datasource.config.json, " + app.Dir() + "/config/datasource.config.json";
  const auto lines = app.LogLines();
  // The whole line is compared, so the paths and their order count: the program's own directory
  // first, then app.Dir(), each followed by its config/ directory.
  EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << app.Log();
}

TEST(AppStartup, MissingConfigurationEndsNamingThePathsSearched) {
  AppHarness app;
  AppOptions opts;
  opts.http = false;
  opts.files = {{"app.config.json", "{"}};  // in place of the harness's own: does not parse
  ASSERT_FALSE(app.Start(opts));
  ASSERT_EQ(app.WaitExit(), std::optional<int>(1)) << app.Log();
  const std::string head = "app|EROR|没有找到可用的应用配置文件, 程序退出. 查找路径:" + app.Dir() + "/tollgate.config.json, ";
  const auto lines = app.LogLines();
  const auto line = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(head); });
  ASSERT_NE(line, lines.end()) << app.Log();
  // Only the two ends of the list are checked: tollgate.config.json comes first and
  // app.config.json last, with the paths between them left open. A file that exists but does not
  // parse is thus treated like one not found.
  EXPECT_TRUE(line->ends_with(", " + app.Dir() + "/config/app.config.json, " + app.Dir() + "/app.config.json")) << *line;
}

// One user is seeded and followed through the program: a refused login, a good one, the token's
// check, then a route that needs the token. The debug page and the log are read last, so they
// cover all those requests.
TEST(AppServing, ServesWithDatabasesFromSchemaAndLogsUsersIn) {
  AppHarness app;
  AppOptions opts;
  opts.dbName = "e2e_app";
  opts.seedMainSql =
      "INSERT INTO sys_users (fid, fname, fpassword, fmplist, fproject) VALUES "
      "('alice', 'Alice', '0cc175b9c0f1b6a831c399e269772661', '*', 'p1,p2')";
  opts.extraConfig = "\"token-signing-key\":\"abcdefghijkl\"";
  ASSERT_FALSE(app.Start(opts));

  auto hello = app.Get("/hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->status, 200);
  EXPECT_EQ(hello->body, "hello world");

  auto bad = app.Request("POST", "/api/web/sys/login", R"({"userid":"alice","pass":"x"})");
  ASSERT_TRUE(bad);
  EXPECT_EQ(Json(bad->body).StringByName("msg", ""), "用户[alice]密码不匹配");

  // The query names bob and the body alice. The token check below answers alice, which shows that
  // the body's userid is the one used. The accepted pass is the very string seeded in fpassword.
  auto login = app.Request("POST", "/api/web/sys/login?userid=bob",
                           R"({"userid":"alice","pass":"0cc175b9c0f1b6a831c399e269772661"})");
  ASSERT_TRUE(login);
  auto lv = Json(login->body);
  // The default of -1 makes a reply without a code fail; with 0 as default it would pass for a
  // success. The errcode check further down uses 0 for the same reason.
  ASSERT_EQ(lv.IntByName("code", -1), 0) << login->body;
  const std::string token = lv.StringByName("token", "");
  auto valid = app.Get("/api/web/sys/token/valid?token=" + token);
  ASSERT_TRUE(valid);
  EXPECT_EQ(valid->body, R"({"code":0,"userid":"alice","username":"Alice","projectid":"p1,p2"})");
  // The same route is asked twice, without and with the token, so the difference in the replies
  // comes from the token alone.
  auto gated = app.Get("/gnss/dbsql");
  ASSERT_TRUE(gated);
  EXPECT_EQ(Json(gated->body).IntByName("errcode", 0), 10002);
  auto dbsql = app.Get("/gnss/dbsql?token=" + token);
  ASSERT_TRUE(dbsql);
  EXPECT_EQ(dbsql->body, R"({"topic":"","msg":"","time":""})");

  // The start-up runs of the monthly-table jobs hold "logs" connections for
  // a while; once they end no slot stays held.
  std::string blockBody;
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        // A failed request leaves the body empty and is simply tried again. The last page fetched
        // stays in blockBody, for the failure message and for the checks after the wait.
        auto block = app.Get("/debug/dbblock");
        blockBody = block ? block->body : "";
        return blockBody.find("\r\n\r\n\r\nDBConnBlock\r\nmax:40, block cnt:0\r\n") != std::string::npos &&
               blockBody.find("\r\nwsCollectorLanes:") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << blockBody;
  EXPECT_NE(blockBody.find("\r\nwsCollectorLanes:refused /vey-gnss/status=0 "), std::string::npos) << blockBody;
  // The HTTP server's own line, its refusals among its counts.
  EXPECT_NE(blockBody.find("\r\nhttpServer:{\"http-connections\":"), std::string::npos) << blockBody;
  EXPECT_NE(blockBody.find(",\"http-bodies-refused\":0,"), std::string::npos) << blockBody;

  const std::string log = app.Log();
  // The token went out in query strings and the password string in a request body, so both had a
  // chance to reach the log.
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(log.find("0cc175b9c0f1b6a831c399e269772661"), std::string::npos);
  for (const auto& line : app.LogLines()) {
    // A position of 0 would mean the line begins with "SQL|". The same prefix later in a line is
    // allowed.
    EXPECT_NE(line.rfind("SQL|", 0), 0u) << line;
    EXPECT_NE(line.rfind("DB|", 0), 0u) << line;
  }
  app.Stop();
  EXPECT_FALSE(app.Running());
}
