// The writes of tests and benchmarks: fixtures and checks write on their
// connections directly, outside the three ways (writer.h). The one place
// that holds a write key for them.
#pragma once

#include <type_traits>
#include <utility>

#ifndef TAVO_TEST_WRITES
#error "test_writes.h is for test and benchmark builds (TAVO_TEST_WRITES)"
#endif
#include "writer.h"

namespace dbtest {

struct TestWrites {
  static dbutils::Writer Of(dbutils::DBConn& c) { return dbutils::KeyHolder<TestWrites>::Of(c); }
  static dbutils::WriteTxn Txn(dbutils::DBConn& c, dbutils::WriteTxn::Mode mode) { return dbutils::WriteTxn(c, mode); }
};

// A WriteTxn made outside the request and job frames, for tests of it.
inline dbutils::WriteTxn Txn(dbutils::DBConn& c, dbutils::WriteTxn::Mode mode = dbutils::WriteTxn::kTransaction) {
  return TestWrites::Txn(c, mode);
}

// A Writer on a connection given as a reference or a pointer (raw or
// owning).
template <class C>
dbutils::Writer W(C&& c) {
  if constexpr (std::is_same_v<std::remove_cvref_t<C>, dbutils::DBConn>) {
    return TestWrites::Of(c);
  } else {
    return TestWrites::Of(*c);
  }
}

// A test Writer handed for one call to a function that takes the caller's
// Writer; it lives to the end of the full expression:
//   ExecuteBatchSQL(dbtest::WArg(c), {"…"});
class WArg {
 public:
  template <class C>
  explicit WArg(C&& c) : w_(W(std::forward<C>(c))) {}
  operator dbutils::Writer&() { return w_; }

 private:
  dbutils::Writer w_;
};

}  // namespace dbtest
