#include "dberrors.h"

#include <charconv>
#include <string_view>

namespace dbutils {

unsigned DbErrorNumber(const utils::Error& err) {
  std::string_view t = err.Text();
  if (t.substr(0, 6) != "Error ") return 0;
  unsigned n = 0;
  auto r = std::from_chars(t.data() + 6, t.data() + t.size(), n);
  if (r.ec != std::errc()) return 0;
  return n;
}

bool IsNetworkError(const utils::Error& err) {
  switch (DbErrorNumber(err)) {
    case 2001:  // socket cannot be created
    case 2002:  // cannot connect through the socket
    case 2003:  // cannot connect to the host
    case 2004:  // TCP/IP socket cannot be created
    case 2005:  // unknown host
    case 2006:  // server has gone away
    case 2011:
    case 2013:  // connection lost during a query
    case 2055:  // connection lost, with the system error
      return true;
    default:
      return false;
  }
}

bool IsConnectionEnded(const utils::Error& err) {
  const unsigned n = DbErrorNumber(err);
  return IsNetworkError(err) || n == 1927 || n == 1053;
}

bool IsLockConflict(const utils::Error& err) {
  const unsigned n = DbErrorNumber(err);
  return n == 1205 || n == 1213;
}

bool IsWriteRefused(const utils::Error& err) {
  switch (DbErrorNumber(err)) {
    case 1021:  // disk full
    case 1044:  // no right on the database
    case 1047:  // node not ready (no quorum)
    case 1053:  // shutting down
    case 1114:  // table full
    case 1142:  // no right on the table
    case 1143:  // no right on a column
    case 1223:  // tables locked for reading (a backup)
    case 1290:  // --read-only and the like
    case 1836:  // read-only mode
      return true;
    default:
      return false;
  }
}

bool IsTransient(const utils::Error& err) {
  return IsConnectionEnded(err) || IsLockConflict(err) || IsWriteRefused(err);
}

}  // namespace dbutils
