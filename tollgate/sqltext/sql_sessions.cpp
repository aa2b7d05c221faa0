#include "sql_pass_writes.h"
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
#include "lockholder.h"
#include "logger.h"
#include "sql_pass_log.h"
#include "thread.h"

namespace tollgate::sqltext {

SessionBook::KillFailFn KillFailLog(QueueState& qs) {
  return [&qs](const utils::Error& err) { LogFailure("KILL CONNECTION", err, &qs); };
}

Blocker NameBlocker(const PassWrites& writes, dbutils::DBConn& c, const std::string& datasourceId,
                    const std::vector<std::string>& statements, const std::string& table) {
  Blocker b;
  if (statements.empty()) return b;
  auto [probe, err] = PrjConf::GetDBConn(datasourceId);
  if (err || !probe || writes.Of(*probe).BeginTrans()) return b;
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
            if (writes.Of(*probe).ExecSql(bounded).second) break;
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
    (void)writes.Of(*probe).RollBack();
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
  bool rowsSeen = true;  // the lock-wait tables can be read (the PROCESS right)
  for (bool ended = probeEnded(std::chrono::steady_clock::now() + kReadEvery); !ended;) {
    const dbutils::LockWait w = dbutils::ReadLockWait(c, probeId, table, rowsSeen);
    if (w.kind != dbutils::LockKind::kNone) {
      b.kind = w.kind;
      b.who = w.who;
      b.tableLock = w.state;
      b.alsoWaiting = w.alsoWaiting;
      break;
    }
    // Not waiting yet: asked again while the probe runs.
    ended = probeEnded(std::chrono::steady_clock::now() + kReadEvery);
  }
  runner.join();
  (void)writes.Of(*probe).RollBack();
  (void)probe->Close();
  return b;
}

}  // namespace tollgate::sqltext
