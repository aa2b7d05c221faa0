#include "sql_sessions.h"

#include <map>
#include <memory>
#include <vector>

#include "dbrows.h"
#include "logger.h"
#include "sql_pass_log.h"

namespace tollgate::sqltext {

bool SameRun(int64_t a, int64_t b) { return a != 0 && b != 0 && (a > b ? a - b : b - a) <= 2; }

int64_t ReadServerRun(dbutils::DBConn& c) {
  return dbutils::GetFirstValAsInt64(c, 0, std::string("SELECT ") + kServerRunExpr);
}

uint64_t SessionBook::Next() {
  std::lock_guard lk(mu_);
  return ++seq_;
}

void SessionBook::Record(const ServerSession& s) {
  if (s.id == 0 || s.run == 0) return;
  std::lock_guard lk(mu_);
  for (const auto& l : lost_)
    if (l.s.id == s.id && SameRun(l.s.run, s.run)) return;
  if (lost_.size() >= kLostSessionsKept) lost_.pop_front();
  lost_.push_back({s, std::chrono::steady_clock::now()});
}

uint64_t SessionBook::NoteLoss() {
  std::lock_guard lk(mu_);
  lastLoss_ = ++seq_;
  return lastLoss_;
}

void SessionBook::NoteCommit(uint64_t sessionSeq) {
  std::lock_guard lk(mu_);
  if (sessionSeq > lastFresh_) lastFresh_ = sessionSeq;
}

bool SessionBook::LinkHeldSince(uint64_t seq) const {
  std::lock_guard lk(mu_);
  return lastFresh_ > seq && lastLoss_ <= seq;
}

int SessionBook::EndLost(dbutils::DBConn& c, const ServerSession& self, const std::string& datasourceId,
                         QueueState& qs) {
  if (self.run == 0) return 0;  // no run to compare with
  std::vector<Lost> mine;
  {
    std::lock_guard lk(mu_);
    // Another run's sessions are gone with it; an id of ours may now name
    // anyone's.
    for (auto it = lost_.begin(); it != lost_.end();) {
      if (!SameRun(it->s.run, self.run) || it->s.id == self.id) {
        it = lost_.erase(it);
        continue;
      }
      mine.push_back(*it++);
    }
  }
  if (mine.empty()) return 0;
  std::string ids;
  for (const auto& l : mine) ids += (ids.empty() ? "" : ",") + std::to_string(l.s.id);
  auto [rows, err] = c.Query("SELECT ID, COMMAND = 'Sleep', TIME, USER = SUBSTRING_INDEX(USER(), '@', 1) "
                             "FROM information_schema.PROCESSLIST WHERE ID IN (" + ids + ")");
  if (err) return 0;
  struct Seen {
    bool idle = false;
    int64_t idleSec = 0;
    bool sameUser = false;
  };
  std::map<uint64_t, Seen> seen;
  while (rows && rows->Next()) {
    Seen s;
    s.idle = dbutils::ToSqlValue(rows->Value(1)).AsInt64(0) == 1;
    s.idleSec = dbutils::ToSqlValue(rows->Value(2)).AsInt64(0);
    s.sameUser = dbutils::ToSqlValue(rows->Value(3)).AsInt64(0) == 1;
    seen[static_cast<uint64_t>(dbutils::ToSqlValue(rows->Value(0)).AsInt64(0))] = s;
  }
  const auto now = std::chrono::steady_clock::now();
  std::vector<uint64_t> forget;
  int ended = 0;
  for (const auto& l : mine) {
    auto it = seen.find(l.s.id);
    if (it == seen.end() || !it->second.sameUser) {
      forget.push_back(l.s.id);
      continue;
    }
    const int64_t since = std::chrono::duration_cast<std::chrono::seconds>(now - l.at).count();
    // TIME counts whole seconds of its last statement's end.
    if (!it->second.idle || it->second.idleSec + 1 < since) continue;  // busy: asked again at the next wait
    forget.push_back(l.s.id);
    auto [n, e] = c.ExecSql("KILL CONNECTION " + std::to_string(l.s.id));
    if (e && dbutils::DbErrorNumber(e) != 1094) {
      LogFailure("KILL CONNECTION", e, &qs);
      continue;
    }
    if (!e) ended++;
    utils::GlobalLogger()->WarnTypef("SQL", "SQL队列[%s]结束会话%d:断线时它的事务未结束(空闲%d秒)", datasourceId,
                                     static_cast<int64_t>(l.s.id), it->second.idleSec);
  }
  std::lock_guard lk(mu_);
  for (uint64_t id : forget) {
    for (auto it = lost_.begin(); it != lost_.end(); ++it) {
      if (it->s.id == id && SameRun(it->s.run, self.run)) {
        lost_.erase(it);
        break;
      }
    }
  }
  return ended;
}

SessionBook& SessionBookOf(const std::string& datasourceId) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<SessionBook>> books;
  std::lock_guard lk(mu);
  auto& b = books[datasourceId];
  if (!b) b = std::make_unique<SessionBook>();
  return *b;
}

std::string NameBlocker(dbutils::DBConn& c) {
  auto [rows, err] = c.Query(
      "SELECT p.ID, p.USER, p.HOST, p.TIME, p.COMMAND FROM information_schema.INNODB_TRX t "
      "JOIN information_schema.PROCESSLIST p ON p.ID = t.trx_mysql_thread_id "
      "WHERE p.ID <> CONNECTION_ID() AND t.trx_lock_structs > 0 "
      "ORDER BY p.COMMAND = 'Sleep' DESC, t.trx_started LIMIT 1");
  if (err || !rows || !rows->Next()) return "";
  const int64_t id = dbutils::ToSqlValue(rows->Value(0)).AsInt64(0);
  const std::string user = dbutils::ToSqlValue(rows->Value(1)).AsString("");
  const std::string host = dbutils::ToSqlValue(rows->Value(2)).AsString("");
  const bool idle = dbutils::ToSqlValue(rows->Value(4)).AsString("") == "Sleep";
  return std::to_string(id) + " " + user + "@" + host + (idle ? ", idle " : ", busy ") +
         std::to_string(dbutils::ToSqlValue(rows->Value(3)).AsInt64(0)) + " s";
}

}  // namespace tollgate::sqltext
