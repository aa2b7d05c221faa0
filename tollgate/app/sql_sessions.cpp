#include "sql_sessions.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "datasource.h"
#include "dbrows.h"
#include "logger.h"
#include "sql_pass_log.h"
#include "thread.h"

namespace tollgate::sqltext {

bool SameRun(int64_t a, int64_t b) { return a != 0 && b != 0 && (a > b ? a - b : b - a) <= 2; }

int64_t ReadServerRun(dbutils::DBConn& c) {
  return dbutils::GetFirstValAsInt64(c, 0, std::string("SELECT ") + kServerRunExpr);
}

namespace {

// The session c holds and the run of its server, read now (a connection
// lost just before is made anew).
ServerSession SelfOf(dbutils::DBConn& c) {
  const int64_t run = ReadServerRun(c);
  return {c.SessionId(), run};
}

}  // namespace

uint64_t SessionBook::Next() {
  std::lock_guard lk(mu_);
  return ++seq_;
}

void SessionBook::OnLoss(const dbutils::ConnLoss& loss) {
  if (loss.inTx) Record({loss.sessionId, loss.serverRun});
  (void)NoteLoss();
}

void SessionBook::Record(const ServerSession& s) {
  if (s.id == 0 || s.run == 0) return;
  ServerSession dropped;
  {
    std::lock_guard lk(mu_);
    for (const auto& l : lost_)
      if (l.s.id == s.id && SameRun(l.s.run, s.run)) return;
    if (lost_.size() >= kLostSessionsCeiling) {
      dropped = lost_.front().s;
      lost_.pop_front();
    }
    lost_.push_back({s, std::chrono::steady_clock::now()});
  }
  if (dropped.id != 0) LogForgotten(dropped);
}

void SessionBook::LogForgotten(const ServerSession& s) const {
  utils::GlobalLogger()->WarnTypef("SQL", "SQL队列[%s]断线会话记录已满,不再跟踪会话%d(服务器上可能仍在)", ds_,
                                   static_cast<int64_t>(s.id));
}

uint64_t SessionBook::NoteLoss() {
  std::lock_guard lk(mu_);
  prevLoss_ = lastLoss_;
  lastLoss_ = ++seq_;
  return lastLoss_;
}

uint64_t SessionBook::LastLoss() const {
  std::lock_guard lk(mu_);
  return lastLoss_;
}

size_t SessionBook::Recorded() const {
  std::lock_guard lk(mu_);
  return lost_.size();
}

std::vector<SessionBook::Lost> SessionBook::TakeOfRun(const ServerSession& self) {
  std::vector<Lost> mine;
  std::lock_guard lk(mu_);
  // Another run's sessions are gone with it; an id of ours may now name
  // anyone's.
  for (auto it = lost_.begin(); it != lost_.end();) {
    if (SameRun(it->s.run, self.run) && it->s.id != self.id) mine.push_back(*it);
    it = lost_.erase(it);
  }
  return mine;
}

void SessionBook::PutBack(std::vector<Lost> keep) {
  if (keep.empty()) return;
  std::lock_guard lk(mu_);
  // Before those recorded meanwhile: they are older.
  lost_.insert(lost_.begin(), keep.begin(), keep.end());
}

namespace {

// Of ids, those the server has with the session's user: whether idle
// ("Sleep") and for how many seconds. False when it cannot be asked.
struct Seen {
  bool idle = false;
  int64_t idleSec = 0;
};
bool SeenSessions(dbutils::DBConn& c, const std::string& ids, std::map<uint64_t, Seen>& seen) {
  auto [rows, err] = c.Query("SELECT ID, COMMAND = 'Sleep', TIME FROM information_schema.PROCESSLIST "
                             "WHERE USER = SUBSTRING_INDEX(USER(), '@', 1) AND ID IN (" + ids + ")");
  if (err) return false;
  while (rows && rows->Next()) {
    Seen s;
    s.idle = dbutils::ToSqlValue(rows->Value(1)).AsInt64(0) == 1;
    s.idleSec = dbutils::ToSqlValue(rows->Value(2)).AsInt64(0);
    seen[static_cast<uint64_t>(dbutils::ToSqlValue(rows->Value(0)).AsInt64(0))] = s;
  }
  return true;
}

}  // namespace

void SessionBook::Prune(dbutils::DBConn& c) {
  if (Recorded() <= kLostSessionsKept) return;
  const ServerSession self = SelfOf(c);
  if (self.run == 0) return;
  std::vector<Lost> mine = TakeOfRun(self);
  std::string ids;
  for (const auto& l : mine) ids += (ids.empty() ? "" : ",") + std::to_string(l.s.id);
  std::map<uint64_t, Seen> seen;
  if (!ids.empty() && !SeenSessions(c, ids, seen)) {
    PutBack(std::move(mine));  // not known: asked again at the next pass
    return;
  }
  std::vector<Lost> keep;
  for (const auto& l : mine)
    if (seen.count(l.s.id)) keep.push_back(l);
  std::vector<ServerSession> dropped;
  {
    std::lock_guard lk(mu_);
    lost_.insert(lost_.begin(), keep.begin(), keep.end());
    while (lost_.size() > kLostSessionsKept) {
      dropped.push_back(lost_.front().s);
      lost_.pop_front();
    }
  }
  for (const auto& s : dropped) LogForgotten(s);
}

void SessionBook::NoteCommit(uint64_t sessionSeq) {
  std::lock_guard lk(mu_);
  if (sessionSeq > lastFresh_) lastFresh_ = sessionSeq;
}

bool SessionBook::LinkHeldSince(uint64_t seq, uint64_t upTo) const {
  std::lock_guard lk(mu_);
  return lastFresh_ > seq && (lastLoss_ <= seq || (upTo != 0 && lastLoss_ == upTo && prevLoss_ <= seq));
}

int SessionBook::EndLost(dbutils::DBConn& c, const std::string& datasourceId, QueueState& qs) {
  if (Recorded() == 0) return 0;
  const ServerSession self = SelfOf(c);
  if (self.run == 0) return 0;  // no run to compare with
  // Taken out of the book: another pass meanwhile asks about none of them.
  std::vector<Lost> mine = TakeOfRun(self);
  if (mine.empty()) return 0;
  std::string ids;
  for (const auto& l : mine) ids += (ids.empty() ? "" : ",") + std::to_string(l.s.id);
  std::map<uint64_t, Seen> seen;
  if (!SeenSessions(c, ids, seen)) {
    PutBack(std::move(mine));
    return 0;
  }
  const auto now = std::chrono::steady_clock::now();
  std::vector<Lost> keep;
  int ended = 0;
  for (const auto& l : mine) {
    auto it = seen.find(l.s.id);
    if (it == seen.end()) continue;  // gone, or the id is another user's now
    const int64_t since = std::chrono::duration_cast<std::chrono::seconds>(now - l.at).count();
    // TIME counts whole seconds of its last statement's end.
    if (!it->second.idle || it->second.idleSec + 1 < since) {
      keep.push_back(l);  // busy: asked again at the next wait
      continue;
    }
    auto [n, e] = c.ExecSql("KILL CONNECTION " + std::to_string(l.s.id));
    if (e && dbutils::DbErrorNumber(e) != 1094) {
      LogFailure("KILL CONNECTION", e, &qs);
      keep.push_back(l);
      continue;
    }
    if (!e) ended++;
    utils::GlobalLogger()->WarnTypef("SQL", "SQL队列[%s]结束会话%d:断线时它的事务未结束(空闲%d秒)", datasourceId,
                                     static_cast<int64_t>(l.s.id), it->second.idleSec);
  }
  PutBack(std::move(keep));
  return ended;
}

SessionBook& SessionBookOf(const std::string& datasourceId) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<SessionBook>> books;
  std::lock_guard lk(mu);
  auto& b = books[datasourceId];
  if (!b) b = std::make_unique<SessionBook>(datasourceId);
  return *b;
}

void WatchLosses(dbutils::DBConn& c, SessionBook& book) {
  dbutils::DBPool* pool = c.Pool();
  if (pool == nullptr || !pool->Source() || pool->Source()->HasLossObserver()) return;
  pool->Source()->SetLossObserver([&book](const dbutils::ConnLoss& loss) { book.OnLoss(loss); });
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
