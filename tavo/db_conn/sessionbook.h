// SessionBook: the server sessions of one data source lost on the wire
// while a transaction may have been open on them, as the connection layer
// tells them (see the rules in dbpool.h). The server keeps such a session,
// and its row locks, until it notices; a statement of it held up on the way
// (a stalled path) may still run, and a COMMIT of it still land. The book
// records them, ends (KILL) those still there once they are idle, and
// forgets those the server no longer has; its users ask it before they run
// again what such a session ran. It also counts losses and commits, for the
// users that tell a link that works from one that flaps.
//
// Thread rule: one SessionBook per data source (PrjConf::SessionBookOf),
// shared by every user of the data source, with its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "dbconn.h"

namespace dbutils {

// A server session: its id, and a moment (this process's steady clock) at
// which it was in use, or later; {} unknown (Record takes the moment it
// records it). Ids start again at a restart: an id names a session only
// within one run of the server.
//
// Whether such a session is gone is asked of the server, by facts no
// client moves. The process list of the session's user: an id it does not
// show is gone. A session it shows running a statement is asked about
// again. On a server up for less than the time since `at` (its Uptime
// against the steady clock) an id it shows is another session's, and the
// lost one went with the restart. Otherwise one it shows idle is the one
// lost when idle since `at` (TIME_MS) or on a server up since `at`: it is
// ended; else asked about again. Uptime
// follows the database host's wall clock: a step forward may hide a
// restart (an idle new session under the id could then be ended in its
// stead), a step back past the time since the loss may feign one.
struct ServerSession {
  uint64_t id = 0;
  std::chrono::steady_clock::time_point at{};
};

// Sessions recorded before a user clears those the server no longer has
// (Prune); beyond kLostSessionsCeiling the oldest is forgotten at once
// (logged) whatever it is, so that the book stays bounded.
inline constexpr size_t kLostSessionsKept = 64;
inline constexpr size_t kLostSessionsCeiling = 1024;

// What became of a lost session asked about (EndSession).
enum class SessionFate {
  kGone,     // the server shows it no longer has it, or started since
  kEnded,    // it was idle and is ended now: nothing of it lands any more
  kBusy,     // it runs a statement: ask again later
  kUnknown,  // the server could not be asked, or its answer proves nothing: ask again later
};

class SessionBook {
 public:
  explicit SessionBook(std::string datasourceId = "") : ds_(std::move(datasourceId)) {}
  // A number that grows with each call (orders the losses, the sessions
  // first seen and the commits below).
  uint64_t Next();
  // A connection of the data source lost (or not to be had): noted, and
  // its session recorded when a transaction may have been open on it.
  void OnLoss(const ConnLoss& loss);
  // A transaction lost on the wire ran on s: recorded.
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
  // Ends (KILL) the recorded sessions still there: of the same user, idle
  // at least as long as since they were lost, on a server up since then.
  // Those gone or ended are forgotten; the others kept. The sessions asked about are taken out of the book
  // meanwhile, so that two users never end the same one. A KILL refused is
  // handed to onKillFailed (logged when none is given). The number ended.
  using KillFailFn = std::function<void(const utils::Error& err)>;
  int EndLost(DBConn& c, const KillFailFn& onKillFailed = {});
  // The one session s its user lost (with a transaction open): whether it
  // can still write, asked on c (another session of the same server and
  // user). Idle on a server up since s.at, it is ended (KILL: what it had
  // not committed never lands, a statement held up on the way included).
  // Gone or ended, it is forgotten from the book.
  SessionFate EndSession(DBConn& c, const ServerSession& s);
  // With more than kLostSessionsKept recorded: forgets those the server no
  // longer shows (one query), then, while still more, the oldest (logged).
  void Prune(DBConn& c);

 private:
  // Takes out every session recorded, under the lock.
  std::vector<ServerSession> TakeAll();
  void PutBack(std::vector<ServerSession> keep);
  void Forget(const ServerSession& s);
  void LogForgotten(const ServerSession& s) const;
  void LogEnded(uint64_t id, int64_t idleSec) const;
  const std::string ds_;
  mutable std::mutex mu_;
  std::deque<ServerSession> lost_;
  uint64_t seq_ = 0;
  uint64_t lastLoss_ = 0;
  uint64_t prevLoss_ = 0;  // the loss before lastLoss_
  uint64_t lastFresh_ = 0;  // the latest first-seen sequence of a session that committed
};

// Makes book the loss observer of the source c's connection comes from
// (once per source).
void WatchLosses(DBConn& c, SessionBook& book);

}  // namespace dbutils
