/*
 * Opens the write transaction of a request unless its reply is already out. In that case Txn and
 * Open still return a WriteTxn, built from the refusal, so callers handle it through BeginError
 * like any other failed begin.
 */
#include "requestframe.h"

namespace PrjHttpServ {

utils::Error RequestFrame::Refused() const {
  if (rec_.RespFlag.load() == 0) return {};
  return utils::Error("the request was answered already: no write begins for it");
}

dbutils::WriteTxn RequestFrame::Txn(dbutils::DBConn& c, dbutils::WriteTxn::Mode mode) const {
  if (auto err = Refused()) return dbutils::WriteTxn(c, std::move(err));
  return dbutils::WriteTxn(c, mode);
}

std::unique_ptr<dbutils::WriteTxn> RequestFrame::Open(dbutils::DBConn& c, dbutils::WriteTxn::Mode mode) const {
  if (auto err = Refused()) return std::unique_ptr<dbutils::WriteTxn>(new dbutils::WriteTxn(c, std::move(err)));
  return std::unique_ptr<dbutils::WriteTxn>(new dbutils::WriteTxn(c, mode));
}

}  // namespace PrjHttpServ
