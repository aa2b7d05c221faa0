// End-to-end harness of the program: its databases built from schema/ (plus
// seed SQL) on the private MariaDB server, a WebSocket relay standing for the
// data-collection service, and the built binary run in a temporary working
// directory on a free port with "ws-url" pointing at the relay. The binary's
// standard output (its console log, one "type|level|text" line per record)
// is captured to a file; the process is stopped by its pid.
//
// Thread rule: one test thread drives a harness; the relay has its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error.h"
#include "eventually.h"
#include "free_port.h"
#include "http_peer.h"
#include "schema_fixture.h"
#include "supervalue.h"
#include "temp_dir.h"
#include "ws_relay.h"

namespace testsupport {

struct AppOptions {
  // Base of the database names (main "<name>", logs "<name>_logs"); empty:
  // no databases and no datasource.config.json.
  std::string dbName;
  // Which monthly tables the loader makes (conn and names are filled in).
  tollgate::SchemaTarget schema;
  // Statements run on "main" / "logs" after the schema.
  std::string seedMainSql;
  std::string seedLogsSql;
  // Called once the databases are made and seeded, before the program
  // starts (e.g. to lock a table its start-up reads).
  std::function<void(const SchemaDbs&)> beforeStart;
  // Connection string of "logs" in place of the built database (e.g. one on
  // a closed port); empty: the built one.
  std::string logsConn;
  // Options of the built "logs" connection string (e.g. "readTimeout=2s").
  std::string logsConnOptions;
  // Options of the built "main" connection string.
  std::string mainConnOptions;
  // Serve HTTP on a free port ("http.addr"); false: none configured.
  bool http = true;
  // With http, further members of the "http" object, as JSON text without
  // braces (e.g. "\"ssl-certfile\":\"c.pem\"").
  std::string httpConfig;
  // With http, Start waits until the program serves; false: it returns
  // once the process runs (to signal it during its start-up).
  bool waitServing = true;
  // SIGTERM, SIGINT, SIGHUP and SIGQUIT held blocked across the exec, as a
  // launcher may hold them, so that one sent at once waits for the program
  // to take it.
  bool blockStopSignals = false;
  // Signals the program starts with ignored (every other ignored
  // disposition of the test process is reset to the default).
  std::vector<int> ignoredSignals;
  // Core files allowed (the soft core size limit raised to the hard one).
  bool coreDumps = false;
  // Standard streams the program starts without (0, 2; standard output is
  // the captured log).
  std::vector<int> closedFds;
  // Extra members of app.config.json, as JSON text without braces
  // (e.g. "\"token-signing-key\":\"k\""), appended after the harness's own.
  std::string extraConfig;
  // Files written into the working directory before the start (name, text;
  // missing directories of the name are made).
  std::vector<std::pair<std::string, std::string>> files;
  // Names then replaced by a FIFO (empty target) or a symbolic link to the
  // target (name, target).
  std::vector<std::pair<std::string, std::string>> specialFiles;
  std::vector<std::string> args;
  // The user the program runs as (e.g. "nobody"; empty: the test's own):
  // the working directory and what the harness wrote into it are given to
  // that user, but for keptFiles (names under it, files or folders), left
  // to the test's user with the mode given. Start fails when the test
  // cannot change users (not root).
  std::string user;
  std::vector<std::pair<std::string, mode_t>> keptFiles;
  // Environment variables set for the program (name, value).
  std::vector<std::pair<std::string, std::string>> env;
};

// A reply body as a value; a body that is not JSON fails the test and gives
// an empty object.
inline wrapper::SuperValue Json(const std::string& body) {
  auto [v, err] = wrapper::NewSVFromBuf(body);
  EXPECT_FALSE(err) << body;
  return v ? *v : wrapper::NewSVObject();
}

class AppHarness {
 public:
  AppHarness();
  // Stops the process; when the test failed meanwhile, prints how the
  // process ended and its fatal dump files (before its directory goes).
  ~AppHarness();
  AppHarness(const AppHarness&) = delete;
  AppHarness& operator=(const AppHarness&) = delete;

  // Builds what the options ask for, starts the binary (returning once it
  // runs in place of the forked child) and, with http and waitServing,
  // waits until it accepts connections (or has ended).
  utils::Error Start(const AppOptions& opts);
  // Waits for the process to end by itself; its exit status, or none when
  // it still runs after limit (or ended by a signal).
  // (The default allows a whole start-up on a slow build.)
  std::optional<int> WaitExit(std::chrono::milliseconds limit = kSlowWorkLimit);
  // SIGTERM, then SIGKILL after a grace period; waits for it.
  void Stop();
  bool Running();
  // The wait status of the process once it ended (WIFSIGNALED, WCOREDUMP).
  int EndStatus() const { return endStatus_; }

  int Port() const { return port_; }
  // From the fork to the first accepted connection of the last Start (with
  // http): how long the program took to come up.
  std::chrono::steady_clock::duration StartUpTime() const { return startUp_; }
  pid_t Pid() const { return pid_; }
  const std::string& Dir() const { return dir_.path(); }
  WsRelay& Relay() { return *relay_; }
  const SchemaDbs* Dbs() const { return dbs_ ? &*dbs_ : nullptr; }

  // One request on a fresh connection; none when no reply came.
  std::optional<HttpReply> Request(const std::string& method, const std::string& target,
                                   const std::string& body = "", const std::string& headers = "");
  std::optional<HttpReply> Get(const std::string& target) { return Request("GET", target); }

  // The captured console log, and its lines without line ends.
  std::string Log() const;
  std::vector<std::string> LogLines() const;
  // Waits until a log line contains text.
  bool WaitLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // The binary under test, and the schema loader built beside it.
  static std::string BinaryPath();
  static std::string SchemaBinaryPath();

 private:
  TempDir dir_;
  std::unique_ptr<WsRelay> relay_;
  std::optional<SchemaDbs> dbs_;
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  int endStatus_ = 0;
  int port_ = 0;
  std::chrono::steady_clock::duration startUp_{};
  bool started_ = false;
  int failedAtStart_ = 0;

  void ShowEnd(bool stoppedByHarness) const;
};

// Starts the program under a faked wall clock (FakeTimeEnv) that reads due
// (local "YYYY-MM-DD hh:mm:ss") only after the program serves, at least
// margin after: the clock starts headroom before due. A start that took
// longer is no run of the case (a job due meanwhile found nothing loaded):
// that program is stopped and a new one started with twice the head room,
// up to four starts. The harness of the last start is left in app.
utils::Error StartBeforeDue(std::unique_ptr<AppHarness>& app, const AppOptions& opts, const std::string& due,
                            std::chrono::seconds headroom,
                            std::chrono::milliseconds margin = std::chrono::milliseconds(1000));

}  // namespace testsupport
