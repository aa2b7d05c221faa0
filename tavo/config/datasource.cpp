#include "datasource.h"

#include <map>
#include <shared_mutex>
#include <vector>

#include "connstring.h"
#include "fileutil.h"
#include "logger.h"

namespace PrjConf {
namespace {

constexpr const char* kDataSourceFile = "datasource.config.json";

struct Registry {
  std::shared_mutex dataSourceLock;
  std::map<std::string, configrec, std::less<>> dataSourceMap;
  std::mutex cbMu;
  std::function<void(const std::string&, int)> onChanged;
};

Registry& Reg() {
  static auto* r = new Registry;  // never destroyed: read by detached tasks
  return *r;
}

void NotifyChanged(const std::string& id, int op) {
  std::function<void(const std::string&, int)> cb;
  {
    std::lock_guard lk(Reg().cbMu);
    cb = Reg().onChanged;
  }
  if (cb) cb(id, op);
}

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

std::pair<int, utils::Error> LoadDataSourceConfigFromAnywhereIn(const std::string& exeDir) {
  const std::string name = kDataSourceFile;
  for (const std::string& path : DataSourceConfigCandidates(exeDir)) {
    if (utils::FileIsExists(path)) return LoadDataSourceConfigFromFile(path);
  }
  return {0, utils::Errorf("找不到对应的配置文件[%s].", name)};
}

std::pair<int, utils::Error> LoadDataSourceConfigFromFile(const std::string& path) {
  if (!utils::FileIsExists(path)) return {0, utils::Errorf("配置文件(%s)不存在.", path)};
  auto [v, err] = wrapper::NewSVFromFile(path);
  if (err) return {0, err};
  int n = LoadDataSourceConfig(v->ValueByName("datasource"));
  utils::GlobalLogger()->Infof("加载数据源:%d,配置文件[%s]", n, path);
  return {n, utils::Error()};
}

int LoadDataSourceConfig(const std::optional<wrapper::SuperValue>& v) {
  if (!v || (!v->IsArray() && !v->IsObject())) return 0;
  int n = 0;
  v->Range([&](std::string_view, const wrapper::SuperValue& entry) {
    std::string id = entry.StringByName("id", "");
    std::string conn = entry.StringByName("connstring", "");
    std::string driver = entry.StringByName("drivername", "mysql");
    if (id.empty()) {
      wrapper::SuperValue shown = entry.Clone();
      shown.RemoveKey("connstring");
      utils::GlobalLogger()->Warnf("加载失败%s", shown.AsJSONBytes(true));
      return true;
    }
    ConfigDatasourceAll(id, conn, driver, entry.StringByName("dbtype", ""), entry.StringByName("field-prefix", ""),
                        entry.StringByName("field-suffix", ""));
    utils::GlobalLogger()->Debugf("加载数据源:%s", id);
    ++n;
    return true;
  });
  return n;
}

bool ConfigDatasourceAll(const std::string& id, const std::string& connString, const std::string& driverName,
                         const std::string& dbtype, const std::string& fieldPrefix, const std::string& fieldSuffix) {
  if (connString.empty()) {
    RemoveDatasource(id);
    return false;
  }
  const std::string kind = dbtype.empty() ? driverName : dbtype;
  int op;
  {
    std::unique_lock lk(Reg().dataSourceLock);
    auto it = Reg().dataSourceMap.find(id);
    if (it == Reg().dataSourceMap.end()) {
      Reg().dataSourceMap.emplace(id, configrec{id, connString, driverName, kind, fieldPrefix, fieldSuffix});
      op = kDataSourceAdded;
    } else {
      configrec& r = it->second;
      if (r.connectString == connString && r.driverName == driverName && r.dbtype == kind) return false;
      r.connectString = connString;
      r.driverName = driverName;
      r.dbtype = kind;
      r.field_prefix = fieldPrefix;
      r.field_suffix = fieldSuffix;
      op = kDataSourceChanged;
    }
  }
  NotifyChanged(id, op);
  return true;
}

bool RemoveDatasource(const std::string& id) {
  {
    std::unique_lock lk(Reg().dataSourceLock);
    if (Reg().dataSourceMap.erase(id) == 0) return false;
  }
  NotifyChanged(id, kDataSourceRemoved);
  return true;
}

std::optional<configrec> GetDataSource(const std::string& id) {
  std::shared_lock lk(Reg().dataSourceLock);
  auto it = Reg().dataSourceMap.find(id);
  if (it == Reg().dataSourceMap.end()) return std::nullopt;
  return it->second;
}

std::pair<std::string, std::string> GetDBConfigFieldPrefixAndSuffix(const std::string& id) {
  std::shared_lock lk(Reg().dataSourceLock);
  auto it = Reg().dataSourceMap.find(id);
  if (it == Reg().dataSourceMap.end()) return {};
  return {it->second.field_prefix, it->second.field_suffix};
}

std::string GetDBNameFromConnString(const std::string& connString) {
  size_t slash = connString.find('/');
  size_t q = connString.find('?');
  if (slash == std::string::npos || q == std::string::npos || q < slash) return "";
  return connString.substr(slash + 1, q - slash - 1);
}

std::pair<dbutils::DBConnPtr, utils::Error> GetDBConn(const std::string& id) {
  auto rec = GetDataSource(id);
  if (!rec || rec->connectString.empty()) return {nullptr, utils::Errorf("%s对应的配置不完整, 连接字符串为空", id)};
  auto [pool, err] = dbutils::OpenDB(rec->driverName, rec->connectString);
  if (err) return {nullptr, err};
  return {dbutils::NewDBConnWithDriverName(std::move(pool), rec->driverName, rec->dbtype), utils::Error()};
}

std::pair<dbutils::DBConnPtr, utils::Error> GetDBConnVarDBName(const std::string& id, const std::string& dbname) {
  auto rec = GetDataSource(id);
  if (!rec || rec->connectString.empty()) {
    return {nullptr, utils::Errorf("[%s]对应的配置不完整, 连接字符串为空", id)};
  }
  std::string conn = rec->connectString;
  std::string dbOverride;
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
      target = DatabaseOf(conn);
    } else {
      dbOverride = dbname;
    }
    if (target.empty() || !IsDataSourceDatabase(target)) return refused();
  }
  auto [pool, err] = dbutils::OpenDB(rec->driverName, conn, dbOverride);
  if (err) return {nullptr, err};
  return {dbutils::NewDBConnWithDriverName(std::move(pool), rec->driverName, rec->dbtype), utils::Error()};
}

}  // namespace PrjConf
