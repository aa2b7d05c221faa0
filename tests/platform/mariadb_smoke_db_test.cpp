// The real database path: TCP login, a database of our own, a prepared
// statement with a bound parameter, the row read back.
#include <gtest/gtest.h>
#include <mysql.h>

#include <cstring>
#include <string>

#include "db_facts.h"

namespace {

TEST(MariaDbSmoke, PreparedStatementRoundTrip) {
  auto facts = testsupport::LoadDbFacts();
  ASSERT_TRUE(facts.has_value()) << "TAVO_DB_FACTS not set or unreadable";

  MYSQL* db = mysql_init(nullptr);
  ASSERT_NE(db, nullptr);
  // Without this the client library may take a Unix socket when the host is "localhost".
  unsigned int proto = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(db, MYSQL_OPT_PROTOCOL, &proto);
  // Both the inserted literal and the row read back travel in this character set, so the UTF-8
  // bytes compare equal.
  mysql_optionsv(db, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  ASSERT_NE(mysql_real_connect(db, facts->host.c_str(), facts->user.c_str(),
                               facts->password.c_str(), nullptr,
                               static_cast<unsigned>(facts->port), nullptr, 0),
            nullptr)
      << mysql_error(db);

  ASSERT_EQ(mysql_query(db, "CREATE DATABASE IF NOT EXISTS smoke_test"), 0) << mysql_error(db);
  ASSERT_EQ(mysql_select_db(db, "smoke_test"), 0) << mysql_error(db);
  // CREATE DATABASE IF NOT EXISTS keeps a database left by an earlier run, whose table would make
  // CREATE TABLE fail.
  ASSERT_EQ(mysql_query(db, "DROP TABLE IF EXISTS t"), 0);
  ASSERT_EQ(mysql_query(db, "CREATE TABLE t (fid INT PRIMARY KEY, fname VARCHAR(64))"), 0)
      << mysql_error(db);
  ASSERT_EQ(mysql_query(db, "INSERT INTO t VALUES (1, '站点一'), (2, 'two')"), 0) << mysql_error(db);

  MYSQL_STMT* st = mysql_stmt_init(db);
  const char* sql = "SELECT fname FROM t WHERE fid = ?";
  ASSERT_EQ(mysql_stmt_prepare(st, sql, std::strlen(sql)), 0) << mysql_stmt_error(st);

  long long id = 1;
  // Zeroed so that the unused pointers are null. The binding holds the address of id, which must
  // stay alive until the execute.
  MYSQL_BIND param{};
  param.buffer_type = MYSQL_TYPE_LONGLONG;
  param.buffer = &id;
  ASSERT_EQ(mysql_stmt_bind_param(st, &param), 0);
  ASSERT_EQ(mysql_stmt_execute(st), 0) << mysql_stmt_error(st);

  char buf[256] = {};
  unsigned long len = 0;
  MYSQL_BIND res{};
  res.buffer_type = MYSQL_TYPE_STRING;
  res.buffer = buf;
  res.buffer_length = sizeof buf;
  // Receives the byte length, 9 for the three characters expected, so the comparison does not rely
  // on a terminating zero.
  res.length = &len;
  ASSERT_EQ(mysql_stmt_bind_result(st, &res), 0);
  ASSERT_EQ(mysql_stmt_fetch(st), 0);
  EXPECT_EQ(std::string(buf, len), "站点一");
  // The second fetch shows that the bound id picked exactly one of the two rows.
  EXPECT_EQ(mysql_stmt_fetch(st), MYSQL_NO_DATA);

  mysql_stmt_close(st);
  mysql_query(db, "DROP DATABASE smoke_test");
  mysql_close(db);
}

}  // namespace
