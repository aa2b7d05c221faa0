// tollgate-schema: creates the databases and tables of the application.
//   tollgate-schema --conn 'user:pw@tcp(127.0.0.1:3306)/' [--main Quarn]
//                   [--logs QuarnLogs] [--monthly none|current]
// On success it says on stdout which databases and tables it created and
// which were there already, and ends with status 0; 1 with the reason on
// stderr when the load fails, 2 for a wrong command line.
#include <cstdio>
#include <cstring>
#include <string>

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
               "usage: tollgate-schema --conn 'user:pw@tcp(host:port)/' [--main NAME] [--logs NAME] "
               "[--monthly none|current]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tollgate::SchemaTarget target;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      Usage("creates the databases and tables of the application", stdout);
      return 0;
    }
    if (arg != "--conn" && arg != "--main" && arg != "--logs" && arg != "--monthly")
      return Usage(("unknown option " + arg).c_str());
    if (i + 1 >= argc) return Usage(("missing value after " + arg).c_str());
    std::string val = argv[++i];
    if (arg == "--conn") {
      target.conn = val;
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
  if (target.conn.empty()) return Usage("--conn is required");
  tollgate::SchemaReport report;
  if (auto err = tollgate::LoadSchema(target, &report)) {
    std::fprintf(stderr, "tollgate-schema: %s\n", err.Text().c_str());
    return 1;
  }
  std::fputs(tollgate::SchemaReportText(report).c_str(), stdout);
  return 0;
}
