/*
 * Pins how a value read through a handle converts to text, integer, float, truth, date-time or
 * variant, and when the caller's default is returned instead. Most tests parse one small document
 * and put the same members through several families of readers, because families that look alike
 * differ on signs, range, empty text and null. Readers by name, by path and by index are checked
 * side by side, along with whole-node conversions, which take no default. The last test covers the
 * readers that hand the value to a callback and report whether they called it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "supervalue.h"
#include "time_routines.h"

using namespace wrapper;

namespace {

// A failed parse is recorded without stopping the test, and the caller then gets a default-made
// handle in place of a value.
SuperValue Parse(std::string_view json) {
  auto [sv, err] = NewSVFromBuf(json);
  EXPECT_FALSE(err) << err.Text() << " in " << json;
  return sv ? *sv : SuperValue();
}

// No input below converts to -99, so a result of D can only mean that the default was returned.
constexpr int64_t D = -99;  // the default of the integer reads below

TEST(SuperValueRead, TextForms) {
  SuperValue v = Parse(R"({"n":null,"i":5,"f":0.1,"t":"x\u4e2d","o":{"a":1}})");
  // A null member is present, so it reads as the text "null"; the default is for absent members.
  EXPECT_EQ(v.StringByName("n", "def"), "null");
  EXPECT_EQ(v.StringByName("i", "def"), "5");
  // Decimals read from text are held as 64-bit floats.
  EXPECT_EQ(v.StringByName("f", "def"), "0.1");
  EXPECT_EQ(v.AsString("t", "def"), "x中");
  EXPECT_EQ(v.StringByName("missing", "def"), "def");
  EXPECT_EQ(v.StringByPath("o.a", "def"), "1");
  // An object read as text gives its indented JSON with CRLF line ends.
  EXPECT_EQ(v.StringByPath("o", ""), "{\r\n  \"a\":1\r\n}");
  // Members of an object can be read by position in document order: n is 0, so i is 1. Position 9
  // is past the five members and gives the default.
  EXPECT_EQ(v.AsStringByIndex(1, "def"), "5");
  EXPECT_EQ(v.AsStringByIndex(9, "def"), "def");
  EXPECT_EQ(Parse(R"({"p":116.397128})").Float64ByName("p", 0), 116.397128);
}

TEST(SuperValueRead, IntegerFamilies) {
  SuperValue v = Parse(R"({"a":"12","b":"+12","c":"12abc","d":12.9,"e":true,"f":null,"g":"","h":"-7",
                           "big":"3000000000","neg":-12.9,"obj":{}})");
  // Each row is one member and each column one reader family, called with D as default. The rows
  // that matter most are those where columns disagree: "+12" is 12 by the number rule but 0 by
  // whole-node Int, and "12abc" is the default in one and 0 in the other.
  struct Case {
    std::string_view key;
    int64_t byName, asInt, byPath, int64ByPath;
  } cases[] = {
      // IntByName (number rule), AsInt (32-bit text), IntByPath (whole-node
      // Int: "-" and digits only), Int64ByPath (number rule).
      {"a", 12, 12, 12, 12},
      {"b", 12, 12, 0, 12},
      {"c", D, D, 0, D},
      {"d", 12, 12, 12, 12},
      {"e", 1, 1, 1, 1},
      {"f", 0, 0, 0, 0},
      {"g", D, D, 0, D},
      {"h", -7, -7, -7, -7},
      {"big", 3000000000, D, 3000000000, 3000000000},
      {"neg", -12, -12, -12, -12},
      {"obj", 0, 0, 0, 0},
      {"missing", D, D, D, D},
  };
  // AsInt64 shares the byName column, so the two must agree on every row. AsInt differs on "big":
  // 3000000000 is above 2147483647, and the default comes back rather than a wrapped number.
  // Fractions are cut toward zero, so -12.9 gives -12.
  for (const Case& c : cases) {
    EXPECT_EQ(v.IntByName(c.key, D), c.byName) << c.key;
    EXPECT_EQ(v.AsInt64(c.key, D), c.byName) << c.key;
    EXPECT_EQ(v.AsInt(c.key, D), c.asInt) << c.key;
    EXPECT_EQ(v.IntByPath(c.key, D), c.byPath) << c.key;
    EXPECT_EQ(v.Int64ByPath(c.key, D), c.int64ByPath) << c.key;
  }
  // The same rules by position; index 4 is past the end and gives the default.
  SuperValue arr = Parse(R"(["12abc","+12","3000000000",12.9])");
  EXPECT_EQ(arr.AsIntByIndex(0, D), D);
  EXPECT_EQ(arr.AsIntByIndex(1, D), 12);
  EXPECT_EQ(arr.AsIntByIndex(2, D), D);
  EXPECT_EQ(arr.AsInt64ByIndex(2, D), 3000000000);
  EXPECT_EQ(arr.AsInt64ByIndex(3, D), 12);
  EXPECT_EQ(arr.AsInt64ByIndex(4, D), D);
  EXPECT_EQ(arr.ValueByIndex(1).Int(), 0);  // whole-node Int refuses "+"
  EXPECT_EQ(arr.ValueByIndex(3).Int64(), 12);
}

TEST(SuperValueRead, FloatFamilies) {
  SuperValue v = Parse(R"({"t":true,"x":2.5,"s":"1.5e3","h":"0x1p-2","inf":"-Infinity","nan":"NaN",
                           "huge32":"1e39","tiny32":"1e-50","huge64":"1e400","junk":"1.5x","i":7})");
  EXPECT_EQ(v.AsFloatByPath("t", -1), -1);  // "true" is no number
  EXPECT_EQ(v.AsFloatByPath("x", -1), 2.5f);
  EXPECT_EQ(v.AsFloatByPath("missing", -1), -1);
  EXPECT_EQ(v.AsFloatByPath("i", -1), 7);
  EXPECT_EQ(v.Float32ByName("t", -1), 1);  // other kinds convert
  EXPECT_EQ(v.Float64ByName("s", -1), 1500);
  EXPECT_EQ(v.AsFloat64("h", -1), 0.25);
  EXPECT_EQ(v.AsDouble("inf", -1), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(v.Float64ByPath("nan", -1)));
  // 1e39 is above the largest 32-bit float, about 3.4e38, so the 32-bit read gives the default
  // while the 64-bit read succeeds. Too small is not a failure: 1e-50 becomes 0 below. 1e400 is
  // too large even for 64 bits.
  EXPECT_EQ(v.Float32ByName("huge32", -1), -1);
  EXPECT_EQ(v.Float64ByName("huge32", -1), 1e39);
  EXPECT_EQ(v.AsFloat32("tiny32", -1), 0);
  EXPECT_EQ(v.Float64ByPath("huge64", -1), -1);
  EXPECT_EQ(v.Float32ByPath("junk", -1), -1);
  EXPECT_EQ(v.Float32ByPath("i", -1), 7);
  // By position: whole-node conversions, the text read leniently.
  SuperValue arr = Parse(R"(["2.5","x",3])");
  EXPECT_EQ(arr.AsFloat32ByIndex(0, -1), 2.5f);
  // Unreadable text gives 0 here and not the default, which is kept for a missing position such as
  // index 3.
  EXPECT_EQ(arr.AsFloat64ByIndex(1, -1), 0);
  EXPECT_EQ(arr.AsFloat64ByIndex(2, -1), 3);
  EXPECT_EQ(arr.AsFloat64ByIndex(3, -1), -1);
  EXPECT_EQ(arr.ValueByIndex(2).Float32(), 3);
}

TEST(SuperValueRead, TruthSets) {
  SuperValue v = Parse(R"({"yes":"yes","Yes":"Yes","YES":"YES","shi":"是","one":1,"two":2,"t":true,
                           "n":null,"e":"","TRUE":"TRUE","True":"True","d1":1.0,"f":false})");
  // With true as the default, a false in the table is a real answer, while a true for "e" or
  // "missing" is the default coming through. The columns part only at the number 2, which is false
  // by name and path but true for AsBool.
  struct Case {
    std::string_view key;
    bool byName, asBool;  // default true
  } cases[] = {
      {"yes", true, true},   {"Yes", false, false},   {"YES", true, true},  {"shi", true, true},
      {"one", true, true},   {"two", false, true},    {"t", true, true},    {"n", false, false},
      {"e", true, true},     {"TRUE", true, true},    {"True", false, false}, {"d1", true, true},
      {"f", false, false},   {"missing", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(v.BoolByName(c.key, true), c.byName) << c.key;
    EXPECT_EQ(v.BoolByPath(c.key, true), c.byName) << c.key;
    EXPECT_EQ(v.AsBool(c.key, true), c.asBool) << c.key;
  }
  // The same empty text with the opposite default shows that it has no truth value of its own.
  EXPECT_FALSE(v.BoolByName("e", false));
  SuperValue arr = Parse(R"(["","是",2,0])");
  // Each default is the opposite of the expected answer where the element decides, as for "是", 2
  // and 0. The empty text and the missing index 4 return the default.
  EXPECT_TRUE(arr.AsBoolByIndex(0, true));
  EXPECT_TRUE(arr.AsBoolByIndex(1, false));
  EXPECT_TRUE(arr.AsBoolByIndex(2, false));
  EXPECT_FALSE(arr.AsBoolByIndex(3, true));
  EXPECT_TRUE(arr.AsBoolByIndex(4, true));
  EXPECT_TRUE(arr.ValueByIndex(2).Bool());
  EXPECT_FALSE(arr.ValueByIndex(1).Bool());  // whole node: only "true" in any case
}

// These expectations need a local zone of UTC+8 that prints as CST.
TEST(SuperValueRead, DateTimes) {
  using utils::Location;
  using utils::Time;
  SuperValue v = Parse(R"({"s":"2021-06-01 08:00:00","z":0,"bad":"June","o":{},"d":"/Date(1600000000000)/",
                           "day":1.5,"slash":"2021/06/01"})");
  const Time local = Time::FromUnix(0, 0, Location::Local());
  const Time utcDef = Time::FromUnix(5, 0, Location::UTC());

  // Text without a zone is read in the zone of the default. 08:00 is 1622534400 in UTC, and with a
  // local default the same clock time falls 8 * 3600 seconds earlier.
  EXPECT_EQ(v.DateTimeByName("s", utils::ZeroTime), Time::FromUnix(1622534400, 0, Location::UTC()));
  EXPECT_EQ(v.DateTimeByName("s", local), Time::FromUnix(1622534400 - 8 * 3600, 0, Location::Local()));
  EXPECT_EQ(v.AsDateTime("slash", utils::ZeroTime), Time::FromUnix(1622505600, 0, Location::UTC()));
  // Integers are Unix seconds, placed in a zone taken from the default.
  EXPECT_EQ(v.DateTimeByName("z", utils::ZeroTime), local);
  EXPECT_EQ(v.DateTimeByPath("z", utcDef), Time::FromUnix(0, 0, Location::UTC()));
  EXPECT_EQ(v.DateTimeByName("bad", utcDef), utcDef);
  EXPECT_EQ(v.DateTimeByName("missing", utcDef), utcDef);
  // Other kinds are day numbers in local time; an object reads as -1.
  EXPECT_EQ(v.DateTimeByName("o", utcDef).String(), "1899-12-29 00:00:00 +0800 CST");
  // Day 0 is 1899-12-30 at midnight, so 1.5 is noon on the 31st and the -1 of the object is the
  // 29th.
  EXPECT_EQ(v.DateTimeByName("day", utcDef).String(), "1899-12-31 12:00:00 +0800 CST");
  // The number inside /Date()/ counts milliseconds, so 1600000000000 gives 1600000000 seconds.
  EXPECT_EQ(v.DateTimeByName("d", utcDef).Unix(), 1600000000);
  EXPECT_EQ(v.ValueByName("s")->DateTime(), Time::FromUnix(1622534400, 0, Location::UTC()));
  EXPECT_EQ(SuperValue().DateTime(), utils::ZeroTime);
  EXPECT_EQ(Parse("[0]").AsDateTimeByIndex(0, utcDef), Time::FromUnix(0, 0, Location::UTC()));
}

TEST(SuperValueRead, Variants) {
  SuperValue v = NewSVObject();
  jexsvalue::JexValue* o = v.Val()->SetKey("o", jexsvalue::TypeObject);
  o->SetKeyString("q", "say \"hi\" 中");
  v.Val()->SetKeyTime("t", utils::Time::FromUnix(1600000000, 0, utils::Location::Local()));
  // An object becomes compact text in a variant. A string set from code appears as stored, its
  // inner quotes without backslashes, whereas the parsed object below keeps the escape in its
  // value and shows its key decoded as kA.
  EXPECT_EQ(std::get<std::string>(v.VarByName("o")), "{\"q\":\"say \"hi\" 中\"}");
  EXPECT_EQ(std::get<utils::Time>(v.VarByName("t")), utils::Time::FromUnix(1600000000, 0, utils::Location::Local()));
  EXPECT_TRUE(IsNone(v.VarByName("missing")));

  SuperValue p = Parse(R"({"o":{"r":"a\"b","k\u0041":1},"i":3,"f":1.5,"b":false,"n":null,"s":"x"})");
  EXPECT_EQ(std::get<std::string>(p.VarByPath("o")), R"({"r":"a\"b","kA":1})");
  // std::get throws when the variant holds another type, so these lines check the kind chosen as
  // well as the value.
  EXPECT_EQ(std::get<int64_t>(p.VarByName("i")), 3);
  EXPECT_EQ(std::get<double>(p.VarByIdx(2)), 1.5);
  EXPECT_EQ(std::get<bool>(p.VarByName("b")), false);
  // Null and missing both give the empty variant, so a caller cannot tell them apart this way.
  EXPECT_TRUE(IsNone(p.VarByName("n")));
  EXPECT_EQ(std::get<std::string>(p.ValueByName("s")->Variant()), "x");
  EXPECT_TRUE(IsNone(p.VarByIdx(99)));
  EXPECT_TRUE(IsNone(SuperValue().Variant()));
}

TEST(SuperValueRead, ReadAndCall) {
  SuperValue v = Parse(R"({"e":"","s":"x","n":{"i":"42"}})");
  std::string got = "unset";
  // The Exists form calls back for any member that is present, even with empty text; CheckStrFunc
  // skips empty text and returns false.
  EXPECT_TRUE(v.CheckExistsStrFunc("e", [&](const std::string& s) { got = s; }));
  EXPECT_EQ(got, "");
  // Without this reset, got would still be "" from the call above, and a wrongly made call with
  // empty text would go unnoticed.
  got = "unset";
  EXPECT_FALSE(v.CheckStrFunc("e", [&](const std::string& s) { got = s; }));
  EXPECT_EQ(got, "unset");
  EXPECT_TRUE(v.CheckStrFunc("s", [&](const std::string& s) { got = s; }));
  EXPECT_EQ(got, "x");
  EXPECT_FALSE(v.CheckExistsStrFunc("missing", [&](const std::string&) { ADD_FAILURE(); }));

  int64_t n = 0;
  // The name may be a path, and the text "42" is converted before the callback gets it.
  EXPECT_TRUE(v.CheckIntFunc("n.i", [&](int64_t i) { n = i; }));
  EXPECT_EQ(n, 42);
  EXPECT_FALSE(v.CheckExistsIntFunc("n.j", [&](int64_t) { ADD_FAILURE(); }));
  ValueVariant var;
  EXPECT_TRUE(v.CheckFunc("s", [&](const ValueVariant& x) { var = x; }));
  EXPECT_EQ(std::get<std::string>(var), "x");
  EXPECT_FALSE(SuperValue().CheckFunc("s", [&](const ValueVariant&) { ADD_FAILURE(); }));
}

}  // namespace
