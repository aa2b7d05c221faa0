// Connection strings of the data sources, in the form
//   user:password@tcp(host:port)/dbname?k=v&k2=v2
//   user:password@unix(/path/to/socket)/dbname?k=v
// parsed into the settings of one MariaDB Connector/C connection.
//
// Options understood: "charset" (utf8mb4 by default; utf8 and utf8mb3 are
// accepted and also run as utf8mb4, anything else is refused), "parseTime"
// (time columns of plain-text results read as times), "loc" ("UTC", the
// default, or "Local"), "timeout", "readTimeout", "writeTimeout" (durations
// such as "5s" or "1m30s", rounded up to whole seconds). Other options are
// ignored: none of them reaches the session as a variable.
//
// A user name holding '@' is refused: a server message quoting the user
// ("Access denied for user 'kit@PW'@…") would show what follows it, most
// likely a password written without its ':'.
//
// Error texts never quote the connection string or the password.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "error.h"
#include "timeutil.h"

namespace dbutils {

struct ConnConfig {
  std::string user;
  std::string password;
  bool unixSocket = false;
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string socket;
  std::string dbname;
  bool parseTime = false;
  utils::Location loc = utils::Location::UTC();
  unsigned connectTimeoutSec = 0;  // 0: the client's default
  unsigned readTimeoutSec = 0;
  unsigned writeTimeoutSec = 0;
};

std::pair<ConnConfig, utils::Error> ParseConnString(std::string_view text);

// Whether the user name of a connection string (the text before the first
// ':' of its credentials) holds '@'.
bool ConnUserHoldsAt(std::string_view text);

// A database name that may be handed to the server as given: 1 to 64 ASCII
// letters, digits and underscores.
bool IsValidDBName(std::string_view name);

}  // namespace dbutils
