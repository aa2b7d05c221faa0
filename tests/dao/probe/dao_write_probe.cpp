// The DAO's writers take the caller's Writer: a write without one must not
// compile in a unit of the program (no TAVO_TEST_WRITES). Built once per
// PROBE_CASE; case 0 is the allowed use and must compile.
#include "daohelper.h"
#include "httprec.h"
#include "requestframe.h"
#include "writer.h"

void Probe(PrjDBUtils::DAOHelper& dao, PrjHttpUtils::HttpRec& rec) {
  (void)dao;
  (void)rec;
#if PROBE_CASE == 0
  dbutils::WriteTxn tx = PrjHttpServ::RequestFrame(rec).Txn(*dao.DBConn);
  (void)dao.ExecSQL(tx.Write(), "UPDATE t SET v = 1");
  (void)dao.InsertEx(tx.Write(), std::nullopt, "", nullptr, nullptr);
#elif PROBE_CASE == 1
  (void)dao.ExecSQL("UPDATE t SET v = 1");  // a DAO write without the caller's Writer
#elif PROBE_CASE == 2
  (void)dao.InsertEx(std::nullopt, "", nullptr, nullptr);
#endif
}
