/*
 * Turns one status report of a mount point into SQL texts and hands them to the sinks of a
 * TelemetryEnv. ntripcasterdelay unpacks the message into an MpReport, looks up the registry
 * records of the mount point and then takes at most one branch: Analyser, Session or Offline.
 * These push plain inserts for history tables and BuildUpsertKeeping texts for current rows.
 * DefaultTelemetryEnv connects the sinks to the process-wide queues. UpsertCallback and
 * LogExecFailure serve callers of pushMainExec, whose callbacks run later on a worker and must
 * therefore own their values.
 */
#include "mp_status_handler.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "dbpool.h"
#include "dbrows.h"
#include "logger.h"
#include "logthrottle.h"
#include "process.h"
#include "registry.h"
#include "table_names.h"
#include "timeutil.h"

namespace tollgate {
namespace {

// Written in the style of Go's reference time: the digits mark the places of year, month, day,
// hour, minute and second and are not a fixed date.
constexpr const char* kTimeLayout = "2006-01-02 15:04:05";
constexpr const char* kCasterPlug = "vey-dc-caster";


// One report as plain values. A field absent from the message takes the default given in
// ReadMpReport, "" or 0, so the branches below need no presence checks.
struct MpReport {
  std::string mp;
  float delaysecs = 0;
  std::string type;
  std::string plugid;
  std::string uuid;
  std::string id;
  std::string data;
  std::string sessionid;
  float sendbytes = 0;
  float recvbytes = 0;
  float speed = 0;
  std::string from;
  // These three stay text as sent: Offline writes them to fofflinestart, fofflineend and fsec
  // without parsing.
  std::string lastDataT;
  std::string dataT;
  std::string disSecs;
  int64_t connectedFlag = 0;
  int64_t connN = 0;
  std::string loginT;
  std::string sourceTime;
  std::string recvTime;
};

MpReport ReadMpReport(const wrapper::SuperValue& msg, const utils::Clock& clock) {
  MpReport r;
  r.mp = msg.StringByName("mp", "");
  r.delaysecs = msg.Float32ByName("delaysecs", 0);
  r.type = msg.StringByName("type", "");
  r.plugid = msg.StringByName("plugid", "");
  r.uuid = msg.StringByName("uuid", "");
  r.id = msg.StringByName("id", "");
  r.data = msg.StringByName("data", "");
  r.sessionid = msg.StringByName("sessionid", "");
  r.sendbytes = msg.Float32ByName("sendbytes", 0);
  r.recvbytes = msg.Float32ByName("recvbytes", 0);
  r.speed = msg.Float32ByName("speed", 0);
  r.from = msg.StringByName("from", "");
  r.lastDataT = msg.StringByName("last-data-t", "");
  r.dataT = msg.StringByName("data-t", "");
  r.disSecs = msg.StringByName("dis-secs", "");
  r.connectedFlag = msg.IntByName("connected-flag", 0);
  r.connN = msg.IntByName("conn-n", 0);
  r.loginT = msg.StringByName("login-t", "");
  // A report without a timestamp formats Unix second 0, so the text is the epoch and not empty.
  r.sourceTime = utils::Unix(msg.IntByName("timestamp", 0), 0).Format(kTimeLayout);
  // Read once from the caller's clock, so the rows built from one report share the same receive
  // time.
  r.recvTime = utils::Now(clock).Format(kTimeLayout);
  return r;
}

// Drops the text when the sink is unset, since calling an empty std::function throws, and when the
// builder produced no statement.
void Push(const std::function<void(std::string)>& sink, std::string sql) {
  if (sink && !sql.empty()) sink(std::move(sql));
}

void PushToQueue(SqlTextQueue& q, std::string sql) {
  // A refused text is lost; the queue counts it.
  (void)q.Push(SqlTexts{std::move(sql)});
}

// The sky-plot and signal-to-noise branches.
void Analyser(const TelemetryEnv& env, const MpReport& r, const char* table, const char* logTable, Jodevice& jo,
              utils::Time Jodevice::*stamp) {
  dbutils::RecUpdateUpbuilder row;
  row.SetValues("plugid", r.plugid, "uuid", r.uuid, "type", r.type, "id", r.id, "datamsg", r.data, "ftime",
                r.recvTime);
  // The same row goes out twice: as an upsert that holds the latest result of its id, and as an
  // insert that adds to the history table.
  Push(env.pushMain, BuildUpsertKeeping(row, table, {"id"}));
  Push(env.pushLog, row.BuildInsert(logTable));
  const utils::Time now = utils::Now(*env.clock);
  // The stamp is set once the texts are pushed, without waiting for them to run. The caller picks
  // skytime or snrtime through the member pointer.
  auto lk = jo.Lock();
  jo.*stamp = now;
}

// Pushes up to six texts: inserts for the delay, session and type histories, and upserts for the
// current delay, the current session and the mount point status.
void Session(const TelemetryEnv& env, const MpReport& r, const std::string& delayTable,
             const std::string& sessionTable) {
  dbutils::RecUpdateUpbuilder delay;
  delay.SetValues("fid", r.mp, "ftype", int64_t(DelayType), "ftime", r.sourceTime, "fdelay", r.delaysecs, "fspeed",
                  r.speed);
  Push(env.pushLog, delay.BuildInsert(delayTable));

  // Same values as the delay row, but under fdelay2 and fspeed2. An existing gnss_delay row keeps
  // its other columns, as the update names only those set here.
  dbutils::RecUpdateUpbuilder cur;
  cur.SetValues("fid", r.mp, "ftype", int64_t(DelayType), "ftime", r.sourceTime, "fdelay2", r.delaysecs,
                "fspeed2", r.speed);
  Push(env.pushMain, BuildUpsertKeeping(cur, "gnss_delay", {"fid"}));

  dbutils::RecUpdateUpbuilder sess;
  // Here fstarttime is the report's own time and flasttime the receive time; the two upserts below
  // use the receive time for both.
  sess.SetValues("fmpid", r.mp, "fsessionid", r.sessionid, "fstarttime", r.sourceTime, "flasttime", r.recvTime,
                 "ffrom", r.from, "fstatus", r.type, "fsendbyte", r.sendbytes, "frecvbyte", r.recvbytes);
  Push(env.pushLog, sess.BuildInsert(sessionTable));

  // The current session: a start time on insert only, whatever the
  // record's load state, so neither a report before the load nor a
  // mount point without a row loses it.
  dbutils::RecUpdateUpbuilder test;
  test.SetValues("fmpid", r.mp, "fsessionid", r.sessionid, "fstarttime", r.recvTime, "flasttime", r.recvTime,
                 "ffrom", r.from, "fstatus", r.type, "fsendbyte", r.sendbytes, "frecvbyte", r.recvbytes);
  // A first report received at 10:00:00 inserts both times as 10:00:00. One received at 10:00:30
  // moves flasttime to 10:00:30 and leaves fstarttime. fsessionid is not kept, so it follows the
  // newest report.
  Push(env.pushLog, BuildUpsertKeeping(test, "gnss_mp_sessions_test_log", {"fmpid", "fstarttime"}));

  // A row that exists keeps its start time.
  dbutils::RecUpdateUpbuilder status;
  status.SetValues("fmpid", r.mp, "fstarttime", r.recvTime, "flasttime", r.recvTime, "ffrom", r.from, "fstatus",
                   r.type, "fsendbyte", r.sendbytes, "frecvbyte", r.recvbytes);
  Push(env.pushMain, BuildUpsertKeeping(status, "gnss_mp_status", {"fstarttime"}));

  // Without a session id only this row is left out; the five texts above have been pushed already.
  if (!r.sessionid.empty()) {
    dbutils::RecUpdateUpbuilder type;
    type.SetValues("fmpid", r.mp, "fsessionid", r.sessionid, "fsendbyte", r.sendbytes, "frecvbyte", r.recvbytes,
                   "fconnected_flag", r.connectedFlag, "fconn_n", r.connN, "fdelaysecs", r.delaysecs, "flogin_t",
                   r.loginT, "ffrom", r.from, "fspeed", r.speed, "ftimestamp", r.sourceTime, "ftime", r.recvTime);
    Push(env.pushLog, type.BuildInsert("gnss_mp_sessions_type_log"));
  }
}

// One row feeds two tables: the fixed statistic log and the table whose name was derived from the
// mount point.
void Offline(const TelemetryEnv& env, const MpReport& r, const std::string& offlineTable) {
  dbutils::RecUpdateUpbuilder row;
  row.SetValues("fmpid", r.mp, "fofflinestart", r.lastDataT, "fofflineend", r.dataT, "fsec", r.disSecs, "ftime",
                r.sourceTime, "flasttime", r.recvTime);
  Push(env.pushLog, row.BuildInsert("gnss_mp_offline_statistic_log"));
  Push(env.pushLog, row.BuildInsert(offlineTable));
}

}  // namespace

const TelemetryEnv& DefaultTelemetryEnv() {
  // Built once, on the first call, and only read afterwards, so handlers on several threads can
  // share it.
  static const TelemetryEnv env = [] {
    TelemetryEnv e;
    e.registries = &DefaultRegistries();
    e.pushLog = [](std::string sql) { PushToQueue(logDbQueue(), std::move(sql)); };
    e.pushMain = [](std::string sql) { PushToQueue(mainDbQueue(), std::move(sql)); };
    e.pushMainExec = [](std::string rowKey, MainExecFn fn) {
      // Each sets its row to the newest state with one write: a newer one
      // replaces the one still waiting.
      (void)mainDbExecQueue().PushLatestDBExecQueue(
          [fn = std::move(fn)](dbutils::DBConn&, dbutils::Writer& w, PrjDBUtils::Db_exec_rec&) -> utils::Error {
            // A MainExecFn returns nothing, so no error is passed on here; an UpsertCallback
            // reports its own failure through LogExecFailure.
            fn(w);
            return {};
          },
          std::move(rowKey), PrjDBUtils::DBExecRerun::kWhenCut, PrjDBUtils::DBExecTx::kOneWrite);
    };
    e.clock = &utils::SystemClock::Instance();
    return e;
  }();
  return env;
}

namespace {

// The throttle is held by shared_ptr so that it can be replaced while a worker is still using the
// former one.
struct ExecFailLog {
  std::mutex mu;
  std::shared_ptr<utils::LogThrottle> throttle = std::make_shared<utils::LogThrottle>(kExecFailLogEvery);
};

ExecFailLog& TheExecFailLog() {
  static auto* l = new ExecFailLog;  // used by queue workers until exit
  return *l;
}

}  // namespace

void SetExecFailLogClock(const utils::Clock* clock) {
  auto t = std::make_shared<utils::LogThrottle>(kExecFailLogEvery, clock);
  // The new throttle is made before the lock is taken, so workers wait only for the pointer swap.
  std::lock_guard lk(TheExecFailLog().mu);
  TheExecFailLog().throttle = std::move(t);
}

void LogExecFailure(const std::string& table, const std::string& sql, const utils::Error& err) {
  // A lock wait, a lost connection or a refused write is the callback
  // queue's to handle (run again, logged there): not the statement's fault.
  if (dbutils::IsTransient(err)) return;
  std::shared_ptr<utils::LogThrottle> throttle;
  {
    // Takes a share of the throttle under the lock and asks it after release, so logging on one
    // worker does not hold up the others here.
    std::lock_guard lk(TheExecFailLog().mu);
    throttle = TheExecFailLog().throttle;
  }
  const std::string number = std::to_string(dbutils::DbErrorNumber(err));
  // A network error is keyed by its number alone, so one outage shares a single allowance across
  // tables. Other errors are counted per table: 1146 on gnss_delay gives "1146:gnss_delay".
  auto held = throttle->Allow(dbutils::IsNetworkError(err) ? number : number + ":" + table);
  if (!held) return;
  utils::GlobalLogger()->WarnTypef("sql", "sql(%s)异常:%s%s", dbutils::MaskSqlForDiagnostics(sql),
                                   dbutils::MaskSqlErrorForDiagnostics(err.Text()), utils::HeldBackSuffix(*held));
}

MainExecFn UpsertCallback(const dbutils::RecUpdateUpbuilder& row, std::string keyFields, std::string table) {
  // The captures are copies, so the callback can run after the caller's row is gone. mutable
  // leaves the owned row non-const inside the body.
  return [row = row, keyFields = std::move(keyFields), table = std::move(table)](dbutils::Writer& c) mutable {
    auto [n, sql, err] = dbutils::ExecuteUpOrInsertByDB(c, row, keyFields, table);
    (void)n;
    if (err) LogExecFailure(table, sql, err);
  };
}

// Appends an update list to the plain insert. A row with id and ftime and keep {"id"} ends in ON
// DUPLICATE KEY UPDATE ftime=VALUES(ftime), with the column spelled as FieldSQLV gives it. An
// empty insert is returned as it is, and Push then drops it.
std::string BuildUpsertKeeping(dbutils::RecUpdateUpbuilder& row, const std::string& table,
                               std::initializer_list<const char*> keep) {
  std::string out = row.BuildInsert(table);
  if (out.empty()) return out;
  std::string sets;
  for (const auto& kv : row.valsMap) {
    bool kept = false;
    for (const char* k : keep) kept = kept || kv.first == k;
    if (kept) continue;
    const std::string col = row.FieldSQLV(kv.first);
    if (!sets.empty()) sets += ',';
    sets += col + "=VALUES(" + col + ")";
  }
  // With each column kept there is nothing to update, and an empty list would be invalid SQL. The
  // plain insert remains, which the server refuses on a duplicate key.
  if (sets.empty()) return out;
  return out + " ON DUPLICATE KEY UPDATE " + sets;
}

void ntripcasterdelay(const wrapper::SuperValue& msg) { ntripcasterdelay(DefaultTelemetryEnv(), msg); }

void ntripcasterdelay(const TelemetryEnv& env, const wrapper::SuperValue& msg) {
  const MpReport r = ReadMpReport(msg, *env.clock);
  const std::string delayTable = MpHash(r.mp, kMpDelayBase);
  const std::string sessionTable = MpHash(r.mp, kMpSessionsBase);
  const std::string offlineTable = MpHash(r.mp, kMpOfflineBase);
  Registries& regs = *env.registries;
  // Called for its effect only: it creates the session record if needed and may post its reload.
  regs.CheckMpseeion(r.mp);
  auto jo = regs.CheckJodevicestatus(r.mp);

  // The analyser types match whatever the plug-in, while "3" and "5" count only from kCasterPlug.
  // A report that fits no branch writes no row but has still made the two lookups above.
  if (r.type == "skyplot") {
    Analyser(env, r, "gnss_rtcm_sky_analyzer", "gnss_rtcm_sky_analyzer_log", *jo, &Jodevice::skytime);
  } else if (r.type == "snr") {
    Analyser(env, r, "gnss_rtcm_snr_analyzer", "gnss_rtcm_snr_analyzer_log", *jo, &Jodevice::snrtime);
  } else if (r.plugid == kCasterPlug && r.type == "3") {
    Session(env, r, delayTable, sessionTable);
  } else if (r.plugid == kCasterPlug && r.type == "5") {
    Offline(env, r, offlineTable);
  }
}

}  // namespace tollgate
