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

std::string NameBlocker(dbutils::DBConn& c, const std::string& datasourceId,
                        const std::vector<std::string>& statements) {
  if (statements.empty()) return "";
  auto [probe, err] = PrjConf::GetDBConn(datasourceId);
  if (err || !probe || probe->BeginTrans()) return "";
  const int64_t probeId = dbutils::GetFirstValAsInt64(*probe, 0, "SELECT CONNECTION_ID()");
  if (probeId <= 0) {
    (void)probe->Close();
    return "";
  }
  // The statements run again on the probe (rolled back whatever they do),
  // waiting for the row at most kBlockerProbeWait.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  auto run = [&] {
    utils::SetCurrentThreadName("sqltext-probe");
    (void)utils::Guarded(
        [&] {
          for (const auto& sql : statements) {
            const std::string bounded =
                "SET STATEMENT innodb_lock_wait_timeout=" + std::to_string(kBlockerProbeWait) + " FOR " + sql;
            if (probe->ExecSql(bounded).second) break;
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
    (void)probe->RollBack();
    (void)probe->Close();
    return "";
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
  std::string who;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kBlockerProbeWait);
  auto probeEnded = [&](std::chrono::steady_clock::time_point at) {
    std::unique_lock lk(mu);
    return cv.wait_until(lk, std::min(until, at), [&] { return done; }) || std::chrono::steady_clock::now() >= until;
  };
  for (bool ended = probeEnded(std::chrono::steady_clock::now() + kReadEvery); !ended;) {
    auto [rows, qerr] = c.Query(
        "SELECT p.ID, p.USER, p.HOST, p.TIME, p.COMMAND FROM information_schema.INNODB_LOCK_WAITS w "
        "JOIN information_schema.INNODB_TRX r ON r.trx_id = w.requesting_trx_id "
        "JOIN information_schema.INNODB_TRX b ON b.trx_id = w.blocking_trx_id "
        "JOIN information_schema.PROCESSLIST p ON p.ID = b.trx_mysql_thread_id "
        "WHERE r.trx_mysql_thread_id = " + std::to_string(probeId) + " AND b.trx_state <> 'LOCK WAIT' "
        "ORDER BY b.trx_started LIMIT 1");
    if (qerr) break;  // no PROCESS right, or the connection went: unknown
    if (rows && rows->Next()) {
      const int64_t id = dbutils::ToSqlValue(rows->Value(0)).AsInt64(0);
      const std::string user = dbutils::ToSqlValue(rows->Value(1)).AsString("");
      const std::string host = dbutils::ToSqlValue(rows->Value(2)).AsString("");
      const bool idle = dbutils::ToSqlValue(rows->Value(4)).AsString("") == "Sleep";
      who = std::to_string(id) + " " + user + "@" + host + (idle ? ", idle " : ", busy ") +
            std::to_string(dbutils::ToSqlValue(rows->Value(3)).AsInt64(0)) + " s";
      break;
    }
    // Not waiting yet: asked again while the probe runs.
    ended = probeEnded(std::chrono::steady_clock::now() + kReadEvery);
  }
  runner.join();
  (void)probe->RollBack();
  (void)probe->Close();
  return who;
}

}  // namespace tollgate::sqltext
