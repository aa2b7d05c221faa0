#include "sessionbook.h"
#include "writer.h"

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "dbrows.h"
#include "logger.h"
#include "sqlmask.h"

namespace dbutils {


bool SameRun(int64_t a, int64_t b) { return a != 0 && a == b; }

int64_t ReadServerRun(DBConn& c) {
  return GetFirstValAsInt64(c, 0, std::string("SELECT ") + kServerRunExpr);
}

namespace {

// The session c holds and the run of its server, read now (a connection
// lost just before is made anew).
ServerSession SelfOf(DBConn& c) {
  const int64_t run = ReadServerRun(c);
  return {c.SessionId(), run};
}

}  // namespace

uint64_t SessionBook::Next() {
  std::lock_guard lk(mu_);
  return ++seq_;
}

void SessionBook::OnLoss(const ConnLoss& loss) {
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

void SessionBook::Forget(const ServerSession& s) {
  std::lock_guard lk(mu_);
  for (auto it = lost_.begin(); it != lost_.end();) {
    if (it->s.id == s.id && SameRun(it->s.run, s.run)) it = lost_.erase(it);
    else ++it;
  }
}

void SessionBook::LogEnded(uint64_t id, int64_t idleSec) const {
  utils::GlobalLogger()->WarnTypef("SQL", "SQL队列[%s]结束会话%d:断线时它的事务未结束(空闲%d秒)", ds_,
                                   static_cast<int64_t>(id), idleSec);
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
bool SeenSessions(DBConn& c, const std::string& ids, std::map<uint64_t, Seen>& seen) {
  auto [rows, err] = c.Query("SELECT ID, COMMAND = 'Sleep', TIME FROM information_schema.PROCESSLIST "
                             "WHERE USER = SUBSTRING_INDEX(USER(), '@', 1) AND ID IN (" + ids + ")");
  if (err) return false;
  while (rows && rows->Next()) {
    Seen s;
    s.idle = ToSqlValue(rows->Value(1)).AsInt64(0) == 1;
    s.idleSec = ToSqlValue(rows->Value(2)).AsInt64(0);
    seen[static_cast<uint64_t>(ToSqlValue(rows->Value(0)).AsInt64(0))] = s;
  }
  return true;
}

}  // namespace

void SessionBook::Prune(DBConn& c) {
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

int SessionBook::EndLost(DBConn& c, const KillFailFn& onKillFailed) {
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
    auto [n, e] = Writer(c, WriteKey()).ExecSql("KILL CONNECTION " + std::to_string(l.s.id));
    if (e && DbErrorNumber(e) != 1094) {
      if (onKillFailed) onKillFailed(e);
      else
        utils::GlobalLogger()->WarnTypef("SQL", "SQL队列[%s]结束会话%d失败:%s", ds_, static_cast<int64_t>(l.s.id),
                                         MaskSqlErrorForDiagnostics(e.Text()));
      keep.push_back(l);
      continue;
    }
    if (!e) ended++;
    LogEnded(l.s.id, it->second.idleSec);
  }
  PutBack(std::move(keep));
  return ended;
}

SessionFate SessionBook::EndSession(DBConn& c, const ServerSession& s) {
  if (s.id == 0) return SessionFate::kGone;
  const ServerSession self = SelfOf(c);
  if (self.run == 0) return SessionFate::kUnknown;
  // Ids start again at a restart: a session of another run is gone. One
  // whose run was never read is taken for one of this run.
  if ((s.run != 0 && !SameRun(self.run, s.run)) || self.id == s.id) {
    Forget(s);
    return SessionFate::kGone;
  }
  std::map<uint64_t, Seen> seen;
  if (!SeenSessions(c, std::to_string(s.id), seen)) return SessionFate::kUnknown;
  auto it = seen.find(s.id);
  if (it == seen.end()) {
    Forget(s);
    return SessionFate::kGone;
  }
  // A statement running may still commit: asked again later.
  if (!it->second.idle) return SessionFate::kBusy;
  auto [n, e] = Writer(c, WriteKey()).ExecSql("KILL CONNECTION " + std::to_string(s.id));
  if (e && DbErrorNumber(e) != 1094) return SessionFate::kUnknown;
  Forget(s);
  if (e) return SessionFate::kGone;  // ended meanwhile
  LogEnded(s.id, it->second.idleSec);
  return SessionFate::kEnded;
}

void WatchLosses(DBConn& c, SessionBook& book) {
  DBPool* pool = c.Pool();
  if (pool == nullptr || !pool->Source() || pool->Source()->HasLossObserver()) return;
  pool->Source()->SetLossObserver([&book](const ConnLoss& loss) { book.OnLoss(loss); });
}

}  // namespace dbutils
