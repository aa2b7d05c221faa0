// The server sessions of a data source's SQL-text passes (see the commit
// protocol in sql_queues.h): those lost on the wire while a transaction may
// have been open (the server keeps such a session, and its row locks, until
// it notices), told by the connection layer (WatchLosses) and ended when a
// pass meets a lock wait; the session that holds a row another client
// keeps; and what the drop rule of a piece that breaks the connection alone
// needs to know of the link.
//
// Thread rule: one SessionBook per data source, shared by the passes of its
// queues and the parts of a pass, with its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "dbconn.h"

namespace tollgate::sqltext {

struct QueueState;

// A server session: its id and the run of the server it belongs to (the
// server's start time in seconds, its clock less its uptime; 0 unknown).
// Ids start again at a restart: an id names a session only within its run.
struct ServerSession {
  uint64_t id = 0;
  int64_t run = 0;
};

// The select expression of the server's run.
inline constexpr const char* kServerRunExpr =
    "CAST(UNIX_TIMESTAMP() - (SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
    "WHERE VARIABLE_NAME = 'UPTIME') AS SIGNED)";
// Runs read on two sessions of one server may differ by rounding.
bool SameRun(int64_t a, int64_t b);
// The run of the server c is on (one round trip); 0 unknown.
int64_t ReadServerRun(dbutils::DBConn& c);

// Sessions recorded before a pass clears those the server no longer has
// (Prune); beyond kLostSessionsCeiling the oldest is forgotten at once
// (logged) whatever it is, so that the book stays bounded.
inline constexpr size_t kLostSessionsKept = 64;
inline constexpr size_t kLostSessionsCeiling = 1024;

class SessionBook {
 public:
  explicit SessionBook(std::string datasourceId = "") : ds_(std::move(datasourceId)) {}
  // A number that grows with each call (orders the losses, the sessions
  // first seen and the commits below).
  uint64_t Next();
  // A connection of the data source lost (or not to be had): noted, and
  // its session recorded when a transaction may have been open on it.
  void OnLoss(const dbutils::ConnLoss& loss);
  // A transaction lost on the wire ran on s: recorded when its run is known.
  void Record(const ServerSession& s);
  // A connection lost or not to be had; the sequence number of that loss.
  uint64_t NoteLoss();
  // The sequence number of the latest loss.
  uint64_t LastLoss() const;
  // Sessions recorded now.
  size_t Recorded() const;
  // A transaction committed on a session first seen at sessionSeq.
  void NoteCommit(uint64_t sessionSeq);
  // Since seq, a transaction committed on a session first seen after it,
  // and no connection was lost but the one noted as upTo (0: none): the
  // link works.
  bool LinkHeldSince(uint64_t seq, uint64_t upTo = 0) const;
  // Ends (KILL) the recorded sessions still there: of the run of c's
  // server (read now), of the same user, idle at least as long as since
  // they were lost. Those gone, ended or of another run are forgotten; busy
  // ones kept. The sessions asked about are taken out of the book
  // meanwhile, so that two passes never end the same one. The number ended.
  int EndLost(dbutils::DBConn& c, const std::string& datasourceId, QueueState& qs);
  // With more than kLostSessionsKept recorded: forgets those the server no
  // longer has (one query, and one for the run), then, while still more,
  // the oldest (logged).
  void Prune(dbutils::DBConn& c);

 private:
  struct Lost {
    ServerSession s;
    std::chrono::steady_clock::time_point at;
  };
  // Takes out the sessions of self's run (forgetting the others' and
  // self's own id), under the lock.
  std::vector<Lost> TakeOfRun(const ServerSession& self);
  void PutBack(std::vector<Lost> keep);
  void LogForgotten(const ServerSession& s) const;
  const std::string ds_;
  mutable std::mutex mu_;
  std::deque<Lost> lost_;
  uint64_t seq_ = 0;
  uint64_t lastLoss_ = 0;
  uint64_t prevLoss_ = 0;  // the loss before lastLoss_
  uint64_t lastFresh_ = 0;  // the latest first-seen sequence of a session that committed
};

// The book of a data source (made at first use, kept for the process).
SessionBook& SessionBookOf(const std::string& datasourceId);

// Makes book the loss observer of the source c's connection comes from
// (once per source: a data source changed gets a new one).
void WatchLosses(dbutils::DBConn& c, SessionBook& book);

// The session that holds the row statements (what a pass ran when it
// waited for a lock) wait for: they run again on a session of their own in
// a transaction rolled back after, waiting at most kBlockerProbeWait
// seconds, while c reads the server's lock-wait tables for the transaction
// they wait for, a transaction that is not itself waiting (another waiter
// ahead of them is never named). "<id> <user>@<host>, idle <n> s" (or
// "busy"); "" when unknown (no wait seen, no PROCESS right to see it, no
// thread for the probe, every transaction in the way waiting itself):
// never a guess.
inline constexpr int kBlockerProbeWait = 2;
std::string NameBlocker(dbutils::DBConn& c, const std::string& datasourceId,
                        const std::vector<std::string>& statements);

}  // namespace tollgate::sqltext
