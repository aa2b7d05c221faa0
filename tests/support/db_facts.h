// Connection facts of the private MariaDB server started for the test run.
#pragma once

#include <optional>
#include <string>

namespace testsupport {

struct DbFacts {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string socket;
};

// Reads the facts file named by TAVO_DB_FACTS; none when it is unset or unreadable.
std::optional<DbFacts> LoadDbFacts();

// "user:password@tcp(host:port)/db", with "?opts" when opts is not empty.
std::string ConnString(const DbFacts& f, const std::string& db, const std::string& opts = "");

}  // namespace testsupport
