// tollgate-schema: creates the databases and tables of the application.
//   tollgate-schema --datasource ID | --conn - | --conn CONN
//                   [--main Quarn] [--logs QuarnLogs] [--monthly none|current]
// The connection to the server comes from the data source ID of the
// datasource.config.json the program would read in this working directory
// (its database part left out), from the first line of standard input
// ("--conn -"), or from the command line (where any local user can read it
// while the program runs). On success it says on stdout which databases and
// tables it created and which were there already, and ends with status 0;
// 1 with the reason on stderr when the load fails, 2 for a wrong command line.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <utility>

#include "configfile.h"
#include "connstring.h"
#include "datasource.h"
#include "fileutil.h"
#include "schema.h"

namespace {

// Closed standard streams get /dev/null before any static set-up, so that
// no connection or file takes their numbers (and gets the messages meant
// for standard error).
void OpenStandardStreamsFirst(int, char**, char**) { utils::OpenClosedStandardFds(); }
[[gnu::section(".preinit_array"), gnu::used]] void (*kOpenStandardStreamsFirst)(int, char**, char**) =
    OpenStandardStreamsFirst;

int Usage(const char* why, FILE* to = stderr) {
  std::fprintf(to,
               "tollgate-schema: %s\n"
               "usage: tollgate-schema --datasource ID | --conn - [--main NAME] [--logs NAME] "
               "[--monthly none|current]\n"
               "  --datasource ID  the connection of data source ID (e.g. main) of the datasource.config.json\n"
               "                   the program reads when started in this directory\n"
               "  --conn -         the connection 'user:pw@tcp(host:port)/' from the first line of standard input\n"
               "  --main NAME      the main database (default Quarn)\n"
               "  --logs NAME      the logs database (default QuarnLogs)\n"
               "  --monthly none|current\n"
               "                   the monthly tables of the current month too, or none (default none)\n",
               why);
  return 2;
}

// The connection string of data source id, from the first data-source file
// of the program's search; the path read in *from. Errors never quote the
// connection string.
std::pair<std::string, utils::Error> DataSourceConn(const std::string& id, std::string* from) {
  const std::string exeDir = utils::GetExecuteFileDirectory();
  const std::string path = PrjConf::FindDataSourceConfig(exeDir);
  if (path.empty()) {
    std::string looked;
    for (const auto& candidate : PrjConf::DataSourceConfigCandidates(exeDir)) {
      std::error_code ec;
      const auto abs = std::filesystem::absolute(candidate, ec).lexically_normal();
      looked += (looked.empty() ? "" : ", ") + (ec ? candidate : abs.string());
    }
    return {"", utils::Errorf("no datasource.config.json found (looked for %s)", looked)};
  }
  std::error_code ec;
  *from = std::filesystem::absolute(path, ec).lexically_normal().string();
  if (ec) *from = path;
  auto [v, err] = PrjConf::ReadConfigFile(path);
  if (err) return {"", utils::NewError(PrjConf::MaskConnStrings(err.Text()))};
  std::string conn;
  bool found = false;
  if (auto list = v->ValueByName("datasource"); list && (list->IsArray() || list->IsObject())) {
    list->Range([&](std::string_view, const wrapper::SuperValue& entry) {
      if (entry.StringByName("id", "") != id) return true;
      conn = entry.StringByName("connstring", "");
      found = true;
      return false;
    });
  }
  if (!found) return {"", utils::Errorf("no data source \"%s\" in %s", id, *from)};
  if (conn.empty()) return {"", utils::Errorf("data source \"%s\" of %s has no connection string", id, *from)};
  return {conn, {}};
}

}  // namespace

int main(int argc, char** argv) {
  tollgate::SchemaTarget target;
  std::string dataSource;
  bool connGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      Usage("creates the databases and tables of the application", stdout);
      return 0;
    }
    if (arg != "--conn" && arg != "--datasource" && arg != "--main" && arg != "--logs" && arg != "--monthly")
      return Usage(("unknown option " + arg).c_str());
    if (i + 1 >= argc) return Usage(("missing value after " + arg).c_str());
    std::string val = argv[++i];
    if (arg == "--conn") {
      target.conn = val;
      connGiven = true;
    } else if (arg == "--datasource") {
      dataSource = val;
    } else if (arg == "--main") {
      target.mainDb = val;
    } else if (arg == "--logs") {
      target.logsDb = val;
    } else {
      if (val == "none") {
        target.monthly = tollgate::MonthlyTables::kNone;
      } else if (val == "current") {
        target.monthly = tollgate::MonthlyTables::kCurrentMonth;
      } else {
        return Usage(("unknown --monthly value " + val).c_str());
      }
    }
  }
  if (connGiven && !dataSource.empty()) return Usage("--conn and --datasource exclude each other");
  if (!connGiven && dataSource.empty()) return Usage("--datasource or --conn is required");
  if (!dataSource.empty()) {
    std::string from;
    auto [conn, err] = DataSourceConn(dataSource, &from);
    if (err) {
      std::fprintf(stderr, "tollgate-schema: %s\n", err.Text().c_str());
      return 1;
    }
    target.conn = dbutils::ConnWithoutDatabase(conn);
    std::printf("connection of data source %s in %s\n", dataSource.c_str(), from.c_str());
  } else if (target.conn == "-") {
    if (!std::getline(std::cin, target.conn)) target.conn.clear();
    if (!target.conn.empty() && target.conn.back() == '\r') target.conn.pop_back();
    if (target.conn.empty()) return Usage("--conn -: no connection string on standard input");
  }
  if (target.conn.empty()) return Usage("--conn is empty");
  tollgate::SchemaReport report;
  if (auto err = tollgate::LoadSchema(target, &report)) {
    std::fprintf(stderr, "tollgate-schema: %s\n", err.Text().c_str());
    return 1;
  }
  std::fputs(tollgate::SchemaReportText(report).c_str(), stdout);
  return 0;
}
