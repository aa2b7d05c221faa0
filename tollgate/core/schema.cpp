/*
 * Builds two databases from SQL text compiled into the program, and names and creates the tables
 * kept per month and shard. LoadSchema creates the databases over a connection with none selected,
 * then opens one connection per database to run its script; the logs connection also makes the
 * monthly tables. A script passes through SplitSqlScript and goes statement by statement to
 * ExecDdl, while a monthly script is handed whole to CheckCreateTable2. When a report is wanted,
 * the tables present are listed before and after each load and compared with the names the scripts
 * and the target ask for.
 */
#include "schema.h"

#include <cctype>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "connstring.h"
#include "dbpool.h"
#include "dbrows.h"
#include "logger.h"
#include "sqlmask.h"
#include "table_names.h"

namespace tollgate {

// The schema's DDL (databases and tables made at start, monthly tables):
// no data write, so none of the three ways; a key of its own.
struct SchemaWrites {
  static dbutils::Writer Of(dbutils::DBConn& c) { return dbutils::KeyHolder<SchemaWrites>::Of(c); }
};

namespace {

// What tells one family's tables from another's. A name is prefix + month + "_" + shard + suffix,
// so the prefix ends in an underscore and the suffix begins with one.
struct FamilyInfo {
  std::string_view path;
  std::string_view prefix;  // before the month
  std::string_view suffix;  // after the shard
  int shards;
};

// The enum's value is the index, so the rows must stand in the order MonthlyFamily declares:
// kDelay is 3 and reads the fourth row. A family added to the enum alone would read past the end.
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

// Shortens a statement for an error text: up to 120 bytes stay whole, a longer one becomes its
// first 120 bytes and "...".
std::string Clip(std::string_view sql) {
  constexpr size_t kMax = 120;
  if (sql.size() <= kMax) return std::string(sql);
  return std::string(sql.substr(0, kMax)) + "...";
}

// Failure shows as a null result with the reason in *err. On success *err is not written, so
// callers test the pointer.
dbutils::DBConnPtr Open(const std::string& conn, std::string_view db, utils::Error* err) {
  auto [pool, e] = dbutils::OpenDB("mysql", conn, db);
  if (e) {
    *err = e;
    return nullptr;
  }
  return dbutils::NewDBConnWithDriverName(std::move(pool), "mysql", "mysql");
}

// A DDL statement, tried again while another session holds what it needs
// (a backup's global read lock, a dump's LOCK TABLES): each try waits the
// session's bounded lock wait, all of them kDdlHeldFor at most, so a
// backup running at start delays the start instead of failing it.
constexpr std::chrono::seconds kDdlHeldFor{60};

// The deadline belongs to one statement, not to the script, and is looked at only after a try: a
// statement runs at least once, and a try begun just before the deadline may end after it. Any
// error other than a lock conflict returns at once.
utils::Error ExecDdl(dbutils::DBConn& c, const std::string& stmt) {
  const auto until = std::chrono::steady_clock::now() + kDdlHeldFor;
  bool told = false;
  for (;;) {
    auto [res, err] = SchemaWrites::Of(c).Exec(stmt);
    if (!err || !dbutils::IsLockConflict(err) || std::chrono::steady_clock::now() >= until) return err;
    // One warning per statement, however many tries follow.
    if (!told) {
      utils::GlobalLogger()->Warnf("schema: a table is held by another session; waiting for it: %s",
                                   dbutils::MaskSqlForDiagnostics(stmt, 120));
      told = true;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

// An empty text is an error, so a mistyped path cannot pass for a script with nothing to do. The
// first failing statement ends the run; MySQL commits each DDL statement by itself, so the tables
// made before it stay.
utils::Error RunFile(dbutils::DBConn& c, std::string_view path) {
  std::string_view text = SchemaFileText(path);
  if (text.empty()) return utils::Errorf("schema: %s is not compiled in", std::string(path));
  for (const std::string& stmt : SplitSqlScript(text)) {
    utils::Error err = ExecDdl(c, stmt);
    if (err) return utils::Errorf("schema: %s: %s: %s", std::string(path), Clip(stmt), err.Text());
  }
  return {};
}

struct MonthlyTable {
  MonthlyFamily family;
  std::string table;
};

// The monthly tables the target asks for, in creation order.
std::vector<MonthlyTable> MonthlyWanted(const SchemaTarget& t) {
  std::vector<MonthlyTable> out;
  if (t.monthly == MonthlyTables::kNone) return out;
  // Six families of 15 shards and one of 2 make 92 tables.
  if (t.monthly == MonthlyTables::kCurrentMonth) {
    for (MonthlyFamily f : kAllMonthlyFamilies) {
      for (std::string& name : MonthlyTablesOfMonth(f)) out.push_back({f, std::move(name)});
    }
    return out;
  }
  // Ids that fall on the same shard put the same name in the list more than once. That does no
  // harm: creation leaves an existing table as it is, and Account counts a name once.
  auto ofIds = [&](MonthlyFamily f, const std::vector<std::string>& ids) {
    for (const std::string& id : ids) out.push_back({f, MonthlyTableOf(f, id)});
  };
  // An id asks for one table in each family of its kind: two devices, one mount point and one
  // caster give 2*3 + 3 + 1 = 10 entries.
  for (MonthlyFamily f : {MonthlyFamily::kReceiverLog, MonthlyFamily::kSpeedHistory, MonthlyFamily::kRealStatus}) {
    ofIds(f, t.deviceIds);
  }
  for (MonthlyFamily f : {MonthlyFamily::kDelay, MonthlyFamily::kMpSessions, MonthlyFamily::kMpOffline}) {
    ofIds(f, t.mountPoints);
  }
  ofIds(MonthlyFamily::kCasterLog, t.casterIds);
  return out;
}

// The key is only passed on; its constructor is private, so it must come from a friend of
// MonthTablesKey. Tables made before a failure stay.
utils::Error CreateMonthly(MonthTablesKey key, dbutils::DBConn& c, const std::vector<MonthlyTable>& tables) {
  for (const MonthlyTable& m : tables) {
    auto [stmt, err] = CreateMonthlyTable(key, c, m.family, m.table);
    if (err) {
      return utils::Errorf("schema: %s for %s: %s: %s", std::string(MonthlyScriptPath(m.family)), m.table,
                           Clip(stmt), err.Text());
    }
  }
  return {};
}

// The tables a schema file creates, in its order.
std::vector<std::string> TablesOfFile(std::string_view path) {
  std::vector<std::string> names;
  for (const std::string& stmt : SplitSqlScript(SchemaFileText(path))) {
    // Statements other than CREATE TABLE give an empty name and so stay out of the report.
    if (std::string t = CreatedTableName(stmt); !t.empty()) names.push_back(std::move(t));
  }
  return names;
}

// A database without tables gives an empty set and no error; only a failing query is an error.
std::pair<std::set<std::string>, utils::Error> TablesIn(dbutils::DBConn& c, const std::string& db) {
  std::set<std::string> names;
  auto [rows, err] = c.Query("SELECT table_name FROM information_schema.tables WHERE table_schema = ?", {db});
  if (err) return {names, utils::Errorf("schema: tables of %s: %s", db, err.Text())};
  while (rows->Next()) {
    if (const auto* name = std::get_if<std::string>(&rows->Value(0))) names.insert(*name);
  }
  return {names, {}};
}

std::pair<bool, utils::Error> DatabaseExists(dbutils::DBConn& c, const std::string& db) {
  auto [rows, err] = c.Query("SELECT schema_name FROM information_schema.schemata WHERE schema_name = ?", {db});
  if (err) return {false, utils::Errorf("schema: database %s: %s", db, err.Text())};
  return {rows->RowCount() > 0, {}};
}

// Sorts the wanted tables (each once) into made now and there before.
void Account(SchemaDbReport& r, const std::vector<std::string>& wanted, const std::set<std::string>& before,
             const std::set<std::string>& after) {
  std::set<std::string> seen;
  // With wanted a, b, a, before holding a, and after holding a and b, the report gets a as
  // existing and b as created. A name found in neither set goes into neither list.
  for (const std::string& t : wanted) {
    if (!seen.insert(t).second) continue;
    if (before.count(t)) {
      r.existingTables.push_back(t);
    } else if (after.count(t)) {
      r.createdTables.push_back(t);
    }
  }
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// Runs load on c; with a report, accounts the wanted tables of db.
utils::Error LoadTables(dbutils::DBConn& c, const std::string& db, const std::vector<std::string>& wanted,
                        SchemaDbReport* report, const std::function<utils::Error()>& load) {
  std::set<std::string> before;
  // Without a report neither listing runs, and load() is the only work done.
  if (report) {
    auto [names, err] = TablesIn(c, db);
    if (err) return err;
    before = std::move(names);
  }
  if (auto err = load()) return err;
  if (report) {
    auto [after, err] = TablesIn(c, db);
    if (err) return err;
    Account(*report, wanted, before, after);
  }
  return {};
}

}  // namespace

std::string_view MonthlyScriptPath(MonthlyFamily family) { return Info(family).path; }

std::string_view MonthlyScript(MonthlyFamily family) { return SchemaFileText(Info(family).path); }

// The families of one kind of id hash it alike, so a mount point has the same shard number in all
// three of its tables. Each call reads the clock anew: names taken on both sides of a month's end
// differ in the month.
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
  // Reached only by a value outside the enumeration. With no default label in the switch, a
  // compiler can warn about a family that was left out.
  return {};
}

// The clock is read once, so all names of one call carry the same month.
std::vector<std::string> MonthlyTablesOfMonth(MonthlyFamily family) {
  return MonthlyTablesOfMonth(family, MonthText(TableNameClock().Now()));
}

// For kCasterLog this gives gnss_stream_server_YYYY_MM_0_log and the same with 1. The form, with
// no leading zero in the shard, has to match MakeName in table_names.cpp, or the tables created
// would not be those the name functions point to. The month is used as given, unchecked.
std::vector<std::string> MonthlyTablesOfMonth(MonthlyFamily family, std::string_view month) {
  const FamilyInfo& info = Info(family);
  std::vector<std::string> names;
  for (int shard = 0; shard < info.shards; ++shard) {
    names.push_back(std::string(info.prefix) + std::string(month) + "_" + std::to_string(shard) +
                    std::string(info.suffix));
  }
  return names;
}

// The key has no name because nothing reads it: being able to pass one is the check, made at
// compile time. A missing script returns an error with an empty statement before the database is
// asked anything.
std::pair<std::string, utils::Error> CreateMonthlyTable(MonthTablesKey, dbutils::DBConn& c,
                                                        MonthlyFamily family, std::string_view table) {
  std::string_view script = MonthlyScript(family);
  if (script.empty()) {
    return {"", utils::Errorf("schema: %s is not compiled in", std::string(MonthlyScriptPath(family)))};
  }
  dbutils::Writer w = SchemaWrites::Of(c);
  return dbutils::CheckCreateTable2(w, table, script);
}

// The caller's report is assigned only as the last step of a successful load, so a failure leaves
// it untouched, while databases and tables made by then remain.
utils::Error LoadSchema(const SchemaTarget& target, SchemaReport* report) {
  // Both names are later joined into CREATE DATABASE, where an identifier cannot be a bound
  // parameter, so they are checked before any connection is opened.
  for (const std::string* db : {&target.mainDb, &target.logsDb}) {
    if (!dbutils::IsValidDBName(*db)) return utils::Errorf("schema: invalid database name \"%s\"", *db);
  }
  SchemaReport found;
  found.main.name = target.mainDb;
  found.logs.name = target.logsDb;
  // rep only says whether to do the accounting. The names are set in found either way, because the
  // loop that creates the databases reads them from there.
  SchemaReport* rep = report ? &found : nullptr;

  utils::Error err;
  // No database is selected here, since neither may exist yet.
  auto server = Open(target.conn, "", &err);
  if (!server) return utils::Errorf("schema: %s", err.Text());
  for (SchemaDbReport* db : {&found.main, &found.logs}) {
    // Asked before the CREATE, which with IF NOT EXISTS succeeds in both cases and would not tell
    // them apart.
    if (rep) {
      auto [exists, e] = DatabaseExists(*server, db->name);
      if (e) return e;
      db->created = !exists;
    }
    std::string stmt =
        "CREATE DATABASE IF NOT EXISTS `" + db->name + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci";
    if (utils::Error e = ExecDdl(*server, stmt)) return utils::Errorf("schema: %s: %s", stmt, e.Text());
  }
  server->Close();

  auto mainConn = Open(target.conn, target.mainDb, &err);
  if (!mainConn) return utils::Errorf("schema: %s", err.Text());
  if (auto e = LoadTables(*mainConn, target.mainDb, rep ? TablesOfFile("main.sql") : std::vector<std::string>{},
                          rep ? &found.main : nullptr, [&] { return RunFile(*mainConn, "main.sql"); })) {
    return e;
  }
  mainConn->Close();

  auto logsConn = Open(target.conn, target.logsDb, &err);
  if (!logsConn) return utils::Errorf("schema: %s", err.Text());
  // Made once for both the creation and the report, so a month that turns during the load cannot
  // make the two disagree.
  const std::vector<MonthlyTable> monthly = MonthlyWanted(target);
  std::vector<std::string> wanted;
  if (rep) {
    wanted = TablesOfFile("logs.sql");
    for (const MonthlyTable& m : monthly) wanted.push_back(m.table);
  }
  // The monthly tables are created inside the callback, so they fall between the two listings and
  // are accounted like those of logs.sql.
  if (auto e = LoadTables(*logsConn, target.logsDb, wanted, rep ? &found.logs : nullptr, [&]() -> utils::Error {
        if (auto e = RunFile(*logsConn, "logs.sql")) return e;
        return CreateMonthly(MonthTablesKey(), *logsConn, monthly);
      })) {
    return e;
  }
  logsConn->Close();
  if (report) *report = std::move(found);
  return {};
}

std::string SchemaReportText(const SchemaReport& report) {
  std::string out;
  for (const SchemaDbReport* db : {&report.main, &report.logs}) {
    out += "database " + db->name + ": " + (db->created ? "created" : "already there") + "\n";
    auto line = [&](const char* what, const std::vector<std::string>& names) {
      out += db->name + ": tables " + what + " (" + std::to_string(names.size()) + ")";
      if (!names.empty()) out += ": " + JoinNames(names);
      out += "\n";
    };
    line("created", db->createdTables);
    line("already there", db->existingTables);
  }
  return out;
}

std::string CreatedTableName(std::string_view stmt) {
  // Takes one keyword off the front of stmt, or leaves stmt as it was. Only the text is
  // upper-cased, so w must be given in capitals. The keyword must be followed by white space or
  // the end: CREATED does not match CREATE.
  auto word = [&](std::string_view w) {
    size_t i = 0;
    while (i < stmt.size() && std::isspace(static_cast<unsigned char>(stmt[i]))) ++i;
    // i never passes stmt.size(), so the subtraction cannot wrap.
    if (stmt.size() - i < w.size()) return false;
    for (size_t k = 0; k < w.size(); ++k) {
      if (std::toupper(static_cast<unsigned char>(stmt[i + k])) != w[k]) return false;
    }
    const size_t end = i + w.size();
    if (end < stmt.size() && !std::isspace(static_cast<unsigned char>(stmt[end]))) return false;
    stmt.remove_prefix(end);
    return true;
  };
  if (!word("CREATE") || !word("TABLE")) return "";
  std::string_view rest = stmt;
  // The three words are taken off one by one, so a match that breaks off after IF or NOT has
  // already shortened stmt; rest puts it back.
  if (!(word("IF") && word("NOT") && word("EXISTS"))) stmt = rest;
  while (!stmt.empty() && std::isspace(static_cast<unsigned char>(stmt.front()))) stmt.remove_prefix(1);
  if (!stmt.empty() && stmt.front() == '`') {
    // A quoted name runs to the next backquote and may hold spaces; without a closing one the
    // result is empty.
    const size_t close = stmt.find('`', 1);
    return close == std::string_view::npos ? "" : std::string(stmt.substr(1, close - 1));
  }
  // A bare name ends at the first character that is no letter, digit or underscore:
  // "gnss_device(fid INT)" gives gnss_device.
  size_t n = 0;
  while (n < stmt.size() && (std::isalnum(static_cast<unsigned char>(stmt[n])) || stmt[n] == '_')) ++n;
  return std::string(stmt.substr(0, n));
}

// A single pass in which i is the read position and cur gathers the statement. Quotes are tested
// first and copied whole, so a semicolon or comment mark inside them has no effect: "INSERT INTO a
// VALUES (';'); # x; y" is one statement.
std::vector<std::string> SplitSqlScript(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  // White space alone is no statement, so a doubled or final semicolon adds nothing.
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
          // A doubled quote is a character of the text, not its end: 'it''s; x' stays one piece. A
          // quote that is never closed runs to the end of the script.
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
      // Two dashes open a comment only before white space or the end, so 5--1 stays an expression.
      // The line break is left for the next turn, where it still parts the words around the
      // comment.
      size_t j = s.find('\n', i);
      i = j == std::string_view::npos ? s.size() : j;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      size_t j = s.find("*/", i + 2);
      i = j == std::string_view::npos ? s.size() : j + 2;
      // The space keeps CREATE and TABLE two words when only a block comment stands between them.
      cur.push_back(' ');
    } else if (c == ';') {
      flush();
      ++i;
    } else {
      cur.push_back(c);
      ++i;
    }
  }
  // The last statement needs no semicolon.
  flush();
  return out;
}

}  // namespace tollgate
