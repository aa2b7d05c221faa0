// The application's databases for a test: built by the one schema loader
// from schema/ on the private MariaDB server, under names of the test's own
// so that test programs running at once do not meet.
//
// Header only: it needs the program's libraries, which only the application's tests
// link.
//
// Thread rule: Build and Drop run on the test's main thread, before and
// after the threads of the test.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "db_facts.h"
#include "dbconn.h"
#include "dbpool.h"
#include "schema.h"
#include "table_names.h"
#include "test_writes.h"

namespace testsupport {

// The statements that make a station's history table of this month (the
// real-status family under the station's hashed name).
inline std::string StationHistorySql(std::string_view station) {
  std::string sql(tollgate::MonthlyScript(tollgate::MonthlyFamily::kRealStatus));
  const std::string table = tollgate::DevicemsgHash(station);
  for (size_t at; (at = sql.find("$rep_table$")) != std::string::npos;) sql.replace(at, 11, table);
  return sql;
}

class SchemaDbs {
 public:
  // Drops and builds "<name>" (main) and "<name>_logs". The target's conn
  // and database names are filled in here; its monthly choice is kept.
  // Also makes "<name>" the main schema name of the "logs" statements.
  static std::pair<SchemaDbs, utils::Error> Build(const std::string& name,
                                                  tollgate::SchemaTarget target = {}) {
    SchemaDbs dbs;
    auto facts = LoadDbFacts();
    if (!facts) return {dbs, utils::NewError("TAVO_DB_FACTS not set or unreadable")};
    dbs.facts_ = *facts;
    dbs.main_ = name;
    dbs.logs_ = name + "_logs";
    if (auto err = dbs.Drop()) return {dbs, err};
    target.conn = ConnString(dbs.facts_, "");
    target.mainDb = dbs.main_;
    target.logsDb = dbs.logs_;
    if (auto err = tollgate::LoadSchema(target)) return {dbs, err};
    tollgate::SetMainSchemaName(dbs.main_);
    return {dbs, {}};
  }

  utils::Error Drop() const {
    auto c = Open("");
    for (const std::string& db : {main_, logs_}) {
      if (auto [res, err] = dbtest::W(c).Exec("DROP DATABASE IF EXISTS `" + db + "`"); err) return err;
    }
    return {};
  }

  const std::string& MainDb() const { return main_; }
  const std::string& LogsDb() const { return logs_; }
  const DbFacts& Facts() const { return facts_; }
  // Connection strings of the data sources "main" and "logs", and of the
  // server without a database.
  std::string MainConn(const std::string& opts = "") const { return ConnString(facts_, main_, opts); }
  std::string LogsConn(const std::string& opts = "") const { return ConnString(facts_, logs_, opts); }
  std::string ServerConn() const { return ConnString(facts_, ""); }

  // A connection to db ("" for none).
  dbutils::DBConnPtr Open(const std::string& db, const std::string& opts = "") const {
    auto [pool, err] = dbutils::OpenDB("mysql", ConnString(facts_, db, opts));
    if (err) return nullptr;
    return dbutils::NewDBConnWithDriverName(std::move(pool), "mysql", "mysql");
  }
  dbutils::DBConnPtr OpenMain(const std::string& opts = "") const { return Open(main_, opts); }
  dbutils::DBConnPtr OpenLogs(const std::string& opts = "") const { return Open(logs_, opts); }

 private:
  DbFacts facts_;
  std::string main_;
  std::string logs_;
};

}  // namespace testsupport
