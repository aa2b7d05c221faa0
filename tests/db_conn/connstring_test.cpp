// Connection strings, database names and error numbers: pure text, no
// server.
#include <gtest/gtest.h>

#include <string>

#include "connstring.h"
#include "dbpool.h"

namespace dbutils {
namespace {

TEST(ConnString, ParsesAddressForms) {
  struct Case {
    const char* text;
    bool unixSocket;
    const char* host;
    unsigned port;
    const char* socket;
    const char* user;
    const char* password;
    const char* db;
  };
  const Case cases[] = {
      {"u:p@tcp(db.local:3307)/main?charset=utf8mb4", false, "db.local", 3307, "", "u", "p", "main"},
      {"u:p@tcp(10.0.0.5)/main", false, "10.0.0.5", 3306, "", "u", "p", "main"},
      {"u:p@tcp([::1]:3310)/x", false, "::1", 3310, "", "u", "p", "x"},
      {"u:p@unix(/run/mysqld/mysqld.sock)/logs?parseTime=true", true, "127.0.0.1", 3306, "/run/mysqld/mysqld.sock",
       "u", "p", "logs"},
      // The password may hold ":", "@" and "/": the last "@" and "/" split.
      {"root:a:b@c/d@tcp(h:1)/main", false, "h", 1, "", "root", "a:b@c/d", "main"},
      {"u@tcp(h:2)/", false, "h", 2, "", "u", "", ""},
      // The user name runs to the first ':': it may hold '@'.
      {"svc@corp:SvcPw9@tcp(h:1)/main", false, "h", 1, "", "svc@corp", "SvcPw9", "main"},
      {"a@b@c:p@w@tcp(h:1)/m", false, "h", 1, "", "a@b@c", "p@w", "m"},
      {"/main", false, "127.0.0.1", 3306, "", "", "", "main"},
      // An option's value may hold "/" (and "@" or "?"): the database's "/"
      // is the one after the address.
      {"u:p@tcp(h:1)/main?x=a/b", false, "h", 1, "", "u", "p", "main"},
      {"u:p/w?@unix(/run/m.sock)/logs?x=a@/b&y=/c?/d", true, "127.0.0.1", 3306, "/run/m.sock", "u", "p/w?", "logs"},
      {"u:p@/main?x=a/b", false, "127.0.0.1", 3306, "", "u", "p", "main"},
      {"u:p@tcp/main?x=/", false, "127.0.0.1", 3306, "", "u", "p", "main"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [cfg, err] = ParseConnString(c.text);
    // A failed assertion here ends the whole test, so the rows after a string that does not parse
    // are not checked in that run.
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(cfg.unixSocket, c.unixSocket);
    EXPECT_EQ(cfg.host, c.host);
    EXPECT_EQ(cfg.port, c.port);
    EXPECT_EQ(cfg.socket, c.socket);
    EXPECT_EQ(cfg.user, c.user);
    EXPECT_EQ(cfg.password, c.password);
    EXPECT_EQ(cfg.dbname, c.db);
  }
}

// Only the name between the address's '/' and the '?' goes; the '/' itself stays, so the result
// still parses. A string without that '/' comes back unchanged, although ParseConnString refuses
// it.
TEST(ConnString, WithoutDatabaseKeepsTheOptions) {
  const std::pair<const char*, const char*> cases[] = {
      {"u:p@tcp(h:1)/main?x=a/b", "u:p@tcp(h:1)/?x=a/b"},
      {"u:p/w@tcp(h:1)/main", "u:p/w@tcp(h:1)/"},
      {"u:p@unix(/s.sock)/m?loc=Local&x=/y", "u:p@unix(/s.sock)/?loc=Local&x=/y"},
      {"u:p@tcp(h:1)/?x=/", "u:p@tcp(h:1)/?x=/"},
      {"u:p@tcp(h:1)", "u:p@tcp(h:1)"},
  };
  for (const auto& [conn, server] : cases) EXPECT_EQ(ConnWithoutDatabase(conn), server) << conn;
}

// Durations come out in whole seconds: 1500ms becomes 2, 1m becomes 60. A charset list is accepted
// when it names UTF-8 sets, while gbk is refused in the test below.
TEST(ConnString, Options) {
  auto [cfg, err] = ParseConnString(
      "u:p@tcp(h:1)/main?charset=utf8mb4,utf8&parseTime=true&loc=Local&timeout=1500ms&readTimeout=1m&"
      "writeTimeout=30s&collation=utf8mb4_general_ci");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(cfg.parseTime);
  EXPECT_EQ(cfg.loc, utils::Location::Local());
  EXPECT_EQ(cfg.connectTimeoutSec, 2u);  // rounded up
  EXPECT_EQ(cfg.readTimeoutSec, 60u);
  EXPECT_EQ(cfg.writeTimeoutSec, 30u);

  // With no options, times stay unparsed, the location is UTC and the connect timeout is 0.
  auto [def, err2] = ParseConnString("u:p@tcp(h:1)/main");
  ASSERT_FALSE(err2);
  EXPECT_FALSE(def.parseTime);
  EXPECT_EQ(def.loc, utils::Location::UTC());
  EXPECT_EQ(def.connectTimeoutSec, 0u);
}

// Every row carries the marker s3cretPW, and the error text is searched for it and for the start
// of the TCP address. A new row needs the same marker, or the search passes without proving
// anything.
TEST(ConnString, RefusedWithoutQuotingTheString) {
  const char* bad[] = {
      "u:s3cretPW@tcp(h:1)",                       // no "/" before the database
      "u:s3cretPW@tcp(h:99999)/db",                // port out of range
      "u:s3cretPW@tcp(h:1/db",                     // unterminated address
      "u:s3cretPW@udp(h:1)/db",                    // unknown network
      "u:s3cretPW@tcp(h:1)/db?charset=gbk",        // not a UTF-8 session
      "u:s3cretPW@tcp(h:1)/db?parseTime=maybe",
      "u:s3cretPW@tcp(h:1)/db?loc=Asia%2FShanghai",
      "u:s3cretPW@tcp(h:1)/db?timeout=soon",
      "u:s3cretPW@tcp(h:1)/db?loc=%G1",
      "u@s3cretPW@tcp(h:1)/db",                    // '@' but no ':' in the credentials
      "@s3cretPW@unix(/run/s.sock)/db",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    auto [cfg, err] = ParseConnString(text);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().find("s3cretPW"), std::string::npos) << err.Text();
    EXPECT_EQ(err.Text().find("tcp(h"), std::string::npos) << err.Text();
  }
}

// Refused only when no ':' precedes the last '@' before the address and
// another '@' does; credentials without ':' are marked for the 1045 line.
TEST(ConnString, CredentialsWithoutColon) {
  // The two flags are never both true. In kit@PW@tcp(h:1)/db the last '@' leaves the credentials
  // kit@PW, which hold an '@' but no ':', so the string is refused. kit;PW has neither, so it is
  // taken as a user name and marked. Empty credentials are neither refused nor marked.
  struct Case {
    const char* text;
    bool refused;
    bool userWithoutColon;
  } cases[] = {
      {"kit@PW@tcp(h:1)/db", true, false},
      {"a@b@c@tcp(h:1)/db", true, false},
      {"svc@corp:SvcPw9@tcp(h:1)/db", false, false},
      {"kit:P@W@tcp(h:1)/db", false, false},
      {"kit;PW@tcp(h:1)/db", false, true},
      {"PW@tcp(h:1)/db", false, true},
      {"kit PW@tcp(h:1)/db", false, true},
      {"kit=PW@tcp(h:1)/db", false, true},
      {"u:p@tcp(h:1)/db", false, false},
      {"@tcp(h:1)/db", false, false},
      {"tcp(h:1)/db", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Despite its name, the function is true only for the refused form: kit;PW lacks a colon too
    // and yields false. It has to agree with the parser's own refusal on every row.
    EXPECT_EQ(ConnCredentialsLackColon(c.text), c.refused);
    auto [cfg, err] = ParseConnString(c.text);
    EXPECT_EQ(static_cast<bool>(err), c.refused) << err.Text();
    // The mark is compared only for a string that parsed.
    if (!err) {
      EXPECT_EQ(cfg.userWithoutColon, c.userWithoutColon);
    }
  }
}

// The server's refusal of such credentials quotes them as the user name.
TEST(ConnString, RefusedLoginWithoutColonMasksTheUser) {
  // The config is filled by hand. The user name holds a quote and an '@' on purpose: masking that
  // stopped at the first closing quote would leave x@ of the credentials in the message.
  ConnConfig cfg;
  cfg.user = "kit;PW'x@";
  cfg.userWithoutColon = true;
  const std::string note = "; the connection string has no ':' between user and password";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Error 1045 (28000): Access denied for user 'kit;PW'x@'@'localhost' (using password: NO)",
       "Error 1045 (28000): Access denied for user '***'@'localhost' (using password: NO)" + note},
      // Another shape keeps nothing of the message.
      {"Error 1045 (28000): Zugriff verweigert fuer 'kit;PW'x@'",
       "Error 1045 (28000): Access denied for user '***'" + note},
      {"Error 1049 (42000): Unknown database 'm'", "Error 1049 (42000): Unknown database 'm'"},
      {"", ""},
  };
  // Only error 1045 is rewritten. The 1049 row and the empty error must come back exactly as they
  // went in, without the note.
  for (const auto& c : cases) EXPECT_EQ(MaskRefusedLogin(cfg, utils::NewError(c.in)).Text(), c.out) << c.in;
  // With the mark off, the user is a real name, so the same 1045 message keeps it and gets no
  // note.
  cfg.userWithoutColon = false;
  cfg.user = "kit";
  const std::string withColon = "Error 1045 (28000): Access denied for user 'kit'@'localhost' (using password: YES)";
  EXPECT_EQ(MaskRefusedLogin(cfg, utils::NewError(withColon)).Text(), withColon);
}

// No server is needed, since opening only checks its arguments. The third argument replaces the
// database named in the string, so db becomes other_db, and it must be a plain name itself: x;drop
// is refused.
TEST(ConnString, OpenDBChecksDriverAndName) {
  EXPECT_EQ(OpenDB("postgres", "u:p@tcp(h:1)/db").second.Text(),
            "sql: unknown driver \"postgres\" (forgotten import?)");
  auto [pool, err] = OpenDB("mysql", "u:p@tcp(h:1)/db?x=1", "other_db");
  ASSERT_FALSE(err);
  EXPECT_EQ(pool->Config().dbname, "other_db");
  EXPECT_TRUE(OpenDB("mysql", "u:p@tcp(h:1)/db", "x;drop").second);
}

// Accepted names are made of ASCII letters, digits and '_'. A leading digit is not covered by
// either list, so this test does not settle it.
TEST(DBName, OnlyPlainNames) {
  for (const char* ok : {"main", "logs_2024", "A1", "_"}) EXPECT_TRUE(IsValidDBName(ok)) << ok;
  for (const char* bad : {"", "a-b", "a b", "a`b", "a/b", "a?x=1", "库", "main;drop"}) {
    EXPECT_FALSE(IsValidDBName(bad)) << bad;
  }
  // The length limit is inclusive: 64 characters pass and 65 do not.
  EXPECT_TRUE(IsValidDBName(std::string(64, 'a')));
  EXPECT_FALSE(IsValidDBName(std::string(65, 'a')));
}

// The number is read from the leading "Error N" form, so 1050 is a server error while 2003 and
// 2013 count as network errors. An empty error is not a network error.
TEST(DbError, NumberDecidesNetworkErrors) {
  EXPECT_EQ(DbErrorNumber(utils::NewError("Error 1050 (42S01): Table 't' already exists")), 1050u);
  EXPECT_FALSE(IsNetworkError(utils::NewError("Error 1050 (42S01): Table 't' already exists")));
  EXPECT_TRUE(IsNetworkError(utils::NewError("Error 2003 (HY000): Can't connect")));
  EXPECT_TRUE(IsNetworkError(utils::NewError("Error 2013 (HY000): Lost connection")));
  // The text alone decides nothing.
  EXPECT_FALSE(IsNetworkError(utils::NewError("Can't connect to server (Error 2003)")));
  EXPECT_FALSE(IsNetworkError(utils::Error()));
}

}  // namespace
}  // namespace dbutils
