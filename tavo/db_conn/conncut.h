// The server connections in use, by their sockets, so that a stop can end
// every call still waiting on one (a frozen server, a statement that runs
// on) whatever the connection's timeouts: CutInUse shuts each socket down
// both ways, and the call fails at once as on a lost connection.
//
// A connection is in use from the moment DBPool makes it or takes it from
// its source (the check of an idle one included) until it is given back
// or closed; a connect under way (ConnectWatch) is cut with them. Idle connections are not cut: closed by their owner, they say
// goodbye to the server.
//
// The registry holds a number of its own for each connection's socket (a
// dup), so the cut reaches only the connections noted, never a socket that
// took the number the client library gave up when it found the connection
// broken.
//
// Thread rule: any thread; one lock, under which a socket is cut, so a
// connection forgotten before it is closed is never cut after.
#pragma once

#include <cstddef>

typedef struct st_mysql MYSQL;

namespace dbutils {

// The bound of a connect (the server's greeting included) when the
// connection string gives no "timeout": a frozen server holds no one for
// ever. Once connections were cut, a stop is under way: a connect waits
// kConnectTimeoutCutSec at most.
inline constexpr unsigned kConnectTimeoutDefaultSec = 10;
inline constexpr unsigned kConnectTimeoutCutSec = 1;
// The connect bound for a connection string's "timeout" (0: none given).
unsigned ConnectTimeoutSec(unsigned configured);

// The connection's owner calls NoteInUse once it is connected, and
// ForgetInUse before giving it back or closing it (which also lets go of
// the socket a lost connection's library closed: the registry's number
// keeps it open until then). NoteInUse is false when the process has no
// number to spare: the cut would not reach the connection, which its owner
// then closes unused.
[[nodiscard]] bool NoteInUse(MYSQL* my);
void ForgetInUse(MYSQL* my);
// Watches a connect of this thread, from construction (before
// mysql_real_connect) to destruction: its waits on the socket (the TCP
// connect, the server's greeting, the login) end at the next CutInUse, or
// at once when a cut came since construction. Construct on the connecting
// thread, with the handle's other options.
class ConnectWatch {
 public:
  explicit ConnectWatch(MYSQL* my);
  ~ConnectWatch();
  ConnectWatch(const ConnectWatch&) = delete;
  ConnectWatch& operator=(const ConnectWatch&) = delete;
};

// Shuts down the socket of every connection in use; returns how many.
// Connects are bounded by kConnectTimeoutCutSec from then on. forGood:
// the program is ending; a later connect fails at once (ConnectsCut) and
// a connection noted later (one being made at the cut) is cut as it comes.
// Connects under way end too (ConnectWatch).
size_t CutInUse(bool forGood = false);
bool ConnectsCut();
// Connects as before a cut for good: for a process that stopped the
// program within itself and goes on (a test).
void AllowConnectsAgain();
// Connections in use now.
size_t InUseCount();

}  // namespace dbutils
