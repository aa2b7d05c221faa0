// Splitting schema scripts into statements, and the scripts compiled in.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "schema.h"

namespace tollgate {
namespace {

TEST(SchemaSplitTest, StatementsOutsideQuotesAndComments) {
  struct Case {
    const char* script;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {" ;\n; ", {}},
      {"SELECT 1;SELECT 2", {"SELECT 1", "SELECT 2"}},
      {"  SELECT 1 ;\r\n\tSELECT 2;\n", {"SELECT 1", "SELECT 2"}},
      {"SELECT 'a;b', \"c;d\", `e;f`", {"SELECT 'a;b', \"c;d\", `e;f`"}},
      {"SELECT 'it''s;', 'x\\';y'", {"SELECT 'it''s;', 'x\\';y'"}},
      {"-- a; b\nSELECT 1; # c; d\nSELECT 2", {"SELECT 1", "SELECT 2"}},
      {"SELECT /* ; */ 1", {"SELECT   1"}},
      {"SELECT 1--2", {"SELECT 1--2"}},  // "--" without a blank is an operator
      {"-- only a comment\n", {}},
      {"SELECT '-- ;'", {"SELECT '-- ;'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(SplitSqlScript(c.script), c.want);
  }
}

TEST(SchemaSplitTest, CreatedTableName) {
  struct Case {
    const char* stmt;
    const char* want;
  };
  const Case cases[] = {
      {"CREATE TABLE IF NOT EXISTS `gnss_device` (\n  `fid` int)", "gnss_device"},
      {"create table if not exists sys_users(fid int)", "sys_users"},
      {"CREATE TABLE `$rep_table$` (x int)", "$rep_table$"},
      {"CREATE  TABLE\tIF NOT EXISTS\n`a b` (x int)", "a b"},
      {"CREATE TABLE ifx (x int)", "ifx"},
      {"CREATE TEMPORARY TABLE t (x int)", ""},
      {"CREATE TABLES t", ""},
      {"SET NAMES utf8mb4", ""},
      {"CREATE TABLE `unclosed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stmt);
    EXPECT_EQ(CreatedTableName(c.stmt), c.want);
  }
}

TEST(SchemaSplitTest, FilesAreCompiledIn) {
  EXPECT_NE(SchemaFileText("main.sql").find("CREATE TABLE"), std::string_view::npos);
  EXPECT_FALSE(SchemaFileText("logs.sql").empty());
  EXPECT_TRUE(SchemaFileText("nothing.sql").empty());
  for (MonthlyFamily f : kAllMonthlyFamilies) {
    SCOPED_TRACE(MonthlyScriptPath(f));
    // Four statements; the table is named by the placeholder.
    auto stmts = SplitSqlScript(MonthlyScript(f));
    ASSERT_EQ(stmts.size(), 4u);
    EXPECT_EQ(stmts[0], "SET NAMES utf8mb4");
    EXPECT_EQ(stmts[1], "SET FOREIGN_KEY_CHECKS = 0");
    EXPECT_EQ(stmts[2].rfind("CREATE TABLE `$rep_table$`", 0), 0u);
    EXPECT_EQ(stmts[3], "SET FOREIGN_KEY_CHECKS = 1");
  }
}

// Only the start and the month job make monthly tables: no other code can
// make the leave CreateMonthlyTable asks for.
static_assert(!std::is_default_constructible_v<MonthTablesKey>);

}  // namespace
}  // namespace tollgate
