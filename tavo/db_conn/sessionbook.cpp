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

uint64_t SessionBook::Next() {
  std::lock_guard lk(mu_);
  return ++seq_;
}

void SessionBook::OnLoss(const ConnLoss& loss) {
  if (loss.inTx) Record({loss.sessionId, loss.at});
  (void)NoteLoss();
}

void SessionBook::Record(const ServerSession& s) {
  if (s.id == 0) return;
  ServerSession dropped;
  {
    std::lock_guard lk(mu_);
    for (const auto& l : lost_)
      if (l.id == s.id) return;
    if (lost_.size() >= kLostSessionsCeiling) {
      dropped = lost_.front();
      lost_.pop_front();
    }
    lost_.push_back({s.id, s.at == std::chrono::steady_clock::time_point{} ? std::chrono::steady_clock::now() : s.at});
  }
  if (dropped.id != 0) LogForgotten(dropped);
}

void SessionBook::Forget(const ServerSession& s) {
  std::lock_guard lk(mu_);
  std::erase_if(lost_, [&](const ServerSession& l) { return l.id == s.id; });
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

std::vector<ServerSession> SessionBook::TakeAll() {
  std::lock_guard lk(mu_);
  std::vector<ServerSession> all(lost_.begin(), lost_.end());
  lost_.clear();
  return all;
}

void SessionBook::PutBack(std::vector<ServerSession> keep) {
  if (keep.empty()) return;
  std::lock_guard lk(mu_);
  // Before those recorded meanwhile: they are older.
  lost_.insert(lost_.begin(), keep.begin(), keep.end());
}

namespace {

using Clock = std::chrono::steady_clock;

// What the server shows of the ids asked about: those it has with the
// asker's user, as its process list names the asker's own session (whole:
// a name may hold '@'), the asker excluded; whether idle ("Sleep") and for how
// many seconds, and its Uptime; asked is this process's time before the
// question left, answered after the answer came.
struct Shown {
  bool idle = false;
  int64_t idleSec = 0;
  int64_t idleMs = 0;
};
struct Look {
  std::map<uint64_t, Shown> ids;
  int64_t uptime = -1;  // -1 not read
  Clock::time_point asked, answered;
};
// False when the server cannot be asked.
bool LookUp(DBConn& c, const std::vector<ServerSession>& of, Look& look) {
  std::string ids;
  for (const auto& s : of) ids += (ids.empty() ? "" : ",") + std::to_string(s.id);
  look.asked = Clock::now();
  auto [rows, err] = c.Query(
      "SELECT ID, COMMAND = 'Sleep', TIME, FLOOR(TIME_MS), (SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
      "WHERE VARIABLE_NAME = 'UPTIME') FROM information_schema.PROCESSLIST "
      "WHERE USER = (SELECT USER FROM information_schema.PROCESSLIST WHERE ID = CONNECTION_ID()) "
      "AND ID <> CONNECTION_ID() AND ID IN (" + ids + ")");
  look.answered = Clock::now();
  if (err) return false;
  while (rows && rows->Next()) {
    Shown s;
    s.idle = ToSqlValue(rows->Value(1)).AsInt64(0) == 1;
    s.idleSec = ToSqlValue(rows->Value(2)).AsInt64(0);
    s.idleMs = ToSqlValue(rows->Value(3)).AsInt64(0);
    look.uptime = ToSqlValue(rows->Value(4)).AsInt64(-1);
    look.ids[static_cast<uint64_t>(ToSqlValue(rows->Value(0)).AsInt64(0))] = s;
  }
  return true;
}

// What the server shows under s's id, idle: another session (the server
// started since s.at: its Uptime, whole seconds, shorter than the time
// since s.at), s itself (idle since s.at, within the question's round
// trip, or on a server up since s.at), or not known.
enum class IdleIs { kOurs, kAnother, kUnknown };
IdleIs WhoseIdle(const Look& look, const ServerSession& s, const Shown& shown) {
  if (s.at == Clock::time_point{}) return IdleIs::kUnknown;
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const int64_t sinceMs = duration_cast<milliseconds>(look.asked - s.at).count();
  if (look.uptime >= 0 && (look.uptime + 1) * 1000 <= sinceMs) return IdleIs::kAnother;
  if (shown.idleMs >= sinceMs) return IdleIs::kOurs;
  if (look.uptime >= 0 && look.uptime * 1000 >= duration_cast<milliseconds>(look.answered - s.at).count())
    return IdleIs::kOurs;
  return IdleIs::kUnknown;
}

}  // namespace

void SessionBook::Prune(DBConn& c) {
  if (Recorded() <= kLostSessionsKept) return;
  std::vector<ServerSession> mine = TakeAll();
  Look look;
  if (!mine.empty() && !LookUp(c, mine, look)) {
    PutBack(std::move(mine));  // not known: asked again at the next pass
    return;
  }
  std::vector<ServerSession> keep;
  for (const auto& l : mine)
    if (look.ids.count(l.id)) keep.push_back(l);
  std::vector<ServerSession> dropped;
  {
    std::lock_guard lk(mu_);
    lost_.insert(lost_.begin(), keep.begin(), keep.end());
    while (lost_.size() > kLostSessionsKept) {
      dropped.push_back(lost_.front());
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
  // Taken out of the book: another pass meanwhile asks about none of them.
  std::vector<ServerSession> mine = TakeAll();
  if (mine.empty()) return 0;
  Look look;
  if (!LookUp(c, mine, look)) {
    PutBack(std::move(mine));
    return 0;
  }
  std::vector<ServerSession> keep;
  int ended = 0;
  for (const auto& l : mine) {
    auto it = look.ids.find(l.id);
    if (it == look.ids.end()) continue;  // gone
    const IdleIs idle = it->second.idle ? WhoseIdle(look, l, it->second) : IdleIs::kUnknown;
    if (idle == IdleIs::kAnother) continue;  // gone with the server's restart
    if (idle != IdleIs::kOurs) {
      keep.push_back(l);  // busy, or not known to be ours: asked again at the next wait
      continue;
    }
    auto [n, e] = Writer(c, WriteKey()).ExecSql("KILL CONNECTION " + std::to_string(l.id));
    if (e && DbErrorNumber(e) != 1094) {
      if (onKillFailed) onKillFailed(e);
      else
        utils::GlobalLogger()->WarnTypef("SQL", "SQL队列[%s]结束会话%d失败:%s", ds_, static_cast<int64_t>(l.id),
                                         MaskSqlErrorForDiagnostics(e.Text()));
      keep.push_back(l);
      continue;
    }
    if (!e) ended++;
    LogEnded(l.id, it->second.idleSec);
  }
  PutBack(std::move(keep));
  return ended;
}

SessionFate SessionBook::EndSession(DBConn& c, const ServerSession& s) {
  if (s.id == 0) return SessionFate::kGone;
  Look look;
  if (!LookUp(c, {s}, look)) return SessionFate::kUnknown;
  auto it = look.ids.find(s.id);
  if (it == look.ids.end()) {
    Forget(s);
    return SessionFate::kGone;
  }
  // A statement running may still commit: asked again later.
  if (!it->second.idle) return SessionFate::kBusy;
  switch (WhoseIdle(look, s, it->second)) {
    case IdleIs::kOurs:
      break;
    case IdleIs::kAnother:  // the server started since: s went with it
      Forget(s);
      return SessionFate::kGone;
    case IdleIs::kUnknown:
      return SessionFate::kUnknown;
  }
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
