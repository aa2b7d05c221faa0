// The classes of the server's and the client's errors, read from an error
// text of the form "Error 2003 (HY000): ...".
//
// Thread rule: none needed (pure functions).
#pragma once

#include <string_view>

#include "error.h"

namespace dbutils {

// The client error number at the start of an error text of this form
// ("Error 2003 (HY000): ..."); 0 when there is none.
unsigned DbErrorNumber(const utils::Error& err);
// The server is out of reach or the connection broke (decided by number).
bool IsNetworkError(const utils::Error& err);
// The connection is unusable after err: a network error, or the server
// ended the session (killed, 1927; shutting down, 1053).
bool IsConnectionEnded(const utils::Error& err);
// The statement met a lock it could not have: a wait for a row or a held
// table timed out (1205) or the server chose it as a deadlock's victim
// (1213). Nothing of
// the statement (or of its transaction, after 1213) stayed.
bool IsLockConflict(const utils::Error& err);
// The server or the account refuses writes for a while, whatever the
// statement: the server read-only (1290, 1836) or not ready (a cluster node
// without quorum, 1047), the account without the right (1142, 1143, 1044),
// the disk or a table full (1021, 1114), tables locked for a backup (1223),
// the server shutting down (1053). The statement is not at fault: keep it
// and try again later.
bool IsWriteRefused(const utils::Error& err);
// The statement failed for the state of the link, the server or another
// session, not for its own text: the connection ended, a lock conflict, or
// a write refusal. The same statement run again later may succeed.
bool IsTransient(const utils::Error& err);
// A network error of a pool ends with this and the server's address
// ("host:port", or the socket path): the client's text may name the host
// alone or nothing.
inline constexpr std::string_view kServerNote = ", server ";

}  // namespace dbutils
