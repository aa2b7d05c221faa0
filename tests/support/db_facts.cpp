/*
 * Parses KEY=value lines into connection facts and formats such facts as a connection string.
 */
#include "db_facts.h"

#include <cstdlib>
#include <fstream>

namespace testsupport {

std::optional<DbFacts> LoadDbFacts() {
  const char* path = std::getenv("TAVO_DB_FACTS");
  if (!path || !*path) return std::nullopt;
  std::ifstream in(path);
  if (!in) return std::nullopt;
  DbFacts f;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Only the first '=' splits, so "DB_PASSWORD=a=b" gives "a=b"; spaces are kept.
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "DB_HOST") f.host = v;
    else if (k == "DB_PORT") f.port = std::atoi(v.c_str());
    else if (k == "DB_USER") f.user = v;
    else if (k == "DB_PASSWORD") f.password = v;
    else if (k == "DB_SOCKET") f.socket = v;
  }
  // Host and port are required; atoi turns non-numeric text into 0, so such a port also gives
  // none.
  if (f.host.empty() || f.port == 0) return std::nullopt;
  return f;
}

std::string ConnString(const DbFacts& f, const std::string& db, const std::string& opts) {
  // opts comes without its leading '?', which is added here.
  return f.user + ":" + f.password + "@tcp(" + f.host + ":" + std::to_string(f.port) + ")/" + db +
         (opts.empty() ? "" : "?" + opts);
}

}  // namespace testsupport
