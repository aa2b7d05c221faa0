// The server sessions of a data source's SQL-text passes (see the commit
// protocol in sql_queues.h): those lost on the wire while a transaction was
// open (the server keeps such a session, and its row locks, until it
// notices), ended when a pass meets a lock wait; the session that most
// likely holds a row another client keeps; and what the drop rule of a
// piece that breaks the connection alone needs to know of the link.
//
// Thread rule: one SessionBook per data source, shared by the passes of its
// queues and the parts of a pass, with its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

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

// Sessions recorded at most; the oldest is forgotten first.
inline constexpr size_t kLostSessionsKept = 64;

class SessionBook {
 public:
  // A number that grows with each call (orders the losses, the sessions
  // first seen and the commits below).
  uint64_t Next();
  // A transaction lost on the wire ran on s: recorded when its run is known.
  void Record(const ServerSession& s);
  // A connection lost or not to be had; the sequence number of that loss.
  uint64_t NoteLoss();
  // A transaction committed on a session first seen at sessionSeq.
  void NoteCommit(uint64_t sessionSeq);
  // Since seq, a transaction committed on a session first seen after it,
  // and no connection was lost: the link works.
  bool LinkHeldSince(uint64_t seq) const;
  // Ends (KILL) the recorded sessions still there: of the run of self, of
  // the same user, idle at least as long as since they were lost. Those
  // gone, ended or of another run are forgotten; busy ones kept. The number
  // ended.
  int EndLost(dbutils::DBConn& c, const ServerSession& self, const std::string& datasourceId, QueueState& qs);

 private:
  struct Lost {
    ServerSession s;
    std::chrono::steady_clock::time_point at;
  };
  mutable std::mutex mu_;
  std::deque<Lost> lost_;
  uint64_t seq_ = 0;
  uint64_t lastLoss_ = 0;
  uint64_t lastFresh_ = 0;  // the latest first-seen sequence of a session that committed
};

// The book of a data source (made at first use, kept for the process).
SessionBook& SessionBookOf(const std::string& datasourceId);

// The session that most likely holds a row a pass waited for: the other
// session with the oldest open transaction holding locks, as
// "<id> <user>@<host>, idle <n> s"; "" when unknown (no such session, or
// no PROCESS privilege to see it).
std::string NameBlocker(dbutils::DBConn& c);

}  // namespace tollgate::sqltext
