// The request frame's write transactions: a route's handler opens the
// transaction of its request here and answers its failures to the client
// (BeginError, Fault, the statements' and the COMMIT's), so that a client
// can tell a failed write from a success. A frame is made for one request;
// once that request's reply is written, no failure can reach its client any
// more, and the frame begins none (BeginError tells why, nothing ran).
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
  explicit RequestFrame(PrjHttpUtils::HttpRec& rec) : rec_(rec) {}
  RequestFrame(const RequestFrame&) = delete;
  RequestFrame& operator=(const RequestFrame&) = delete;

  dbutils::WriteTxn Txn(dbutils::DBConn& c, dbutils::WriteTxn::Mode mode = dbutils::WriteTxn::kTransaction) const;
  // One the request opens only when its definition asks for it.
  std::unique_ptr<dbutils::WriteTxn> Open(dbutils::DBConn& c,
                                          dbutils::WriteTxn::Mode mode = dbutils::WriteTxn::kTransaction) const;

 private:
  // The refusal of a request already answered; none while it is not.
  utils::Error Refused() const;

  PrjHttpUtils::HttpRec& rec_;
};

}  // namespace PrjHttpServ
