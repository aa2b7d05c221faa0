// The request frame's write transactions: a route's handler opens the
// transaction of its request here and answers its failures to the client
// (BeginError, Fault, the statements' and the COMMIT's), so that a client
// can tell a failed write from a success.
//
// Thread rule: as the DBConn (the request's thread).
#pragma once

#include <memory>

#include "dbconn.h"
#include "httprec.h"
#include "writer.h"

namespace PrjHttpServ {

class RequestFrame {
 public:
  static dbutils::WriteTxn Txn(PrjHttpUtils::HttpRec& rec, dbutils::DBConn& c,
                               dbutils::WriteTxn::Mode mode = dbutils::WriteTxn::kTransaction);
  // One the request opens only when its definition asks for it.
  static std::unique_ptr<dbutils::WriteTxn> Open(PrjHttpUtils::HttpRec& rec, dbutils::DBConn& c,
                                                 dbutils::WriteTxn::Mode mode = dbutils::WriteTxn::kTransaction);
};

}  // namespace PrjHttpServ
