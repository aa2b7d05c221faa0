#include "writer.h"

namespace dbutils {

WriteTxn::WriteTxn(DBConn& c, Mode mode) : w_(c, WriteKey()) {
  if (mode == kAutocommit) return;
  beginErr_ = w_.BeginTrans(mode == kRepeatableRead);
  open_ = !beginErr_;
}

WriteTxn::~WriteTxn() {
  if (open_ && w_.Conn().InTrans()) (void)w_.RollBack();
}

utils::Error WriteTxn::Commit() {
  if (!open_) return {};
  utils::Error err = w_.Commit();
  open_ = w_.Conn().InTrans();
  return err;
}

utils::Error WriteTxn::RollBack() {
  if (!open_) return {};
  utils::Error err = w_.Conn().InTrans() ? w_.RollBack() : utils::Error();
  open_ = w_.Conn().InTrans();
  return err;
}

std::pair<int64_t, utils::Error> WriteTxn::One(DBConn& c, std::string_view sql, const SqlArgs& args) {
  return c.ExecSql(sql, args);
}

std::pair<ExecResult, utils::Error> WriteTxn::OneExec(DBConn& c, std::string_view sql, const SqlArgs& args) {
  return c.Exec(sql, args);
}

}  // namespace dbutils
