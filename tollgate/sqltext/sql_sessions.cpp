#include "sql_sessions.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "datasource.h"
#include "dbrows.h"
#include "logger.h"
#include "sql_pass_log.h"
#include "thread.h"

namespace tollgate::sqltext {

SessionBook::KillFailFn KillFailLog(QueueState& qs) {
  return [&qs](const utils::Error& err) { LogFailure("KILL CONNECTION", err, &qs); };
}

namespace {

// "<id> <user>@<host>, idle <n> s" of a row of ID, USER, HOST, TIME, COMMAND.
std::string SessionText(dbutils::Rows& rows) {
  const int64_t id = dbutils::ToSqlValue(rows.Value(0)).AsInt64(0);
  const std::string user = dbutils::ToSqlValue(rows.Value(1)).AsString("");
  const std::string host = dbutils::ToSqlValue(rows.Value(2)).AsString("");
  const bool idle = dbutils::ToSqlValue(rows.Value(4)).AsString("") == "Sleep";
  return std::to_string(id) + " " + user + "@" + host + (idle ? ", idle " : ", busy ") +
         std::to_string(dbutils::ToSqlValue(rows.Value(3)).AsInt64(0)) + " s";
}

// The probe waits for a table lock: its state, the other sessions in that
// state, and the holder where the metadata-lock table (a plugin of the
// server) names one; false when the probe waits for no table lock.
bool TableLockWait(dbutils::DBConn& c, int64_t probeId, const std::string& table, Blocker& b) {
  auto [st, err] = c.Query("SELECT STATE FROM information_schema.PROCESSLIST WHERE ID = ?", {probeId});
  if (err || !st || !st->Next()) return false;
  const std::string state = dbutils::ToSqlValue(st->Value(0)).AsString("");
  if (!state.starts_with("Waiting for ")) return false;
  b.tableLock = state;
  b.alsoWaiting = dbutils::GetFirstValAsInt64(
      c, 0, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE = ? AND ID <> ?", {state, probeId});
  const bool global = state.find("global") != std::string::npos || state.find("backup") != std::string::npos;
  auto [rows, merr] = c.Query(
      "SELECT p.ID, p.USER, p.HOST, p.TIME, p.COMMAND FROM information_schema.METADATA_LOCK_INFO m "
      "JOIN information_schema.PROCESSLIST p ON p.ID = m.THREAD_ID "
      "WHERE m.THREAD_ID <> ? AND COALESCE(p.STATE, '') NOT LIKE 'Waiting for %' AND " +
          std::string(global ? "(m.LOCK_TYPE LIKE '%global%' OR m.LOCK_TYPE LIKE '%backup%') "
                             : "m.TABLE_SCHEMA = DATABASE() AND m.TABLE_NAME = ? ") +
          "ORDER BY p.TIME DESC LIMIT 1",
      global ? dbutils::SqlArgs{probeId} : dbutils::SqlArgs{probeId, table});
  if (!merr && rows && rows->Next()) b.who = SessionText(*rows);
  return true;
}

}  // namespace

Blocker NameBlocker(dbutils::DBConn& c, const std::string& datasourceId, const std::vector<std::string>& statements,
                    const std::string& table) {
  Blocker b;
  if (statements.empty()) return b;
  auto [probe, err] = PrjConf::GetDBConn(datasourceId);
  if (err || !probe || PassWrites::Of(*probe).BeginTrans()) return b;
  const int64_t probeId = dbutils::GetFirstValAsInt64(*probe, 0, "SELECT CONNECTION_ID()");
  if (probeId <= 0) {
    (void)probe->Close();
    return b;
  }
  // The statements run again on the probe (rolled back whatever they do),
  // waiting for the row or the table at most kBlockerProbeWait.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  auto run = [&] {
    utils::SetCurrentThreadName("sqltext-probe");
    (void)utils::Guarded(
        [&] {
          for (const auto& sql : statements) {
            const std::string wait = std::to_string(kBlockerProbeWait);
            const std::string bounded =
                "SET STATEMENT innodb_lock_wait_timeout=" + wait + ", lock_wait_timeout=" + wait + " FOR " + sql;
            if (PassWrites::Of(*probe).ExecSql(bounded).second) break;
          }
        },
        "NameBlocker probe");
    std::lock_guard lk(mu);
    done = true;
    cv.notify_all();
  };
  // No thread to be had: the holder is unknown. The thread is joined
  // however this ends (a throw goes on to the caller's guard once it is).
  std::thread runner;
  try {
    runner = std::thread(run);
  } catch (const std::system_error&) {
    (void)PassWrites::Of(*probe).RollBack();
    (void)probe->Close();
    return b;
  }
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{runner};
  // While the probe waits, the server's lock-wait tables name the
  // transaction it waits for, and so its session: one that is not itself
  // waiting (a transaction that waits for the row ahead of the probe is
  // listed as blocking it too). The server renews those
  // tables only when they were not read for 100 ms: they are read each
  // kReadEvery, the first time once the probe had time to begin waiting.
  constexpr auto kReadEvery = std::chrono::milliseconds(150);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kBlockerProbeWait);
  auto probeEnded = [&](std::chrono::steady_clock::time_point at) {
    std::unique_lock lk(mu);
    return cv.wait_until(lk, std::min(until, at), [&] { return done; }) || std::chrono::steady_clock::now() >= until;
  };
  bool rowWaitsSeen = true;  // the lock-wait tables can be read (the PROCESS right)
  for (bool ended = probeEnded(std::chrono::steady_clock::now() + kReadEvery); !ended;) {
    // A table held: no row lock is waited for.
    if (TableLockWait(c, probeId, table, b)) break;
    if (rowWaitsSeen) {
      auto [rows, qerr] = c.Query(
          "SELECT p.ID, p.USER, p.HOST, p.TIME, p.COMMAND FROM information_schema.INNODB_LOCK_WAITS w "
          "JOIN information_schema.INNODB_TRX r ON r.trx_id = w.requesting_trx_id "
          "JOIN information_schema.INNODB_TRX b ON b.trx_id = w.blocking_trx_id "
          "JOIN information_schema.PROCESSLIST p ON p.ID = b.trx_mysql_thread_id "
          "WHERE r.trx_mysql_thread_id = " + std::to_string(probeId) + " AND b.trx_state <> 'LOCK WAIT' "
          "ORDER BY b.trx_started LIMIT 1");
      if (qerr) {
        rowWaitsSeen = false;  // no PROCESS right, or the connection went: unknown
      } else if (rows && rows->Next()) {
        b.who = SessionText(*rows);
        break;
      }
    }
    // Not waiting yet: asked again while the probe runs.
    ended = probeEnded(std::chrono::steady_clock::now() + kReadEvery);
  }
  runner.join();
  (void)PassWrites::Of(*probe).RollBack();
  (void)probe->Close();
  return b;
}

}  // namespace tollgate::sqltext
