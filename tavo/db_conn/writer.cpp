/*
 * Opens and ends one transaction through the Writer it holds, and makes that Writer refuse
 * statements once the transaction has ended.
 */
#include "writer.h"

#include <utility>

namespace dbutils {

WriteTxn::WriteTxn(DBConn& c, Mode mode) : w_(c, WriteKey()) {
  if (mode == kAutocommit) return;
  beginErr_ = w_.BeginTrans(mode == kRepeatableRead);
  open_ = !beginErr_;
}

WriteTxn::WriteTxn(DBConn& c, utils::Error refused) : w_(c, WriteKey()), beginErr_(refused) {
  w_.refused_ = std::move(refused);
}

WriteTxn::~WriteTxn() {
  if (open_ && w_.Conn().InTrans()) (void)w_.RollBack();
}

void WriteTxn::Ended() {
  // Read back from the connection, not assumed: after a Commit that failed with the transaction
  // still open, RollBack or the destructor can still end it.
  open_ = w_.Conn().InTrans();
  if (!open_) w_.refused_ = utils::Error("its transaction has ended: the Writer runs nothing");
}

utils::Error WriteTxn::Commit() {
  if (!open_) return {};
  utils::Error err = w_.Commit();
  Ended();
  return err;
}

utils::Error WriteTxn::RollBack() {
  if (!open_) return {};
  utils::Error err = w_.Conn().InTrans() ? w_.RollBack() : utils::Error();
  Ended();
  return err;
}

}  // namespace dbutils
