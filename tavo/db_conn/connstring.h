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
// The user name runs to the first ':' of the credentials (the text before
// the last '@' of the address part), the password from there to that '@':
// "svc@corp:Pw@tcp(h)/db" is user "svc@corp", password "Pw". Credentials
// holding '@' but no ':' ("kit@PW@tcp(h)/db") are refused: where the user
// name ends is unknown, and a server message quoting it ("Access denied for
// user 'kit@PW'@…") would show what is most likely a password written
// without its ':'. Credentials without either are taken as the user name;
// a refused login of such a string never quotes it (MaskRefusedLogin).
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
  // The credentials hold no ':': the user name may be a password whose ':'
  // is missing ("kit;PW@tcp(…)", "PW@tcp(…)").
  bool userWithoutColon = false;
};

std::pair<ConnConfig, utils::Error> ParseConnString(std::string_view text);

// The '/' before the database name: the last one that follows the address
// (")", or a bare "tcp", "unix" or nothing after the credentials) and no
// '?' of the options, so that passwords, socket paths and options' values
// may hold '/' ("u:p/w@tcp(h)/db?x=a/b"); without such a '/', the last one
// (npos for none). A ')' just before a '/' in an option's value is misread.
size_t DatabaseSlash(std::string_view text);
// The connection string with its database name left out, options kept.
std::string ConnWithoutDatabase(std::string_view text);

// Whether the credentials of a connection string hold '@' but no ':' (no
// ':' precedes the last '@' before the address, and another '@' does).
bool ConnCredentialsLackColon(std::string_view text);

// The note that MaskRefusedLogin appends.
inline constexpr std::string_view kNoColonNote = "; the connection string has no ':' between user and password";
// err as the log and the callers see it: when the server refused the login
// (1045) of a connection whose credentials hold no ':' (cfg.userWithoutColon),
// the user name it quotes is replaced by "***" and kNoColonNote is appended:
//   "Error 1045 (28000): Access denied for user '***'@'h' (using password: NO)"
//   + kNoColonNote
// (a message of another shape keeps "Access denied for user '***'" only).
// Any other error is returned as it is.
utils::Error MaskRefusedLogin(const ConnConfig& cfg, utils::Error err);

// A database name that may be handed to the server as given: 1 to 64 ASCII
// letters, digits and underscores.
bool IsValidDBName(std::string_view name);

}  // namespace dbutils
