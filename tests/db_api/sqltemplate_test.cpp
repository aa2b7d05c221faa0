// Placeholder filling: quote state taken from the template, one pass, and
// request values outside quotes limited to numbers and quoted lists.
#include <gtest/gtest.h>

#include <map>

#include "sqltemplate.h"

namespace PrjHttpServ {
namespace {

// Builds a lookup from a fixed map, so the tests can feed placeholder values to FillTemplate and
// compare the filled SQL or the refusal. A name missing from the map yields nullopt. The last test
// needs no lookup: it checks CheckedOrderBy, which turns a sort list into backquoted names or
// refuses it.
PlaceLookup Vals(std::map<std::string, PlaceValue> m) {
  return [m](std::string_view n) -> std::optional<PlaceValue> {
    auto it = m.find(std::string(n));
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

// Inside quotes the enclosing quote character is doubled, and backslashes are doubled within
// single or double quotes: `a'b\c` becomes `a''b\\c`. Outside them a quoted list is written anew,
// so `'p\'3'` comes out as `'p''3'` and the space after a comma goes.
TEST(FillTemplate, EscapesByTheTemplatesQuoteState) {
  struct Case {
    const char* tmpl;
    const char* value;
    // When true, the value may stand outside quotes as a bare name, as the table name case does.
    bool trusted;
    const char* want;
  } cases[] = {
      {"fid='$x$'", "a'b\\c", false, "fid='a''b\\\\c'"},
      {"fname like '%$x$%'", "o'k", false, "fname like '%o''k%'"},
      {"fname like \"%$x$%\"", "o\"k\\", false, "fname like \"%o\"\"k\\\\%\""},
      {"select `$x$` from t", "a`b", false, "select `a``b` from t"},
      // a quote escaped inside the template's literal keeps the literal open
      {"f='it\\'s $x$' and g=$x$", "1", false, "f='it\\'s 1' and g=1"},
      {"f='a''$x$'", "'", false, "f='a'''''"},
      {"id=$x$", "-12.5", false, "id=-12.5"},
      {"id in ($x$)", "'p1', 'p''2','p\\'3'", false, "id in ('p1','p''2','p''3')"},
      {"id=$x$", "", false, "id="},
      {"from $x$ where", "gnss_log_2024_01_3", true, "from gnss_log_2024_01_3 where"},
      {"$x$$x$", "1", false, "11"},
      {"$y$ and $x$", "2", false, "$y$ and 2"},
      {"cost $5 and $x$", "3", false, "cost $5 and 3"},
  };
  for (const auto& c : cases) {
    // Only x has a value, so `$y$` stays in the output as written.
    auto [out, err] = FillTemplate(c.tmpl, Vals({{"x", {c.value, c.trusted}}}));
    ASSERT_FALSE(err) << c.tmpl << ": " << err.Text();
    EXPECT_EQ(out, c.want) << c.tmpl;
  }
}

TEST(FillTemplate, RefusesRequestValuesOutsideQuotes) {
  // Near misses of the two accepted forms: hex and exponent numbers, an unclosed quote and a list
  // ending in a comma are refused too.
  const char* probes[] = {"1 or 1=1", "1;drop table t", "fid", "'a' or 1=1", "'a", "1)", "0x41", "1e3", "--", "'a',"};
  for (const char* p : probes) {
    auto [out, err] = FillTemplate("select * from t where id=$x$", Vals({{"x", {p, false}}}));
    ASSERT_TRUE(err) << p << " gave " << out;
    // The error must name the placeholder at fault in brackets.
    EXPECT_NE(err.Text().find("[x]"), std::string::npos) << err.Text();
    // the same value is harmless inside quotes
    auto [q, qerr] = FillTemplate("select * from t where id='$x$'", Vals({{"x", {p, false}}}));
    EXPECT_FALSE(qerr) << p;
  }
}

TEST(FillTemplate, SubstitutedTextIsNotScannedAgain) {
  // y does have a value, yet the `$y$` brought in by x stays as text; only the template's own
  // `$y$` becomes 7.
  auto [out, err] = FillTemplate("a='$x$' and $y$", Vals({{"x", {"$y$", false}}, {"y", {"7", false}}}));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(out, "a='$y$' and 7");
  // a value that opens a quote does not change the state of what follows
  auto [out2, err2] = FillTemplate("a='$x$' and b=$y$", Vals({{"x", {"'", false}}, {"y", {"1 or 1", false}}}));
  // The lone quote is doubled within its literal, so `$y$` still counts as outside quotes and `1
  // or 1` is refused.
  EXPECT_TRUE(err2) << out2;
}

// Each part of a dotted name is quoted separately and directions come out in upper case, so `
// t.fid desc ` gives `` `t`.`fid` DESC ``. One bad item, even an empty one after a trailing comma,
// refuses the whole list.
TEST(CheckedOrderBy, NamesWithDirectionsOnly) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"ftime DESC,fid", "`ftime` DESC,`fid`"},
      {" ftime  asc , t.fid desc ", "`ftime` ASC,`t`.`fid` DESC"},
      {"fid", "`fid`"},
      {"fid;drop", nullptr},
      {"fid DESC DESC", nullptr},
      {"(select 1)", nullptr},
      {"fid,", nullptr},
      {"fid`", nullptr},
      {"a.b.c", nullptr},
      {"fid random", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = CheckedOrderBy(c.in);
    if (c.want == nullptr) {
      // The streamed `*got` is evaluated only if the assertion fails, which is when a value
      // exists.
      EXPECT_FALSE(got.has_value()) << c.in << " gave " << *got;
    } else {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace PrjHttpServ
