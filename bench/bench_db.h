// The private MariaDB server of a benchmark run: its connection facts, from
// the file named by TAVO_DB_FACTS (written by tests/support/mariadb.sh, which
// bench.sh and stats_db.sh start).
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace bench {

struct DbFacts {
  std::string host, port, user, pw;
  // "user:pw@tcp(host:port)/".
  std::string Conn() const { return user + ":" + pw + "@tcp(" + host + ":" + port + ")/"; }
};

// Empty fields when TAVO_DB_FACTS is unset or unreadable.
inline DbFacts ReadFacts() {
  DbFacts f;
  const char* path = std::getenv("TAVO_DB_FACTS");
  if (path == nullptr) return f;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "DB_HOST") f.host = v;
    if (k == "DB_PORT") f.port = v;
    if (k == "DB_USER") f.user = v;
    if (k == "DB_PASSWORD") f.pw = v;
  }
  return f;
}

// The server's connection string without a database; empty without facts.
inline std::string ConnFromFacts() {
  const DbFacts f = ReadFacts();
  if (f.host.empty() || f.port.empty()) return {};
  return f.Conn();
}

}  // namespace bench
