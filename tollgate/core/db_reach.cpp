/*
 * Opens a caller's connection and proves the server answers.
 */
#include "db_reach.h"

#include "dbconn.h"

namespace tollgate {

utils::Error PrepareReachableDBConn(PrjDBUtils::DAOHelper& dao) {
  if (auto err = dao.PrepareDBConn()) return err;
  // A null connection must not reach the ping.
  if (!dao.DBConn) return utils::Error("no connection");
  return dao.DBConn->Ping();
}

}  // namespace tollgate
