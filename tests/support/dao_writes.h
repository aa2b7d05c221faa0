// The writes of tests and benchmarks through a DAOHelper: a test Writer on
// the DAO's connection, opened first, for the DAO's writers, which take the
// caller's Writer:
//   dao.ExecSQL(dbtest::DaoW(dao), "…");
// It lives to the end of the full expression. A connection that cannot be
// opened throws (a test fails, a benchmark setup stops).
#pragma once

#include <stdexcept>

#include "daohelper.h"
#include "test_writes.h"

namespace dbtest {

class DaoW {
 public:
  explicit DaoW(PrjDBUtils::DAOHelper& d) : w_(Open(d)) {}
  operator dbutils::Writer&() { return w_; }

 private:
  static dbutils::Writer Open(PrjDBUtils::DAOHelper& d) {
    if (auto err = d.PrepareDBConn()) throw std::runtime_error("DAO connection: " + err.Text());
    return W(d.DBConn);
  }
  dbutils::Writer w_;
};

}  // namespace dbtest
