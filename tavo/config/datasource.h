// The data-source registry: data-source id ("main", "logs") to what opening
// a connection needs. Filled at start-up from datasource.config.json, the
// first that exists of (joined with "/"):
//   <exe dir>/datasource.config.json, <exe dir>/config/datasource.config.json,
//   datasource.config.json, config/datasource.config.json
// (the last two under the working directory). Every database user opens its
// connections here; each GetDBConn / GetDBConnVarDBName makes a new DBConn
// and takes a slot of dbBlockCounter. The server connections behind them are
// kept: one ConnSource per data source (and per other database opened
// through GetDBConnVarDBName), owned by the registry, reused by every DBConn
// of that source. Each source tells the losses of its connections to the
// data source's session book (SessionBookOf; see the rules in dbpool.h),
// from its making. Changing or removing a data source retires its sources:
// their idle connections close, connections still in use close when their
// DBConn does, and the next GetDBConn opens on a new source.
//
// Connection strings and passwords are never logged and never part of an
// error text. A database name asked for by GetDBConnVarDBName must be 1 to 64
// ASCII letters, digits or underscores, and the database it opens must be
// the one that a registered data source's connection string names (no other
// database of the server is reachable this way). It is handed to the
// connect call as the connection's database, whether or not the string has
// options, and never spliced into the connection string (except at
// "$dbname$" placeholders that the configured string itself holds).
//
// Thread rule: the registry is guarded by a read-write lock (written by
// ConfigDatasourceAll and RemoveDatasource, read by the lookups, which copy
// what they need); OnDataSourceChanged runs after the lock is released.
// Everything here may be called from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dbconn.h"
#include "sessionbook.h"
#include "error.h"
#include "supervalue.h"

namespace PrjConf {

struct configrec {
  std::string id;
  std::string connectString;
  std::string driverName;
  std::string dbtype;
  std::string field_prefix;
  std::string field_suffix;
};

// Operation codes of OnDataSourceChanged.
inline constexpr int kDataSourceChanged = 1;
inline constexpr int kDataSourceAdded = 2;
inline constexpr int kDataSourceRemoved = 3;
void SetOnDataSourceChanged(std::function<void(const std::string& id, int op)> fn);

std::pair<int, utils::Error> LoadDataSourceConfigFromAnywhere();
// What the search did, for the start-up, which ends when refused: the file
// found is not a regular file or is too large (configfile.h), or an entry's
// connection string has credentials holding '@' but no ':' (that entry is
// not registered; the error names its id, never the string).
struct DataSourceLoad {
  int n = 0;
  utils::Error err;
  bool refused = false;
};
DataSourceLoad LoadDataSourceConfigForStartup(const std::string& exeDir);
// The same search with the executable's directory given.
std::pair<int, utils::Error> LoadDataSourceConfigFromAnywhereIn(const std::string& exeDir);
// The paths that search tries, in order.
std::vector<std::string> DataSourceConfigCandidates(const std::string& exeDir);
// The first of them that exists (the file that search reads); "" for none.
std::string FindDataSourceConfig(const std::string& exeDir);
std::pair<int, utils::Error> LoadDataSourceConfigFromFile(const std::string& path);
// Registers the entries of the value (an array of entries, or an object
// whose member values are entries); returns how many were registered. An
// entry without an id is logged by its member names (never a value) and
// skipped; one whose credentials hold '@' but no ':' is logged by its id and
// skipped (refused, when given, counts these).
int LoadDataSourceConfig(const std::optional<wrapper::SuperValue>& v, int* refused = nullptr);

// Adds or changes one data source (true), or removes it for an empty
// connection string (false). A record whose connection string, driver and
// kind are unchanged is left as it is, prefix and suffix included (false).
bool ConfigDatasourceAll(const std::string& id, const std::string& connString, const std::string& driverName,
                         const std::string& dbtype, const std::string& fieldPrefix, const std::string& fieldSuffix);
bool RemoveDatasource(const std::string& id);
// A copy of the record; none for an unregistered id.
std::optional<configrec> GetDataSource(const std::string& id);
// The kept connections of a data source's own database; nullptr before its
// first GetDBConn or for an unregistered id.
dbutils::ConnSourcePtr DataSourcePool(const std::string& id);
// At the stop: the kept connections of every data source are closed with a
// goodbye to the server (mysql_close, so the server logs no aborted
// connection), and so is every connection given back after; one still in
// use closes when its DBConn does. Later users still get connections.
void CloseKeptConnections();
// Field prefix and suffix; both empty for an unregistered id.
std::pair<std::string, std::string> GetDBConfigFieldPrefixAndSuffix(const std::string& id);
// The text between the first "/" and the first "?"; empty when either is
// missing or "?" comes first.
std::string GetDBNameFromConnString(const std::string& connString);

// The session book of a data source id (made at first use, kept for the
// process, the same across changes of the data source): every source of
// the id, whatever database it opens, records its losses there.
dbutils::SessionBook& SessionBookOf(const std::string& id);

std::pair<dbutils::DBConnPtr, utils::Error> GetDBConn(const std::string& id);
std::pair<dbutils::DBConnPtr, utils::Error> GetDBConnVarDBName(const std::string& id, const std::string& dbname);

}  // namespace PrjConf
