// The generic update: one record of a request written to the table of a
// resource's "$update" section (insert, update, insert-or-update, delete),
// inside a transaction when the definition asks, with the host asked before
// and after the write.
//
// Kinds 0 and 3 need a value for every key column when the definition names
// key columns (a condition on some of them would touch every row matching
// the rest). "insertifempty" turns kinds 0 to 2 into an insert or update,
// never a delete. "__insert", "__update" and "__uptype" sent by the client
// are dropped before the definition's extras are added. With a transaction
// the write is committed before ActAfterUpdate and the reply, and a failure
// (of the write or of the commit) rolls it back and returns 504. A host
// that answers ActDAOReady with 1 has replied: nothing is written.
//
// Results: errcode 503, 504 or 20000 and an error: nothing replied, the host
// writes the failure ("errsql" is already in Resp when tracing). Errcode 0:
// replied, or nothing to reply (check refused, a hook cancelled or took
// over, BeforeResponse false).
//
// Thread rule: each call belongs to its request's thread; definitions are
// shared read-only (see dbres.h).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "daohelper.h"
#include "dbres.h"

namespace PrjHttpServ {

struct DBCommUpdateConf {
  std::string datasourceid;
  std::string dbname;
  bool trans = false;
  std::string err_sql;  // set by the write: the statement that failed
  int64_t tracesql = 0;
  std::string table;
  std::string keyfields;
  std::string ignoreupdatefields;
  std::string ignoreinsertfields;
  int64_t uptype = 0;
  int batchupflag = 0;
  SuperValue data;
  HttpRec* req = nullptr;
  PrjDBUtils::DAOHelper::ConvertSQLValueFn OnConvertSQLValueFunc;
};

std::pair<int, utils::Error> OnHttpDBCommUpdateRes(HttpRec& rec);
std::pair<int, utils::Error> innerInvokeDBCommUpdateRes(HttpRec& rec, int batchFlag);
std::pair<int, utils::Error> OnHttpDBCommUpdateEx(DBCommUpdateConf& conf);

}  // namespace PrjHttpServ
