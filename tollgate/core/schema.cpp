#include "schema.h"

#include <cctype>

#include "connstring.h"
#include "dbpool.h"
#include "dbrows.h"
#include "table_names.h"

namespace tollgate {
namespace {

struct FamilyInfo {
  std::string_view path;
  std::string_view prefix;  // before the month
  std::string_view suffix;  // after the shard
  int shards;
};

const FamilyInfo& Info(MonthlyFamily f) {
  static const FamilyInfo kInfo[] = {
      {"monthly/gnss_receiver_log.sql", "gnss_receiver_", "_log", kDeviceShards},
      {"monthly/gnss_speed_history.sql", "gnss_speed_", "_history", kDeviceShards},
      {"monthly/gnss_real_status.sql", "gnss_real_", "_status", kDeviceShards},
      {"monthly/gnss_delay_log.sql", "gnss_delay_", "_log", kDeviceShards},
      {"monthly/gnss_mp_sessions_log.sql", "gnss_mp_sessions_", "_log", kDeviceShards},
      {"monthly/gnss_mp_offline_statistic_log.sql", "gnss_mp_offline_statistic_", "_log", kDeviceShards},
      {"monthly/gnss_stream_server_log.sql", "gnss_stream_server_", "_log", kCasterShards},
  };
  return kInfo[static_cast<int>(f)];
}

std::string Clip(std::string_view sql) {
  constexpr size_t kMax = 120;
  if (sql.size() <= kMax) return std::string(sql);
  return std::string(sql.substr(0, kMax)) + "...";
}

dbutils::DBConnPtr Open(const std::string& conn, std::string_view db, utils::Error* err) {
  auto [pool, e] = dbutils::OpenDB("mysql", conn, db);
  if (e) {
    *err = e;
    return nullptr;
  }
  return dbutils::NewDBConnWithDriverName(std::move(pool), "mysql", "mysql");
}

utils::Error RunFile(dbutils::DBConn& c, std::string_view path) {
  std::string_view text = SchemaFileText(path);
  if (text.empty()) return utils::Errorf("schema: %s is not compiled in", std::string(path));
  for (const std::string& stmt : SplitSqlScript(text)) {
    auto [res, err] = c.Exec(stmt);
    if (err) return utils::Errorf("schema: %s: %s: %s", std::string(path), Clip(stmt), err.Text());
  }
  return {};
}

utils::Error CreateTables(dbutils::DBConn& c, MonthlyFamily f, const std::vector<std::string>& tables) {
  for (const std::string& t : tables) {
    auto [stmt, err] = CreateMonthlyTable(c, f, t);
    if (err) {
      return utils::Errorf("schema: %s for %s: %s: %s", std::string(MonthlyScriptPath(f)), t, Clip(stmt),
                           err.Text());
    }
  }
  return {};
}

utils::Error CreateMonthly(dbutils::DBConn& c, const SchemaTarget& t) {
  if (t.monthly == MonthlyTables::kCurrentMonth) {
    for (MonthlyFamily f : kAllMonthlyFamilies) {
      if (auto err = CreateTables(c, f, MonthlyTablesOfMonth(f))) return err;
    }
    return {};
  }
  auto ofIds = [&](MonthlyFamily f, const std::vector<std::string>& ids) -> utils::Error {
    std::vector<std::string> tables;
    for (const std::string& id : ids) tables.push_back(MonthlyTableOf(f, id));
    return CreateTables(c, f, tables);
  };
  for (MonthlyFamily f : {MonthlyFamily::kReceiverLog, MonthlyFamily::kSpeedHistory, MonthlyFamily::kRealStatus}) {
    if (auto err = ofIds(f, t.deviceIds)) return err;
  }
  for (MonthlyFamily f : {MonthlyFamily::kDelay, MonthlyFamily::kMpSessions, MonthlyFamily::kMpOffline}) {
    if (auto err = ofIds(f, t.mountPoints)) return err;
  }
  return ofIds(MonthlyFamily::kCasterLog, t.casterIds);
}

}  // namespace

std::string_view MonthlyScriptPath(MonthlyFamily family) { return Info(family).path; }

std::string_view MonthlyScript(MonthlyFamily family) { return SchemaFileText(Info(family).path); }

std::string MonthlyTableOf(MonthlyFamily family, std::string_view id) {
  switch (family) {
    case MonthlyFamily::kReceiverLog: return Hash(id);
    case MonthlyFamily::kSpeedHistory: return DeviceHash(id);
    case MonthlyFamily::kRealStatus: return DevicemsgHash(id);
    case MonthlyFamily::kDelay: return MpHash(id, kMpDelayBase);
    case MonthlyFamily::kMpSessions: return MpHash(id, kMpSessionsBase);
    case MonthlyFamily::kMpOffline: return MpHash(id, kMpOfflineBase);
    case MonthlyFamily::kCasterLog: return CasterHash(id);
  }
  return {};
}

std::vector<std::string> MonthlyTablesOfMonth(MonthlyFamily family) {
  return MonthlyTablesOfMonth(family, MonthText(TableNameClock().Now()));
}

std::vector<std::string> MonthlyTablesOfMonth(MonthlyFamily family, std::string_view month) {
  const FamilyInfo& info = Info(family);
  std::vector<std::string> names;
  for (int shard = 0; shard < info.shards; ++shard) {
    names.push_back(std::string(info.prefix) + std::string(month) + "_" + std::to_string(shard) +
                    std::string(info.suffix));
  }
  return names;
}

std::pair<std::string, utils::Error> CreateMonthlyTable(dbutils::DBConn& c, MonthlyFamily family,
                                                        std::string_view table) {
  std::string_view script = MonthlyScript(family);
  if (script.empty()) {
    return {"", utils::Errorf("schema: %s is not compiled in", std::string(MonthlyScriptPath(family)))};
  }
  return dbutils::CheckCreateTable2(c, table, script);
}

utils::Error LoadSchema(const SchemaTarget& target) {
  for (const std::string* db : {&target.mainDb, &target.logsDb}) {
    if (!dbutils::IsValidDBName(*db)) return utils::Errorf("schema: invalid database name \"%s\"", *db);
  }
  utils::Error err;
  auto server = Open(target.conn, "", &err);
  if (!server) return utils::Errorf("schema: %s", err.Text());
  for (const std::string* db : {&target.mainDb, &target.logsDb}) {
    std::string stmt =
        "CREATE DATABASE IF NOT EXISTS `" + *db + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci";
    if (auto [res, e] = server->Exec(stmt); e) return utils::Errorf("schema: %s: %s", stmt, e.Text());
  }
  server->Close();

  auto mainConn = Open(target.conn, target.mainDb, &err);
  if (!mainConn) return utils::Errorf("schema: %s", err.Text());
  if (auto e = RunFile(*mainConn, "main.sql")) return e;
  mainConn->Close();

  auto logsConn = Open(target.conn, target.logsDb, &err);
  if (!logsConn) return utils::Errorf("schema: %s", err.Text());
  if (auto e = RunFile(*logsConn, "logs.sql")) return e;
  if (target.monthly != MonthlyTables::kNone) {
    if (auto e = CreateMonthly(*logsConn, target)) return e;
  }
  logsConn->Close();
  return {};
}

std::vector<std::string> SplitSqlScript(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    size_t b = cur.find_first_not_of(" \t\r\n");
    if (b != std::string::npos) {
      size_t e = cur.find_last_not_of(" \t\r\n");
      out.push_back(cur.substr(b, e - b + 1));
    }
    cur.clear();
  };
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\'' || c == '"' || c == '`') {
      // A quoted text, with doubled quotes and (outside backquotes) backslash escapes.
      size_t j = i + 1;
      while (j < s.size()) {
        if (s[j] == '\\' && c != '`' && j + 1 < s.size()) {
          j += 2;
        } else if (s[j] == c) {
          if (j + 1 < s.size() && s[j + 1] == c) {
            j += 2;
          } else {
            ++j;
            break;
          }
        } else {
          ++j;
        }
      }
      cur.append(s.substr(i, j - i));
      i = j;
    } else if (c == '#' || (c == '-' && i + 1 < s.size() && s[i + 1] == '-' &&
                            (i + 2 == s.size() || std::isspace(static_cast<unsigned char>(s[i + 2]))))) {
      size_t j = s.find('\n', i);
      i = j == std::string_view::npos ? s.size() : j;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      size_t j = s.find("*/", i + 2);
      i = j == std::string_view::npos ? s.size() : j + 2;
      cur.push_back(' ');
    } else if (c == ';') {
      flush();
      ++i;
    } else {
      cur.push_back(c);
      ++i;
    }
  }
  flush();
  return out;
}

}  // namespace tollgate
