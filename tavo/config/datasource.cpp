/*
 * Maps data source ids to connection records and keeps, beside them, the connection sources opened
 * for those records. Loading runs from a path search through the JSON parse to
 * ConfigDatasourceAll, which stores the record, withdraws the id's old sources, retires them and
 * then tells the change callback. Opening runs from a copied record through PoolOf, which reuses
 * or makes a source, to a fresh DBConn around it. One read-write lock guards both maps, so a
 * source is stored only under a record that matches it. Parsing, opening, retiring and callbacks
 * happen with that lock released.
 */
#include "datasource.h"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "configfile.h"
#include "connstring.h"
#include "fileutil.h"
#include "logger.h"
#include "strutil.h"

namespace PrjConf {
namespace {

constexpr const char* kDataSourceFile = "datasource.config.json";

// The two locks are never held together: dataSourceLock covers both maps, which must change as
// one, and cbMu covers just the callback.
struct Registry {
  std::shared_mutex dataSourceLock;
  std::map<std::string, configrec, std::less<>> dataSourceMap;
  // The kept connections of each data source, by the connection string and
  // database opened (GetDBConnVarDBName may open another database of it).
  // Replaced with its record; under dataSourceLock.
  std::map<std::string, std::map<std::string, dbutils::ConnSourcePtr>, std::less<>> pools;
  std::mutex cbMu;
  std::function<void(const std::string&, int)> onChanged;
};

Registry& Reg() {
  static auto* r = new Registry;  // never destroyed: read by detached tasks
  return *r;
}

// The callback is copied under cbMu and called after its release, so it may itself call
// SetOnDataSourceChanged, which would otherwise deadlock on the same mutex. A callback replaced
// meanwhile can still get this one call.
void NotifyChanged(const std::string& id, int op) {
  std::function<void(const std::string&, int)> cb;
  {
    std::lock_guard lk(Reg().cbMu);
    cb = Reg().onChanged;
  }
  if (cb) cb(id, op);
}

// The search resumes behind the inserted text, so a replacement that contains from is not expanded
// again. from must not be empty: an empty text matches at every position and the loop would not
// end.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// The database that a connection string opens; empty when it names none,
// does not parse, or still holds the "$dbname$" placeholder.
std::string DatabaseOf(const std::string& conn) {
  if (conn.find("$dbname$") != std::string::npos) return {};
  auto [cfg, err] = dbutils::ParseConnString(conn);
  return err ? std::string() : cfg.dbname;
}

// Whether name is the database of a registered data source.
bool IsDataSourceDatabase(const std::string& name) {
  // The strings are copied first so that parsing them does not hold the lock. An empty name would
  // equal the result for a string that names no database, so the caller has to rule it out
  // beforehand.
  std::vector<std::string> conns;
  {
    std::shared_lock lk(Reg().dataSourceLock);
    for (const auto& [id, r] : Reg().dataSourceMap) conns.push_back(r.connectString);
  }
  for (const auto& c : conns) {
    if (DatabaseOf(c) == name) return true;
  }
  return false;
}

// The key of a pool among its data source's pools.
std::string PoolKey(const std::string& conn, const std::string& dbOverride) { return conn + '\x1f' + dbOverride; }

// The pools of an id, taken out of the registry (write lock held).
std::map<std::string, dbutils::ConnSourcePtr> TakePools(const std::string& id) {
  std::map<std::string, dbutils::ConnSourcePtr> out;
  auto it = Reg().pools.find(id);
  if (it == Reg().pools.end()) return out;
  out.swap(it->second);
  Reg().pools.erase(it);
  return out;
}

// The pool of the data source for this connection string and database,
// made at first use; an error when the string does not parse. Made only
// while the record still holds conn, so a pool never outlives its record.
std::pair<dbutils::ConnSourcePtr, utils::Error> PoolOf(const configrec& rec, const std::string& conn,
                                                       const std::string& dbOverride) {
  const std::string key = PoolKey(conn, dbOverride);
  {
    std::shared_lock lk(Reg().dataSourceLock);
    auto it = Reg().pools.find(rec.id);
    if (it != Reg().pools.end()) {
      auto p = it->second.find(key);
      if (p != it->second.end()) return {p->second, utils::Error()};
    }
  }
  // Opened with no lock held, so other lookups go on meanwhile. The record may change in that
  // time, hence the second check below.
  auto [made, err] = dbutils::OpenConnSource(rec.driverName, conn, dbOverride);
  if (err) return {nullptr, err};
  dbutils::SessionBook& book = SessionBookOf(rec.id);
  // The observer is set before the source enters the map, so no other thread can use it without
  // one. The book can be held by reference because SessionBookOf never removes a book.
  made->SetLossObserver([&book](const dbutils::ConnLoss& loss) { book.OnLoss(loss); });
  std::unique_lock lk(Reg().dataSourceLock);
  // The comparison uses the copied record's string, not conn, because conn may have had its
  // placeholder replaced and would then never match.
  auto r = Reg().dataSourceMap.find(rec.id);
  if (r == Reg().dataSourceMap.end() || r->second.connectString != rec.connectString ||
      r->second.driverName != rec.driverName) {
    // Changed meanwhile: this connection runs on a pool of its own.
    made->Retire();
    return {made, utils::Error()};
  }
  auto& slot = Reg().pools[rec.id][key];
  // If another thread stored a source under this key since the first look, that one is returned
  // and the one made here is dropped, so the callers share one source.
  if (!slot) slot = std::move(made);
  return {slot, utils::Error()};
}

// An entry that is not registered, for the warning: its shape, with a
// string "id" shown.
std::string ShownEntry(const wrapper::SuperValue& entry) { return ShownShape(entry, "id"); }

}  // namespace

void SetOnDataSourceChanged(std::function<void(const std::string& id, int op)> fn) {
  std::lock_guard lk(Reg().cbMu);
  Reg().onChanged = std::move(fn);
}

std::pair<int, utils::Error> LoadDataSourceConfigFromAnywhere() {
  return LoadDataSourceConfigFromAnywhereIn(utils::GetExecuteFileDirectory());
}

std::vector<std::string> DataSourceConfigCandidates(const std::string& exeDir) {
  const std::string name = kDataSourceFile;
  return {exeDir + "/" + name, exeDir + "/config/" + name, name, "config/" + name};
}

// Existence alone decides: if the first path found then fails to load, the later candidates are
// not tried.
std::string FindDataSourceConfig(const std::string& exeDir) {
  for (std::string& path : DataSourceConfigCandidates(exeDir)) {
    if (utils::FileIsExists(path)) return std::move(path);
  }
  return {};
}

std::pair<int, utils::Error> LoadDataSourceConfigFromAnywhereIn(const std::string& exeDir) {
  DataSourceLoad r = LoadDataSourceConfigForStartup(exeDir);
  return {r.n, r.err};
}

namespace {

DataSourceLoad LoadDataSourceFile(const std::string& path) {
  DataSourceLoad r;
  if (!utils::FileIsExists(path)) {
    r.err = utils::Errorf("配置文件(%s)不存在.", path);
    return r;
  }
  auto [v, err] = ReadConfigFile(path, &r.refused);
  if (err) {
    r.err = utils::NewError(MaskConnStrings(err.Text()));
    return r;
  }
  int refusedEntries = 0;
  r.n = LoadDataSourceConfig(v->ValueByName("datasource"), &refusedEntries);
  utils::GlobalLogger()->Infof("加载数据源:%d,配置文件[%s]", r.n, path);
  // Entries already registered stay so when others are refused: with three entries, of which two
  // load and one is refused, n is 2 while err is set and refused is true.
  if (refusedEntries > 0) {
    r.refused = true;
    r.err = utils::Errorf("配置文件[%s]中%d个数据源的连接字符串不合法(用户名含有'@')", path, refusedEntries);
  }
  return r;
}

}  // namespace

DataSourceLoad LoadDataSourceConfigForStartup(const std::string& exeDir) {
  if (const std::string path = FindDataSourceConfig(exeDir); !path.empty()) return LoadDataSourceFile(path);
  DataSourceLoad r;
  r.err = utils::Errorf("找不到对应的配置文件[%s].", std::string(kDataSourceFile));
  return r;
}

std::pair<int, utils::Error> LoadDataSourceConfigFromFile(const std::string& path) {
  DataSourceLoad r = LoadDataSourceFile(path);
  return {r.n, r.err};
}

int LoadDataSourceConfig(const std::optional<wrapper::SuperValue>& v, int* refused) {
  if (refused) *refused = 0;
  if (!v || (!v->IsArray() && !v->IsObject())) return 0;
  int n = 0;
  v->Range([&](std::string_view, const wrapper::SuperValue& entry) {
    // An id is a text: an object or array in its place is no id.
    const auto idValue = entry.ValueByName("id");
    const bool noText = idValue && (idValue->IsObject() || idValue->IsArray());
    std::string id = noText ? std::string() : entry.StringByName("id", "");
    std::string conn = entry.StringByName("connstring", "");
    std::string driver = entry.StringByName("drivername", "mysql");
    if (id.empty()) {
      utils::GlobalLogger()->Warnf("加载失败%s", ShownEntry(entry));
      return true;
    }
    if (dbutils::ConnCredentialsLackColon(conn)) {
      utils::GlobalLogger()->Errf("数据源[%s]的连接字符串不合法: 用户名含有'@'(密码前应有':'), 不予加载",
                                  utils::LogText(id, 64));
      if (refused) ++*refused;
      return true;
    }
    // Entries are applied in order, so a later one with the same id and another connection string
    // replaces the earlier, and one with an empty connection string removes it.
    ConfigDatasourceAll(id, conn, driver, entry.StringByName("dbtype", ""), entry.StringByName("field-prefix", ""),
                        entry.StringByName("field-suffix", ""));
    utils::GlobalLogger()->Debugf("加载数据源:%s", utils::LogText(id, 64));
    ++n;
    return true;
  });
  return n;
}

bool ConfigDatasourceAll(const std::string& id, const std::string& connString, const std::string& driverName,
                         const std::string& dbtype, const std::string& fieldPrefix, const std::string& fieldSuffix) {
  // Handled before the lock is taken, since RemoveDatasource locks the same mutex itself.
  if (connString.empty()) {
    RemoveDatasource(id);
    return false;
  }
  // With driver "mysql" and an empty dbtype the kind is "mysql". It is worked out before the
  // comparison below, so loading the same entry again counts as unchanged.
  const std::string kind = dbtype.empty() ? driverName : dbtype;
  int op;
  std::map<std::string, dbutils::ConnSourcePtr> retired;
  {
    std::unique_lock lk(Reg().dataSourceLock);
    auto it = Reg().dataSourceMap.find(id);
    if (it == Reg().dataSourceMap.end()) {
      Reg().dataSourceMap.emplace(id, configrec{id, connString, driverName, kind, fieldPrefix, fieldSuffix});
      op = kDataSourceAdded;
    } else {
      configrec& r = it->second;
      // Leaves before TakePools and NotifyChanged, so repeating a configuration neither drops open
      // connections nor runs the callback.
      if (r.connectString == connString && r.driverName == driverName && r.dbtype == kind) return false;
      r.connectString = connString;
      r.driverName = driverName;
      r.dbtype = kind;
      r.field_prefix = fieldPrefix;
      r.field_suffix = fieldSuffix;
      op = kDataSourceChanged;
    }
    // Taken under the same lock that changed the record, so no lookup can pair the new record with
    // an old source. For a new id the result is empty, because sources are stored only under a
    // registered record.
    retired = TakePools(id);
  }
  for (auto& [k, p] : retired) p->Retire();
  NotifyChanged(id, op);
  return true;
}

bool RemoveDatasource(const std::string& id) {
  std::map<std::string, dbutils::ConnSourcePtr> retired;
  {
    std::unique_lock lk(Reg().dataSourceLock);
    if (Reg().dataSourceMap.erase(id) == 0) return false;
    retired = TakePools(id);
  }
  for (auto& [k, p] : retired) p->Retire();
  NotifyChanged(id, kDataSourceRemoved);
  return true;
}

std::optional<configrec> GetDataSource(const std::string& id) {
  std::shared_lock lk(Reg().dataSourceLock);
  auto it = Reg().dataSourceMap.find(id);
  if (it == Reg().dataSourceMap.end()) return std::nullopt;
  return it->second;
}

dbutils::ConnSourcePtr DataSourcePool(const std::string& id) {
  std::shared_lock lk(Reg().dataSourceLock);
  auto rec = Reg().dataSourceMap.find(id);
  auto it = Reg().pools.find(id);
  if (rec == Reg().dataSourceMap.end() || it == Reg().pools.end()) return nullptr;
  // This is the key GetDBConn uses, so sources opened with another database name are not found
  // here.
  auto p = it->second.find(PoolKey(rec->second.connectString, {}));
  return p == it->second.end() ? nullptr : p->second;
}

void CloseKeptConnections() {
  std::vector<dbutils::ConnSourcePtr> all;
  {
    // The sources are collected but not removed from the map: a later GetDBConn finds the retired
    // one and goes on using it.
    std::shared_lock lk(Reg().dataSourceLock);
    for (const auto& [id, byKey] : Reg().pools)
      for (const auto& [k, p] : byKey) all.push_back(p);
  }
  // Retired, a source closes what it keeps and every connection given back.
  for (auto& p : all) p->Retire();
}

std::pair<std::string, std::string> GetDBConfigFieldPrefixAndSuffix(const std::string& id) {
  std::shared_lock lk(Reg().dataSourceLock);
  auto it = Reg().dataSourceMap.find(id);
  if (it == Reg().dataSourceMap.end()) return {};
  return {it->second.field_prefix, it->second.field_suffix};
}

// For "ab/shop?x" the slash is at 2 and the question mark at 7, so the 4 characters from position
// 3 give "shop".
std::string GetDBNameFromConnString(const std::string& connString) {
  size_t slash = connString.find('/');
  size_t q = connString.find('?');
  if (slash == std::string::npos || q == std::string::npos || q < slash) return "";
  return connString.substr(slash + 1, q - slash - 1);
}

// It has its own mutex, so PoolOf can call it without the registry lock. Books are never erased,
// so the returned reference stays valid.
dbutils::SessionBook& SessionBookOf(const std::string& id) {
  static std::mutex mu;
  static auto* books = new std::map<std::string, std::unique_ptr<dbutils::SessionBook>>;  // used until exit
  std::lock_guard lk(mu);
  auto& b = (*books)[id];
  if (!b) b = std::make_unique<dbutils::SessionBook>(id);
  return *b;
}

std::pair<dbutils::DBConnPtr, utils::Error> GetDBConn(const std::string& id) {
  auto rec = GetDataSource(id);
  if (!rec || rec->connectString.empty()) return {nullptr, utils::Errorf("%s对应的配置不完整, 连接字符串为空", id)};
  auto [src, err] = PoolOf(*rec, rec->connectString, {});
  if (err) return {nullptr, err};
  return {dbutils::NewDBConnWithDriverName(std::make_unique<dbutils::DBPool>(std::move(src)), rec->driverName,
                                           rec->dbtype),
          utils::Error()};
}

std::pair<dbutils::DBConnPtr, utils::Error> GetDBConnVarDBName(const std::string& id, const std::string& dbname) {
  auto rec = GetDataSource(id);
  if (!rec || rec->connectString.empty()) {
    return {nullptr, utils::Errorf("[%s]对应的配置不完整, 连接字符串为空", id)};
  }
  std::string conn = rec->connectString;
  std::string dbOverride;
  // With an empty name, conn and dbOverride stay as GetDBConn has them, so both functions share
  // one source.
  if (!dbname.empty()) {
    auto refused = [&] {
      return std::pair<dbutils::DBConnPtr, utils::Error>{nullptr, utils::Errorf("[%s]数据库名称不合法", id)};
    };
    if (!dbutils::IsValidDBName(dbname)) return refused();
    // Checked, the name may stand at the configured placeholders; otherwise
    // it goes to the connect call as the database. Either way the database
    // opened must be one that a data source names.
    std::string target = dbname;
    if (conn.find("$dbname$") != std::string::npos) {
      conn = ReplaceAll(conn, "$dbname$", dbname);
      // The target is read back from the finished string, because the placeholder may be just part
      // of the name: "app_$dbname$" with "logs" opens "app_logs", and that is the name to check.
      target = DatabaseOf(conn);
    } else {
      dbOverride = dbname;
    }
    // An empty target means that the finished string did not parse or names no database.
    if (target.empty() || !IsDataSourceDatabase(target)) return refused();
  }
  auto [src, err] = PoolOf(*rec, conn, dbOverride);
  if (err) return {nullptr, err};
  return {dbutils::NewDBConnWithDriverName(std::make_unique<dbutils::DBPool>(std::move(src)), rec->driverName,
                                           rec->dbtype),
          utils::Error()};
}

}  // namespace PrjConf
