// The NTRIP server status handler with the caster plug-in's session reports
// (type "3") of 2 000 mount points, one report each per round: the handler
// alone with counting sinks, and, with a server (TAVO_DB_FACTS as
// tests/support/mariadb.sh writes it), reports per second until their rows
// are in MariaDB: the "main" and "logs" texts through the two SQL-text
// queues' batched passes. The reference writes the same rows bare through
// Connector/C, one statement each, on one connection per database.
#include <benchmark/benchmark.h>
#include <mysql.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_db.h"
#include "datasource.h"
#include "dbqueuetask.h"
#include "fmt.h"
#include "sql_queues.h"
#include "mp_status_handler.h"
#include "registry.h"
#include "schema.h"
#include "table_names.h"
#include "supervalue.h"
#include "timeutil.h"

namespace {

constexpr int kMounts = 2000;
constexpr const char* kMainDb = "bench_mpstatus";
constexpr const char* kLogsDb = "bench_mpstatus_logs";

// Answers with an empty Error and drops the task, so a reload that the registries post through it
// does not run during a measurement.
class DropPoster final : public tollgate::ReloadPoster {
 public:
  utils::Error PostTask(const utils::Key&, std::function<void()>) override { return {}; }
};

std::string Mp(int i) { return "MP" + std::to_string(100000 + i); }

tollgate::Registries& Regs() {
  // The poster is declared before the registries that are given its address, so it is built first
  // and destroyed last.
  static DropPoster poster;
  static tollgate::Registries r(utils::SystemClock::Instance(), &poster);
  return r;
}

// Reports prepared once; never destroyed (the value library's statics may
// be gone at exit).
const std::vector<wrapper::SuperValue>& Reports() {
  static auto* all = std::make_unique<std::vector<wrapper::SuperValue>>([] {
                       std::vector<wrapper::SuperValue> out;
                       for (int i = 0; i < kMounts; i++) {
                         // The mount point and session id vary with i, as in MP100007 and s7 for i
                         // = 7. The other values are fixed, and the reference's INSERTs below
                         // repeat them so that both store the same data.
                         std::string json = R"({"mp":")" + Mp(i) +
                                            R"(","plugid":"vey-dc-caster","type":"3","sessionid":"s)" +
                                            std::to_string(i) +
                                            R"(","from":"10.0.0.1:2101","delaysecs":0.8,"speed":1200,)"
                                            R"("sendbytes":123456,"recvbytes":654321,"connected-flag":1,)"
                                            R"("conn-n":3,"login-t":"2023-11-15 01:00:00","timestamp":1700000000})";
                         auto [v, err] = wrapper::NewSVFromBuf(json);
                         // A text that does not parse still adds an empty object, so the vector
                         // keeps kMounts entries and entry i belongs to mount point i.
                         out.push_back(v ? *v : wrapper::NewSVObject());
                       }
                       return out;
                     }()).release();
  return *all;
}

