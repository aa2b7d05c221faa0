// SQL literals, the record statement builder and the SQL text builder: the
// exact texts they write.
#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <cstdint>
#include <string>
#include <vector>

#include "error.h"
#include "sqlbuilder.h"
#include "sqlval.h"
#include "timeutil.h"

namespace dbutils {
namespace {

// Pins which integer widths get quotes: int64_t and int8_t are written bare, while int32_t,
// int16_t, uint64_t and uint8_t are written as quoted text, so int64_t 5 gives 5 but int32_t 5
// gives '5'. Strings double both the quote and the backslash, and an invalid UTF-8 byte such as
// 0xC0 becomes U+FFFD without swallowing the quote after it.
TEST(ToSQLValTest, LiteralsByKind) {
  // Half a second and a fixed +8 h zone are set so that the expected literal shows both left out:
  // it repeats the clock reading 07:08:09 with no fraction and no offset.
  const auto t = utils::Date(2024, 3, 5, 7, 8, 9, 500000000, utils::Location::Fixed("X", 8 * 3600));
  struct Case {
    std::any v;
    std::string want;
  } cases[] = {
      {std::any(), "NULL"},
      {true, "1"},
      {false, "0"},
      {1.5, "1.500000"},
      {1.5f, "1.500000"},
      {int64_t{5}, "5"},
      {int64_t{-7}, "-7"},
      {int8_t{-3}, "-3"},
      {int32_t{5}, "'5'"},
      {int16_t{-2}, "'-2'"},
      {uint64_t{18446744073709551615ull}, "'18446744073709551615'"},
      {uint8_t{7}, "'7'"},
      {t, "'2024-03-05 07:08:09'"},
      {std::string("it's\\"), "'it''s\\\\'"},
      {std::string("' OR 1=1 -- "), "''' OR 1=1 -- '"},
      {std::string("a\xC0'b"), "'a\xEF\xBF\xBD''b'"},
      {std::string("中文"), "'中文'"},
      {std::string(), "''"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToSQLVal(c.v), c.want);
}

TEST(RecUpdateUpbuilderTest, InsertUpdateDeleteTexts) {
  RecUpdateUpbuilder b;
  // A pair whose key is not a string is passed over together with its value, so four pairs store
  // three fields.
  b.SetValues("fid", int64_t{7}, "fname", "a'b", "fnote", nullptr, 5, "skipped");
  EXPECT_EQ(b.Count(), 3);
  EXPECT_EQ(b.BuildInsert("t"), "INSERT INTO t (fid,fname,fnote) VALUES(7,'a''b',NULL)");
  // The key field moves to the WHERE part and is left out of SET.
  EXPECT_EQ(b.BuildUpdate("t", "fid"), "UPDATE t SET fname='a''b',fnote=NULL WHERE fid=7");
  EXPECT_EQ(b.BuildDelete("t", "fid"), "DELETE FROM t  WHERE fid=7");
  // An empty key list turns every stored field into a condition; a null then reads IS NULL here,
  // though the same field is written =NULL in a SET list.
  EXPECT_EQ(b.BuildDelete("t", ""), "DELETE FROM t  WHERE fid=7 AND fname='a''b' AND fnote IS NULL");
  // Conditions follow the order of the key list, not the order in which the fields are stored.
  EXPECT_EQ(b.BuildWhere("fnote,fid"), "fnote IS NULL AND fid=7");
  EXPECT_EQ(b.BuildExists("1", "t", "fid"), "select 1 from t where fid=7");
  // Prefix and suffix wrap field names only; the table name stays as passed.
  b.FieldPrefix = "`";
  b.FieldSuffix = "`";
  EXPECT_EQ(b.BuildUpdate("t", "fid"), "UPDATE t SET `fname`='a''b',`fnote`=NULL WHERE `fid`=7");
  // BuildUpdateEx takes its table and keys from these two members instead of from arguments.
  b.KeyFields = "fid";
  b.Uptablename = "t";
  EXPECT_EQ(b.BuildUpdateEx(), "UPDATE t SET `fname`='a''b',`fnote`=NULL WHERE `fid`=7");
  b.Remove("fnote");
  b.Clear();
  EXPECT_EQ(b.Count(), 0);
  // Clear drops the values but keeps the settings, so a reused builder still quotes its names.
  EXPECT_EQ(b.FieldPrefix, "`");
  EXPECT_EQ(b.BuildInsert("t"), "INSERT INTO t () VALUES()");
  // With no values there is no condition to write, so the result is an empty text and not a DELETE
  // that would hit the whole table.
  EXPECT_EQ(b.BuildDelete("t", ""), "");
}

TEST(RecUpdateUpbuilderTest, KeysAndIgnoreLists) {
  RecUpdateUpbuilder b;
  // "b,c" is one field name with a comma in it, which makes visible which separator a key list was
  // split on.
  b.SetValues("a", int64_t{1}, "b,c", int64_t{2}, "fid", int64_t{3}, "id", int64_t{4}, "x", int64_t{5});
  // ";" present: split on ";" only.
  EXPECT_EQ(b.BuildWhere("a;b,c"), "a=1 AND b,c=2");
  // Without a ";" in the list the comma separates the keys.
  EXPECT_EQ(b.BuildWhere("a,x"), "a=1 AND x=5");
  // Empty parts and names without a stored value drop out of the conditions.
  EXPECT_EQ(b.BuildWhere("a;;missing;"), "a=1");
  // When no key matches, the text is empty, as an UPDATE without WHERE would change every row. One
  // matching key is enough, as the next case shows.
  EXPECT_EQ(b.BuildUpdate("t", "missing"), "");
  EXPECT_EQ(b.BuildUpdate("t", "missing;a"), "UPDATE t SET b,c=2,fid=3,id=4,x=5 WHERE a=1");

  b.SetIgnoreUpdateFields("fid");  // plain text search: "id;" is found in "fid;"
  // The setter closes the list with ";" because the lookup searches for the name followed by ";".
  // A list that already ends in one gets no second.
  EXPECT_EQ(b.ignoreUpFields, "fid;");
  EXPECT_EQ(b.BuildUpdate("t", "a"), "UPDATE t SET b,c=2,x=5 WHERE a=1");
  b.SetIgnoreUpdateFields("b,c;fid;x;");
  EXPECT_EQ(b.ignoreUpFields, "b,c;fid;x;");
  // Nothing is left to set: a is the key, the list names b,c, fid and x, and id is found inside
  // "fid;". The result is then empty.
  EXPECT_EQ(b.BuildUpdate("t", "a"), "");
  b.SetIgnoreUpdateFields("");
  EXPECT_EQ(b.ignoreUpFields, ";");
  EXPECT_EQ(b.BuildUpdate("t", "a"), "UPDATE t SET b,c=2,fid=3,id=4,x=5 WHERE a=1");

  // The insert list is matched here against a and x only, so fid and id both stay.
  b.SetIgnoreInsertFields("a;x");
  EXPECT_EQ(b.BuildInsert("t"), "INSERT INTO t (b,c,fid,id) VALUES(2,3,4)");
}

TEST(RecUpdateUpbuilderTest, HooksAndNow) {
  RecUpdateUpbuilder b;
  std::vector<int> codes;
  // The hook runs before the text is put together, so a field it stores, here fstamp, is part of
  // the same statement. Returning false lets the build go on.
  b.BeforeBuildFunc = [&](RecUpdateUpbuilder& self, int code) {
    codes.push_back(code);
    self.SetValue("fstamp", int64_t{9});
    return false;
  };
  // Runs while a value is being stored, so the new name and value are what the builder keeps:
  // "Name" never becomes a key of its own.
  b.OnSetValue = [](std::string& f, std::any& v) {
    if (f == "Name") {
      f = "fname";
      v = std::string("renamed");
    }
  };
  // Runs while a text is built. Returning true puts the value in as raw SQL, hence POINT(1,2)
  // without quotes; false leaves it to the usual literal form.
  b.OnConvertSQLValueFunc = [](std::string& f, std::any& v) {
    if (f == "fpos") {
      f = "fgeo";
      v = std::string("POINT(1,2)");
      return true;
    }
    return false;
  };
  b.SetValue("Name", "x");
  b.SetValue("fid", int64_t{1});
  b.SetValue("fpos", "ignored");
  // Fields come out sorted by stored name, not by call order or converted name: fid, fname, fpos,
  // fstamp, with fpos written as fgeo in its place.
  EXPECT_EQ(b.BuildInsert("t"), "INSERT INTO t (fid,fname,fgeo,fstamp) VALUES(1,'renamed',POINT(1,2),9)");
  EXPECT_EQ(b.BuildUpdate("t", "fid"), "UPDATE t SET fname='renamed',fgeo=POINT(1,2),fstamp=9 WHERE fid=1");
  // The key is looked up by its stored name fpos, while the condition carries the converted name.
  EXPECT_EQ(b.BuildWhere("fpos"), "fgeo=POINT(1,2)");
  EXPECT_EQ(b.BuildDelete("t", "fid"), "DELETE FROM t  WHERE fid=1");
  // Three codes for four builds: BuildWhere called on its own does not run the hook.
  EXPECT_EQ(codes, (std::vector<int>{UpTypeInsert, UpTypeUpdate, UpTypeDelete}));
  // Building leaves the stored names and values as they were.
  EXPECT_TRUE(b.valsMap.count("fpos"));

  RecUpdateUpbuilder n;
  auto before = utils::Now().Unix();
  // SetValue replaces the "$now$" mark with the current time, while SetValues stores the same text
  // unchanged, as the last check shows.
  n.SetValue("ft", "$now$");
  n.SetValues("fs", "$now$");
  // The pointer form of any_cast gives null on another type instead of throwing, so the assertion
  // can stop the test before the pointer is used.
  const auto* t = std::any_cast<utils::Time>(&n.valsMap["ft"]);
  ASSERT_NE(t, nullptr);
  EXPECT_GE(t->Unix(), before);
  EXPECT_EQ(ToSQLVal(*t), "'" + t->Local().Format("2006-01-02 15:04:05") + "'");
  EXPECT_EQ(std::any_cast<std::string>(n.valsMap["fs"]), "$now$");
}

TEST(RecUpdateUpbuilderTest, ListSettersAndCallerErrors) {
  RecUpdateUpbuilder b;
  // Values beyond the last field are ignored; too few of them is a caller error, checked further
  // down.
  b.SetFieldsAnsStrValues({"a", "b"}, {"1", "2", "extra"});
  // The empty name is skipped along with its value "0". The callback may edit the value, so c
  // stores "3!", and returning false leaves d out.
  b.SetFieldsAnsStrValuesEx({"", "c", "d"}, {"0", "3", "4"}, [](std::string& f, std::string& v) {
    if (f == "d") return false;
    v += "!";
    return true;
  });
  b.SetFieldsAnsValues({"e"}, {std::any(int64_t{5})});
  EXPECT_EQ(b.BuildInsert("t"), "INSERT INTO t (a,b,c,e) VALUES('1','2','3!',5)");

  // Passes only if the call throws utils::Panic with the given text somewhere in its message; a
  // call that returns is reported as a failure.
  auto panics = [](auto fn, const std::string& text) {
    try {
      fn();
      ADD_FAILURE() << "no panic";
    } catch (const utils::Panic& p) {
      EXPECT_NE(std::string(p.what()).find(text), std::string::npos) << p.what();
    }
  };
  RecUpdateUpbuilder c;
  panics([&] { c.SetValues("a", int64_t{1}, "b"); }, "kv Pairs 长度必须是双数");
  // The pair a=1 comes before the odd key, yet nothing is stored: the length is checked before the
  // first value goes in.
  EXPECT_EQ(c.Count(), 0);
  panics([&] { c.SetFieldsAnsStrValues({"a", "b"}, {"1"}); }, "values长度必须大于或者等于fields长度");
  panics([&] { c.SetFieldsAnsValues({"a"}, {}); }, "values长度必须大于或者等于fields长度");
  EXPECT_EQ(c.Count(), 0);
}

TEST(SQLBuilderTest, CommonChainsAndFlag) {
  SQLBuilder b;
  EXPECT_EQ(b.String(), "");
  EXPECT_EQ(b.Len(), 0u);
  EXPECT_EQ(b.Whereflag, 0);
  b.SelectFields("fid,fstatus").From("gnss_device").Where().EqualValues("ftid", "a1");
  EXPECT_EQ(b.String(), "SELECT fid,fstatus FROM gnss_device WHERE ftid='a1'");
  EXPECT_EQ(b.Whereflag, 1);

  SQLBuilder c;
  // The first call writes WHERE and sets the flag; later calls see the flag and write AND.
  c.CheckWhereAnd().Equal("a", int64_t{1}).CheckWhereAnd().Equal("b", nullptr);
  EXPECT_EQ(c.String(), " WHERE a=1 AND b IS NULL");
  SQLBuilder w;
  // Where itself does not look at the flag, so calling it twice writes the word twice.
  w.Where().Where();
  EXPECT_EQ(w.String(), " WHERE  WHERE ");

  SQLBuilder cond;
  // CheckAnd goes by whether any text has been written, not by the flag. That is why it writes
  // nothing at the start of a bare condition but does write AND directly after WHERE in the next
  // case.
  cond.CheckAnd().Equal("x", "1").CheckAnd().NotEqual("y", std::any()).CheckAnd().NotEqual("z", 2.5);
  EXPECT_EQ(cond.String(), "x='1' AND y IS NOT NULL AND z<>2.500000");
  SQLBuilder ca;
  ca.Where().CheckAnd();
  EXPECT_EQ(ca.String(), " WHERE  AND ");

  int called = 0;
  SQLBuilder cw;
  // The callback runs only when this call is the one that writes WHERE, so the second is not
  // called.
  cw.CheckWhere([&] { called++; }).CheckWhere([&] { called++; });
  EXPECT_EQ(cw.String(), " WHERE ");
  EXPECT_EQ(called, 1);

  SQLBuilder s;
  s.Select().AddAny("*").From("t").Where().AddAny("fwhere=1");
  SQLBuilder outer;
  // Adding a builder copies its text but not its flag, so a CheckWhereAnd on the outer one would
  // write a WHERE of its own.
  outer.Add(s);
  EXPECT_EQ(outer.Whereflag, 0);
  EXPECT_EQ(outer.String(), s.String());

  SQLBuilder r;
  r.GEnd();
  EXPECT_EQ(r.String(), ")");
  // The level is a plain counter that goes below zero on an unmatched GEnd, and Reset does not
  // bring it back to 0.
  EXPECT_EQ(r.GroupLevel(), -1);
  r.Reset("select * from t where a=1");
  EXPECT_EQ(r.Whereflag, 1);
  // Reset derives the flag from the text by a plain search, so a column name that merely contains
  // "where" counts too.
  r.Reset("select fwhereabouts from t");
  EXPECT_EQ(r.Whereflag, 1);
  r.Reset("");
  EXPECT_EQ(r.Whereflag, 0);
  EXPECT_EQ(r.String(), "");
  EXPECT_EQ(r.GroupLevel(), -1);
  // The flag is a public field and CheckWhereAnd relies on it alone: set by hand on an empty text,
  // it yields AND first.
  r.Whereflag = 1;
  r.CheckWhereAnd();
  EXPECT_EQ(r.String(), " AND ");
}

// Each case runs on a fresh builder. Comparisons such as Gt add no separator between calls, Values
// writes literals while WriteSqlValues writes its strings as raw SQL, and EqualFieldMultiOrStr
// with an empty separator splits by character, not by byte.
TEST(SQLBuilderTest, OperationTexts) {
  struct Case {
    std::function<void(SQLBuilder&)> build;
    std::string want;
  } cases[] = {
      {[](auto& b) { b.Fields("a", "", "b"); }, "a,,b"},
      {[](auto& b) { b.Fields(); }, ""},
      {[](auto& b) { b.SelectDistinctFields("a", "b"); }, "SELECT DISTINCT a,b"},
      {[](auto& b) { b.FieldsPrefix("t.", " a, b ", "", "c"); }, "t.a, t.b, t.c"},
      {[](auto& b) { b.SelecFieldsPrefix("", "\ta,\r\n,b"); }, "SELECT a, b"},
      {[](auto& b) { b.Limit(0, 20); }, " LIMIT 0, 20 "},
      {[](auto& b) { b.Limit(-1, -5); }, " LIMIT -1, -5 "},
      {[](auto& b) { b.OrderBy().Ascend("ftime"); }, " ORDER BY  ftime "},
      {[](auto& b) { b.Desc("ftime"); }, "ftime DESC"},
      {[](auto& b) { b.Delete("t").Where().Equal("fid", int32_t{3}); }, "DELETE FROM t  WHERE fid='3'"},
      {[](auto& b) { b.Update("t").Set("a", int64_t{1}, "b", nullptr).Where().Equal("c", true); },
       "UPDATE t SET a=1,b=NULL WHERE c=1"},
      {[](auto& b) { b.SetFieldValues("a", "x"); }, "a='x'"},
      {[](auto& b) { b.EqualValues("ftid", "a1", 5, "x", "fcode", "b2"); }, "ftid='a1' AND fcode='b2'"},
      {[](auto& b) { b.EqualValues("f", nullptr); }, "f=NULL"},
      {[](auto& b) { b.Values(" OR ", ">", "a", int64_t{1}, "b", int64_t{2}); }, "a>1 OR b>2"},
      {[](auto& b) { b.WriteSqlValues(",", "=", "a", "now()", "b", "a+1"); }, "a=now(),b=a+1"},
      {[](auto& b) { b.LeftJoin("d ON d.id=t.id").Comma(); }, " LEFT JOIN d ON d.id=t.id, "},
      {[](auto& b) { b.GBegin().IsNull("a").Or().Not().EqualNull("b").GEnd(); }, "(a IS NULL OR  NOT b is null)"},
      {[](auto& b) { b.AndEqual("a", "1").EqualAny(); }, " AND a='1' 1=1 "},
      {[](auto& b) { b.IsNullOrEmpty("f"); }, "(f IS NULL OR f='')"},
      {[](auto& b) { b.Gt("a", int64_t{1}).GtEq("b", 2.0).Lt("c", "x").LtEq("d", int16_t{4}); },
       "a>1b>=2.000000c<'x'd<='4'"},
      {[](auto& b) { b.Between("t", "2024-01-01", int64_t{9}); }, "t BETWEEN '2024-01-01' AND 9"},
      {[](auto& b) { b.EqualFieldMultiOr("f", "a", int64_t{1}, nullptr); }, "f='a' OR f=1 OR f IS NULL"},
      {[](auto& b) { b.EqualFieldMultiOrStr("fid", "a,%NULL%", ","); }, "fid='a' OR fid is null"},
      {[](auto& b) { b.EqualFieldMultiOrStr("fid", "", ","); }, "fid=''"},
      {[](auto& b) { b.EqualFieldMultiOrStr("fid", "", ""); }, ""},
      {[](auto& b) { b.EqualFieldMultiOrStr("fid", "a中", ""); }, "fid='a' OR fid='中'"},
      {[](auto& b) { b.EqualFieldMultiOrStr("fid", "x::y", "::"); }, "fid='x' OR fid='y'"},
      {[](auto& b) { b.EqualMultiOr("v", "a", "b"); }, "a='v' OR b='v'"},
      {[](auto& b) { b.LikeOr("%v%", "a", "b"); }, "a like '%v%' OR b like '%v%'"},
      {[](auto& b) { b.BeginWith("f", "o'k%_"); }, "f LIKE 'o''k%_%'"},
      {[](auto& b) { b.Contain("f", "a\\b'"); }, "f LIKE '%a\\\\b''%'"},
      {[](auto& b) { b.Condi("x=1").AddFmt(" AND %s=%d", "y", 2); }, "x=1 AND y=2"},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    SQLBuilder b;
    cases[i].build(b);
    EXPECT_EQ(b.String(), cases[i].want) << "case " << i;
    // Ties the flag to the text in every case: it is 1 exactly when " WHERE " with both blanks was
    // written.
    EXPECT_EQ(b.Whereflag, b.String().find(" WHERE ") != std::string::npos ? 1 : 0) << "case " << i;
  }
}

TEST(SQLBuilderTest, OddPairsWriteNothingAndPanic) {
  // Starts from "x" so that the check tells text kept from text added before the panic.
  auto check = [](auto fn, const std::string& left) {
    SQLBuilder b;
    b.AddAny("x");
    EXPECT_THROW(fn(b), utils::Panic);
    EXPECT_EQ(b.String(), left);
  };
  check([](SQLBuilder& b) { b.Values(",", "=", "a", "1", "b"); }, "x");
  check([](SQLBuilder& b) { b.EqualValues("a"); }, "x");
  check([](SQLBuilder& b) { b.WriteSqlValues(",", "=", "a", "1", "b"); }, "x");
  // Set writes its keyword before the pairs are checked, so "SET " remains although no pair does.
  check([](SQLBuilder& b) { b.Set("a"); }, "xSET ");
  try {
    SQLBuilder().SetFieldValues("a", "1", "b");
    ADD_FAILURE() << "no panic";
  } catch (const utils::Panic& p) {
    EXPECT_NE(std::string(p.what()).find("kv Pairs 长度必须是双数"), std::string::npos);
  }
}

// An empty default or an empty last argument leaves out its clause. The default goes in as raw
// SQL, so a text default brings its own quotes, as '' does in the last case.
TEST(MakeAddFieldSQLTest, Texts) {
  EXPECT_EQ(MakeAddFieldSQL("t", "c", "int(11)", "", false, ""), "ALTER TABLE t ADD COLUMN c int(11);");
  EXPECT_EQ(MakeAddFieldSQL("t", "c", "int(11)", "0", true, "b"),
            "ALTER TABLE t ADD COLUMN c int(11) NULL  DEFAULT 0 AFTER b;");
  EXPECT_EQ(MakeAddFieldSQL("t", "c", "varchar(8)", "''", false, ""),
            "ALTER TABLE t ADD COLUMN c varchar(8) DEFAULT '';");
}

}  // namespace
}  // namespace dbutils
