#include "requestframe.h"

namespace PrjHttpServ {

dbutils::WriteTxn RequestFrame::Txn(PrjHttpUtils::HttpRec&, dbutils::DBConn& c, dbutils::WriteTxn::Mode mode) {
  return dbutils::WriteTxn(c, mode);
}

std::unique_ptr<dbutils::WriteTxn> RequestFrame::Open(PrjHttpUtils::HttpRec&, dbutils::DBConn& c,
                                                      dbutils::WriteTxn::Mode mode) {
  return std::unique_ptr<dbutils::WriteTxn>(new dbutils::WriteTxn(c, mode));
}

}  // namespace PrjHttpServ