void BM_MpStatusCountingSinks(benchmark::State& state) {
  int64_t texts = 0, callbacks = 0;
  tollgate::TelemetryEnv env;
  env.registries = &Regs();
  env.pushLog = [&](std::string s) { texts += !s.empty(); };
  env.pushMain = [&](std::string s) { texts += !s.empty(); };
  // A callback handed to this sink is counted but not run, so its work is absent from the measured
  // time.
  env.pushMainExec = [&](std::string, tollgate::MainExecFn) { callbacks++; };
  env.clock = &utils::SystemClock::Instance();
  const auto& reports = Reports();
  size_t i = 0;
  for (auto _ : state) {
    tollgate::ntripcasterdelay(env, reports[i]);
    // The library picks the number of iterations, so the index wraps: counting from 0, iteration
    // 2000 takes reports[0] again.
    if (++i == reports.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["texts/report"] = static_cast<double>(texts) / static_cast<double>(state.iterations());
  state.counters["callbacks/report"] = static_cast<double>(callbacks) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MpStatusCountingSinks);

using Facts = bench::DbFacts;
using bench::ReadFacts;

// The schema once per run; the tables emptied before each case.
bool Ready(benchmark::State& state, const Facts& f) {
  // SkipWithError marks the case but does not leave the function, so the caller has to return when
  // this yields false.
  if (f.host.empty()) {
    state.SkipWithError("TAVO_DB_FACTS not set");
    return false;
  }
  // The initialiser runs at the first call that gets here and its outcome is kept: a failed load
  // makes later calls skip their case too, without a second attempt.
  static bool ok = [&] {
    tollgate::SchemaTarget t;
    t.conn = f.Conn();
    t.mainDb = kMainDb;
    t.logsDb = kLogsDb;
    t.monthly = tollgate::MonthlyTables::kCurrentMonth;
    if (tollgate::LoadSchema(t)) return false;
    tollgate::SetMainSchemaName(kMainDb);
    PrjConf::ConfigDatasourceAll("main", f.Conn() + kMainDb, "mysql", "mysql", "", "");
    PrjConf::ConfigDatasourceAll("logs", f.Conn() + kLogsDb, "mysql", "mysql", "", "");
    return true;
  }();
  if (!ok) state.SkipWithError("schema load failed");
  return ok;
}

// Returns an open connection that the caller must close, or null, in which case the handle is
// already closed. The port must be numeric text, since std::stoi throws otherwise.
MYSQL* Connect(const Facts& f, const char* db) {
  MYSQL* m = mysql_init(nullptr);
  if (!mysql_real_connect(m, f.host.c_str(), f.user.c_str(), f.pw.c_str(), db, std::stoi(f.port), nullptr, 0)) {
    mysql_close(m);
    return nullptr;
  }
  mysql_set_character_set(m, "utf8mb4");
  return m;
}

// True means the server accepted the statement. A SELECT leaves a result that must be fetched
// before the connection can take another statement, as CountOf does.
bool Run(MYSQL* m, const std::string& sql) { return mysql_real_query(m, sql.data(), sql.size()) == 0; }

// Rows left from an earlier pass would satisfy the counts that BM_MpStatusThroughQueues waits for
// before the new ones had arrived. The monthly tables' names are asked from MonthlyTablesOfMonth,
// for the two families the handler's reports go to.
void Truncate(MYSQL* main, MYSQL* logs) {
  for (const char* t : {"gnss_delay", "gnss_mp_status"}) Run(main, std::string("TRUNCATE TABLE ") + t);
  for (const char* t : {"gnss_mp_sessions_test_log", "gnss_mp_sessions_type_log"}) {
    Run(logs, std::string("TRUNCATE TABLE ") + t);
  }
  for (auto fam : {tollgate::MonthlyFamily::kDelay, tollgate::MonthlyFamily::kMpSessions}) {
    for (const auto& t : tollgate::MonthlyTablesOfMonth(fam)) Run(logs, "TRUNCATE TABLE " + t);
  }
}

// Gives -1 when the query, the result or the row is missing. That is below the counts the wait
// loop asks for, so a failed query leads to another poll.
int64_t CountOf(MYSQL* m, const std::string& sql) {
  if (!Run(m, sql)) return -1;
  MYSQL_RES* res = mysql_store_result(m);
  if (res == nullptr) return -1;
  MYSQL_ROW row = mysql_fetch_row(res);
  const int64_t n = row && row[0] ? std::atoll(row[0]) : -1;
  mysql_free_result(res);
  return n;
}

// The handler into the two SQL-text queues as the program starts them (1 to
// 8 workers each, idle sleep 200 ms, a bound of 262 144 texts), kRounds
// reports per mount point, until every row is counted.
constexpr int kRounds = 5;

void BM_MpStatusThroughQueues(benchmark::State& state) {
  const Facts f = ReadFacts();
  if (!Ready(state, f)) return;
  MYSQL* main = Connect(f, kMainDb);
  MYSQL* logs = Connect(f, kLogsDb);
  if (main == nullptr || logs == nullptr) {
    state.SkipWithError("connect failed");
    return;
  }
  // The static starts the queues once per process, even if the library calls this function again.
  static bool started = [] {
    tollgate::StartSqlTextQueue(tollgate::logDbQueue(), "logs", utils::SystemClock::Instance(),
                                200 * utils::Millisecond, 262144);
    tollgate::StartSqlTextQueue(tollgate::mainDbQueue(), "main", utils::SystemClock::Instance(),
                                200 * utils::Millisecond, 262144);
    return true;
  }();
  (void)started;
  tollgate::TelemetryEnv env = tollgate::DefaultTelemetryEnv();
  env.registries = &Regs();
  const auto& reports = Reports();
  int64_t statements = 0, missing = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Truncate(main, logs);
    const auto before = tollgate::SqlTextPassCounters();
    state.ResumeTiming();
    for (int r = 0; r < kRounds; r++) {
      for (const auto& rep : reports) tollgate::ntripcasterdelay(env, rep);
    }
    for (;;) {
      const auto st = tollgate::SqlTextPassCounters();
      // An empty queue is not enough, since a pass may have taken texts it has not yet written; so
      // the passes must have ended and the rows be there. The type log gains a row per report,
      // 2000 x 5 = 10 000, while gnss_mp_status holds one per mount point, 2000. The counters come
      // first, so the COUNT queries run once the queues look idle.
      if (tollgate::logDbQueue().Count() == 0 && tollgate::mainDbQueue().Count() == 0 && st.ended >= st.passes &&
          CountOf(logs, "SELECT COUNT(*) FROM gnss_mp_sessions_type_log") >= kMounts * kRounds &&
          CountOf(main, "SELECT COUNT(*) FROM gnss_mp_status") >= kMounts)
        break;
      // A refused text does not become a row, so the counts above might not be reached and the
      // loop would not end.
      if (tollgate::logDbQueue().PushFailCnt() + tollgate::mainDbQueue().PushFailCnt() > 0) {
        missing++;
        break;
      }
      // The sleep limits the resolution of the measured time: the end may be noticed about 5 ms
      // late.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    statements += tollgate::SqlTextPassCounters().statements - before.statements;
  }
  if (missing) state.SkipWithError("texts refused");
  mysql_close(main);
  mysql_close(logs);
  const double n = static_cast<double>(state.iterations() * kMounts * kRounds);
  state.SetItemsProcessed(state.iterations() * kMounts * kRounds);
  state.counters["stmts/report"] = static_cast<double>(statements) / n;
}
BENCHMARK(BM_MpStatusThroughQueues)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Adds quotes without escaping, so it fits values that hold no quote themselves, such as the names
// and formatted times built here.
std::string Q(const std::string& s) { return "'" + s + "'"; }

// The same rows, one statement each, bare on one connection per database.
void BM_MpStatusBareConnectorC(benchmark::State& state) {
  const Facts f = ReadFacts();
  if (!Ready(state, f)) return;
  MYSQL* main = Connect(f, kMainDb);
  MYSQL* logs = Connect(f, kLogsDb);
  if (main == nullptr || logs == nullptr) {
    state.SkipWithError("connect failed");
    return;
  }
  const std::string src = utils::Unix(1700000000, 0).Format("2006-01-02 15:04:05");
  // Names and hashed table names are worked out ahead, so the loop times the statements and not
  // the hashing.
  std::vector<std::string> mps, delayT, sessT;
  for (int i = 0; i < kMounts; i++) {
    mps.push_back(Mp(i));
    delayT.push_back(tollgate::MpHash(mps.back(), tollgate::kMpDelayBase));
    sessT.push_back(tollgate::MpHash(mps.back(), tollgate::kMpSessionsBase));
  }
  bool ok = true;
  for (auto _ : state) {
    state.PauseTiming();
    Truncate(main, logs);
    state.ResumeTiming();
    // The first failed statement ends the && chain and this loop, and as ok stays false the
    // remaining iterations insert nothing.
    for (int i = 0; i < kMounts && ok; i++) {
      const std::string now = utils::Now().Format("2006-01-02 15:04:05");
      const std::string mp = Q(mps[i]), sid = Q("s" + std::to_string(i));
      // Six statements per mount point, four on the logs connection and two on main, make 12 000
      // per iteration; each waits for the server's answer before the next is sent.
      ok = Run(logs, "INSERT INTO " + delayT[i] + " (fid,ftype,ftime,fdelay,fspeed) VALUES(" + mp + ",1," + Q(src) +
                         ",0.8,1200)") &&
           Run(main, "INSERT INTO gnss_delay (fid,ftype,ftime,fdelay2,fspeed2) VALUES(" + mp + ",1," + Q(src) +
                         ",0.8,1200) ON DUPLICATE KEY UPDATE ftype=VALUES(ftype),ftime=VALUES(ftime),"
                         "fdelay2=VALUES(fdelay2),fspeed2=VALUES(fspeed2)") &&
           Run(logs, "INSERT INTO " + sessT[i] +
                         " (fmpid,fsessionid,fstarttime,flasttime,ffrom,fstatus,fsendbyte,frecvbyte) VALUES(" + mp +
                         "," + sid + "," + Q(src) + "," + Q(now) + ",'10.0.0.1:2101','3',123456,654321)") &&
           Run(logs, "INSERT INTO gnss_mp_sessions_test_log (fmpid,fsessionid,fstarttime,flasttime,ffrom,fstatus,"
                     "fsendbyte,frecvbyte) VALUES(" +
                         mp + "," + sid + "," + Q(now) + "," + Q(now) +
                         ",'10.0.0.1:2101','3',123456,654321) ON DUPLICATE KEY UPDATE fsessionid=VALUES(fsessionid),"
                         "flasttime=VALUES(flasttime),ffrom=VALUES(ffrom),fstatus=VALUES(fstatus),"
                         "fsendbyte=VALUES(fsendbyte),frecvbyte=VALUES(frecvbyte)") &&
           Run(main, "INSERT INTO gnss_mp_status (fmpid,fstarttime,flasttime,ffrom,fstatus,fsendbyte,frecvbyte) "
                     "VALUES(" +
                         mp + "," + Q(now) + "," + Q(now) +
                         ",'10.0.0.1:2101','3',123456,654321) ON DUPLICATE KEY UPDATE flasttime=VALUES(flasttime),"
                         "ffrom=VALUES(ffrom),fstatus=VALUES(fstatus),fsendbyte=VALUES(fsendbyte),"
                         "frecvbyte=VALUES(frecvbyte)") &&
           Run(logs, "INSERT INTO gnss_mp_sessions_type_log (fmpid,fsessionid,fsendbyte,frecvbyte,fconnected_flag,"
                     "fconn_n,fdelaysecs,flogin_t,ffrom,fspeed,ftimestamp,ftime) VALUES(" +
                         mp + "," + sid + ",123456,654321,1,3,0.8,'2023-11-15 01:00:00','10.0.0.1:2101',1200," +
                         Q(src) + "," + Q(now) + ")");
    }
  }
  // The error text lives in the connection handle, so it is read before the handles are closed. An
  // empty text on main means the failure was on logs.
  if (!ok) state.SkipWithError(mysql_error(main)[0] ? mysql_error(main) : mysql_error(logs));
  mysql_close(main);
  mysql_close(logs);
  // An iteration here covers one report per mount point, against kRounds in the queue case, so
  // items per second is the figure to compare.
  state.SetItemsProcessed(state.iterations() * kMounts);
}
BENCHMARK(BM_MpStatusBareConnectorC)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
