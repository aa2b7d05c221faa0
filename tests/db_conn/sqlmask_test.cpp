// Masking of statement and error texts for log lines and diagnostics.
#include "sqlmask.h"

#include <gtest/gtest.h>

#include <string>

namespace dbutils {
namespace {

TEST(SqlMask, LiteralsMaskedLongTextsCut) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"select * from t where a=1", "select * from t where a=1"},
      {"update u set pwd='s3cret' where id=7", "update u set pwd='?' where id=7"},
      {"insert into t values('it''s', \"x\\\"y\", 'a\\'b')", "insert into t values('?', \"?\", '?')"},
      {"select `na'me` from t", "select `na'me` from t"},
      {"select 'unterminated", "select '?"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSqlForDiagnostics(c.in), c.out) << c.in;
  std::string longText = "select " + std::string(600, 'x');
  std::string cut = MaskSqlForDiagnostics(longText, 100);
  EXPECT_EQ(cut.size(), 103u);
  EXPECT_EQ(cut.substr(100), "...");
  // Never cut inside a UTF-8 sequence.
  std::string cjk = "select " + std::string("站点站点站点");
  std::string c2 = MaskSqlForDiagnostics(cjk, 9);
  EXPECT_EQ(c2, "select ...");
  // A name from a request cannot start a log line of its own.
  EXPECT_EQ(MaskSqlForDiagnostics("select * from `a\nb` where x='1\n2'"), "select * from `a\\nb` where x='?'");
}

// The statements that handlers and jobs print before they run them reach
// standard output (the journal) with their values masked.
TEST(SqlMask, TracedStatementsShowNoValues) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      // The dashboard's project filter.
      {"SELECT COUNT(d.fid) FROM gnss_device d WHERE d.fstatus <> 0 AND d.fproject IN ('p1','p''q')",
       "SELECT COUNT(d.fid) FROM gnss_device d WHERE d.fstatus <> 0 AND d.fproject IN ('?','?')\n"},
      // The traffic job's hour walk.
      {"select fid,fsendbyte,frecvbyte from gnss_real_202405_3_status where ftime>='2024-05-31 23:00:00' and "
       "fid='0a\\'1b' order by ftime2",
       "select fid,fsendbyte,frecvbyte from gnss_real_202405_3_status where ftime>='?' and fid='?' order by ftime2\n"},
      // Bound arguments print as their marks.
      {"SELECT r.fram FROM gnss_real_status r WHERE d.fcode = ? LIMIT 1000",
       "SELECT r.fram FROM gnss_real_status r WHERE d.fcode = ? LIMIT 1000\n"},
      // A value that would start a line of its own.
      {"select 1 from `t\nx` where a=\"v\napp|INFO|forged\"", "select 1 from `t\\nx` where a=\"?\"\n"},
      {"select '" + std::string(5000, 'v') + "'", "select '?'\n"},
      {"select `" + std::string(5000, 'n') + "`", "select `" + std::string(4096 - 8, 'n') + "...\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    TraceStatement(c.in);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.in;
  }
}

