// Ways around the write handle that must not compile in a unit of the
// program (no TAVO_TEST_WRITES): built once per PROBE_CASE; case 0 is the
// allowed use and must compile.
#include <utility>

#include "dbconn.h"
#include "httprec.h"
#include "requestframe.h"
#include "writer.h"

#if PROBE_CASE == 5
#include "test_writes.h"
#endif

#if PROBE_CASE == 4
namespace dbtest {
struct TestWrites {
  static dbutils::Writer Of(dbutils::DBConn& c) { return dbutils::Writer(c, dbutils::WriteKey()); }
};
}  // namespace dbtest
#endif

void Probe(dbutils::DBConn& c, PrjHttpUtils::HttpRec& rec) {
  (void)c;
  (void)rec;
#if PROBE_CASE == 0
  (void)c.Query("SELECT 1");
  dbutils::WriteTxn tx = PrjHttpServ::RequestFrame(rec).Txn(c);
  (void)tx.Write().Query("SELECT 1 FOR UPDATE");
  (void)tx.Write().ExecSql("UPDATE t SET v = 1");
#elif PROBE_CASE == 1
  dbutils::Writer w(c, dbutils::WriteKey());  // a key minted outside the three ways
  (void)w;
#elif PROBE_CASE == 2
  (void)c.Exec("UPDATE t SET v = 1");  // a write on the connection itself
#elif PROBE_CASE == 3
  (void)c.Fetch("UPDATE t SET v = 1");  // a read sent as it stands
#elif PROBE_CASE == 6
  (void)c.Pool()->Fetch("UPDATE t SET v = 1", {});
#elif PROBE_CASE == 7
  (void)dbutils::WriteTxn::One(c, "UPDATE t SET v = 1");
#elif PROBE_CASE == 8
  // a holder's maker reached from outside its holder
  (void)dbutils::KeyHolder<tollgate::sqltext::PassWrites>::Of(c);
#elif PROBE_CASE == 9
  dbutils::WriteTxn tx(c);  // a transaction made outside the request and job frames
#elif PROBE_CASE == 10
  // a copy of a transaction's Writer, which would still write after it ended
  dbutils::WriteTxn tx = PrjHttpServ::RequestFrame(rec).Txn(c);
  dbutils::Writer kept = tx.Write();
  (void)kept;
#elif PROBE_CASE == 11
  dbutils::WriteTxn tx = PrjHttpServ::RequestFrame(rec).Txn(c);
  dbutils::Writer kept = std::move(tx.Write());
  (void)kept;
#elif PROBE_CASE == 12
  // a Writer taken along by value (a lambda's copy)
  dbutils::WriteTxn tx = PrjHttpServ::RequestFrame(rec).Txn(c);
  auto later = [w = tx.Write()]() mutable { (void)w.ExecSql("UPDATE t SET v = 1"); };
  later();
#elif PROBE_CASE == 13
  // one Writer assigned over another's connection
  dbutils::WriteTxn a = PrjHttpServ::RequestFrame(rec).Txn(c);
  dbutils::WriteTxn b = PrjHttpServ::RequestFrame(rec).Txn(c);
  a.Write() = b.Write();
#endif
}
