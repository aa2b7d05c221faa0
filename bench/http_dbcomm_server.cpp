// The generic query under load: "/api/web/items" answers list requests of
// one resource through OnHttpDBCommQry on a 5 000-row table with Chinese
// text columns. Needs TAVO_DB_FACTS (tests/support/mariadb.sh). Prints its
// port once the table is ready, serves until killed.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench_db.h"
#include "blockcounter.h"
#include "dao_writes.h"
#include "daohelper.h"
#include "datasource.h"
#include "dbcommqry.h"
#include "dbres.h"
#include "httprec.h"
#include "httpserver.h"
#include "prjhttputils.h"

using namespace PrjHttpUtils;

namespace {

using bench::ConnFromFacts;

}  // namespace

int main(int argc, char** argv) {
  const std::string conn = ConnFromFacts();
  if (conn.empty()) {
    std::fprintf(stderr, "TAVO_DB_FACTS not set\n");
    return 1;
  }
  dbutils::ConfigDBConnBlock(utils::NewBlockCounter(40));
  // The first source names no database, since bench_dbcomm may not exist yet. The second appends
  // the name to the same connection text, which therefore has to end where a database name can
  // follow.
  PrjConf::ConfigDatasourceAll("benchroot", conn, "mysql", "mysql", "", "");
  PrjConf::ConfigDatasourceAll("benchdbcomm", conn + "bench_dbcomm", "mysql", "mysql", "", "");
  {
    PrjDBUtils::DAOHelper d;
    d.datasourceid = "benchroot";
    // The recursive query makes 5000 rows, so the iteration limit is raised before it; the setting
    // holds only for the session that made it. Row n is dated n minutes after the base time and
    // has status n % 2: row 1 gets 07:09:09 and status 1, row 2 gets 07:10:09 and status 0. A
    // filter on fstatus thus matches half of the table.
    auto [n, s, err] = d.ExecuteBatchSQL(dbtest::DaoW(d),
        {"CREATE DATABASE IF NOT EXISTS bench_dbcomm", "DROP TABLE IF EXISTS bench_dbcomm.items",
         "SET SESSION max_recursive_iterations = 10000",
         "CREATE TABLE bench_dbcomm.items (fid INT PRIMARY KEY, fname VARCHAR(64), faddr VARCHAR(128), "
         "fdesc VARCHAR(255), ftime DATETIME, fstatus INT)",
         "INSERT INTO bench_dbcomm.items WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM s WHERE n < 5000) "
         "SELECT n, CONCAT('基准站', n, '号'), CONCAT('北京市海淀区中关村大街', n, '号院'), "
         "CONCAT('参考站设备运行正常，电压稳定，差分数据持续播发中，编号', n), "
         "'2024-05-06 07:08:09' + INTERVAL n MINUTE, n % 2 FROM s"});
    if (err) {
      std::fprintf(stderr, "%s %s\n", err.Text().c_str(), s.c_str());
      return 1;
    }
  }
  auto [def, derr] = wrapper::NewSVFromBuf(
      R"({"__datasource":"benchdbcomm","$sel":{"sql":"select $fields$ from items",)"
      R"("fields":"fid,fname,faddr,fdesc,ftime,fstatus","orderby":"fid","args":{"fstatus":"fstatus=$fstatus$"}}})");
  // Registered before the server listens, so the first request already finds the resource.
  PrjHttpServ::RegisterDBResEx("items", def, 1, "");

  ServerOptions o;
  o.Addr = "127.0.0.1:0";
  o.IOThreads = argc > 1 ? std::atoi(argv[1]) : 2;
  HandleFunc("/api/web/", [](ResponseWriter& w, HttpRequest& r) {
    HttpRec rec(w, r);
    AllowCrossAccessSet(w);
    rec.CheckDecodeBody();
    // The rest of the path names the resource: "/api/web/items" gives "items". It is set after the
    // body is decoded.
    rec.Req->SetKeyValue("__resid", r.Path.substr(std::string("/api/web/").size()));
    auto [code, err] = PrjHttpServ::OnHttpDBCommQry(rec, {{"fuserid", "1"}});
    // A failed query is answered here with code -1, and its own code goes into errcode. On code 0
    // this handler adds nothing.
    if (code != 0) rec.ResponseJSONValues("code", int64_t{-1}, "errcode", int64_t{code}, "msg", err.Text());
  });
  HttpServer svr(o, [](ResponseWriter& w, HttpRequest& r) { DefaultServeMux().Serve(w, r); });
  if (auto err = svr.Listen()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  // Port 0 lets the system choose, so the number is known only after Listen.
  std::printf("%d\n", svr.Port());
  std::fflush(stdout);
  svr.Serve();
}