// Texts as the server and the client give them: names stay, values go;
// a text of unknown shape loses every quoted part.
TEST(SqlMask, ErrorTextsKeepNamesAndLoseValues) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Error 1062 (23000): Duplicate entry 's3cret' for key 'PRIMARY'",
       "Error 1062 (23000): Duplicate entry '?' for key 'PRIMARY'"},
      // Quotes inside the value do not end it early.
      {"Error 1062 (23000): Duplicate entry 'O'Brien' for key 'uk'",
       "Error 1062 (23000): Duplicate entry '?' for key 'uk'"},
      {"Error 1062 (23000): Duplicate entry 'x' for key 'y' for key 'uk'",
       "Error 1062 (23000): Duplicate entry '?' for key 'uk'"},
      {"Error 1064 (42000): You have an error in your SQL syntax; check the manual that corresponds to your "
       "MariaDB server version for the right syntax to use near 'pw1','MP1')' at line 1",
       "Error 1064 (42000): You have an error in your SQL syntax; check the manual that corresponds to your "
       "MariaDB server version for the right syntax to use near '?' at line 1"},
      {"Error 1064 (42000): You have an error in your SQL syntax; check the manual that corresponds to your "
       "MariaDB server version for the right syntax to use near 'x' at line 2' at line 1",
       "Error 1064 (42000): You have an error in your SQL syntax; check the manual that corresponds to your "
       "MariaDB server version for the right syntax to use near '?' at line 1"},
      {"Error 1054 (42S22): Unknown column 'tt.nope' in 'where clause'",
       "Error 1054 (42S22): Unknown column 'tt.nope' in 'where clause'"},
      {"Error 1146 (42S02): Table 'quarn.t' doesn't exist", "Error 1146 (42S02): Table 'quarn.t' doesn't exist"},
      {"Error 1049 (42000): Unknown database 'nodb'", "Error 1049 (42000): Unknown database 'nodb'"},
      {"Error 1366 (22007): Incorrect integer value: 'abc' for column `d`.`t`.`n` at row 1",
       "Error 1366 (22007): Incorrect integer value: '?' for column `d`.`t`.`n` at row 1"},
      {"Error 1292 (22007): Truncated incorrect DOUBLE value: 'pw9'",
       "Error 1292 (22007): Truncated incorrect DOUBLE value: '?'"},
      {"Error 1406 (22001): Data too long for column 's' at row 3",
       "Error 1406 (22001): Data too long for column 's' at row 3"},
      {"Error 1045 (28000): Access denied for user 'tavo'@'127.0.0.1' (using password: YES)",
       "Error 1045 (28000): Access denied for user 'tavo'@'127.0.0.1' (using password: YES)"},
      // As MaskRefusedLogin gives it (connstring.h).
      {"Error 1045 (28000): Access denied for user '***'@'127.0.0.1' (using password: NO); the connection string "
       "has no ':' between user and password",
       "Error 1045 (28000): Access denied for user '***'@'127.0.0.1' (using password: NO); the connection string "
       "has no ':' between user and password"},
      {"Error 1045 (28000): Access denied for user '***'; the connection string has no ':' between user and password",
       "Error 1045 (28000): Access denied for user '***'; the connection string has no ':' between user and password"},
      {"Error 2002 (HY000): Can't connect to server on '127.0.0.1' (115), server 127.0.0.1:3307",
       "Error 2002 (HY000): Can't connect to server on '127.0.0.1' (115), server 127.0.0.1:3307"},
      {"Error 2005 (HY000): Unknown server host 'db.example' (-2), server db.example:3306",
       "Error 2005 (HY000): Unknown server host 'db.example' (-2), server db.example:3306"},
      {"Error 2013 (HY000): Lost connection to server at 'handshake: reading initial communication packet', "
       "system error: 104, server [::1]:3306",
       "Error 2013 (HY000): Lost connection to server at 'handshake: reading initial communication packet', "
       "system error: 104, server [::1]:3306"},
      // Not a known shape: every quoted part goes, apostrophes of words stay.
      // A value runs to the last quote of its kind that could close it:
      // names quoted after it go with it.
      {"Error 1366 (22007): Incorrect string value: 'abc' for column 'n'",
       "Error 1366 (22007): Incorrect string value: '?'"},
      {"Error 1054 (42S22): Unknown column 'a' in 'b' and 'c'", "Error 1054 (42S22): Unknown column '?'"},
      {"Error 1146 (42S02): Table 'x' doesn't exist, server h:1", "Error 1146 (42S02): Table '?' doesn't exist, server h:1"},
      {"Error 1406 (22001): Data too long for column 's' at row 1 or 'v'",
       "Error 1406 (22001): Data too long for column '?'"},
      {"Error 1999 (HY000): Something about 'v' isn't right", "Error 1999 (HY000): Something about '?' isn't right"},
      {"sql: database is closed", "sql: database is closed"},
      {"Error 1062 (23000): Duplicate entry 'a\nb' for key 'k'\n[forged]",
       "Error 1062 (23000): Duplicate entry '?'\\n[forged]"},
      // A value holding a quote and a blank ("' ") leaks nothing of its tail.
      {"Error 1411 (HY000): Incorrect datetime value: 'pw' s3cret' for function str_to_date",
       "Error 1411 (HY000): Incorrect datetime value: '?' for function str_to_date"},
      {"Error 1690 (22003): BIGINT value is out of range in '`t`.`n` - 'a' s3cret' '",
       "Error 1690 (22003): BIGINT value is out of range in '?'"},
      {"Error 1411 (HY000): Incorrect integer value: 'it''s s3cret' or \"q\" s3cret\" for function f",
       "Error 1411 (HY000): Incorrect integer value: '?' or \"?\" for function f"},
      {"Error 1999 (HY000): Opened 'x s3cret", "Error 1999 (HY000): Opened '?"},
      {"Error 1054 (42S22): Unknown column 'a\nb' in 'SELECT'", "Error 1054 (42S22): Unknown column 'a\\nb' in 'SELECT'"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSqlErrorForDiagnostics(c.in), c.out) << c.in;
  EXPECT_EQ(MaskSqlErrorForDiagnostics("Error 1 (x): " + std::string(2000, 'e')).size(), 515u);
  EXPECT_EQ(MaskSqlErrorForDiagnostics("Error 1054 (42S22): Unknown column '" + std::string(2000, 'e') + "' in 'x'")
                .size(),
            515u);
}

}  // namespace
}  // namespace dbutils
