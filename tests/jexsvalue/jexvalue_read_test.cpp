/*
 * Reads nodes as integer, truth value, float, date and text, then finds members by name, index and
 * path and visits them. The rules checked are what a node of the wrong kind gives, when a default
 * is returned, and where a value is limited to its range. Reads are not free of side effects:
 * reading a raw string as text turns it into a plain string, and looking up a name can unescape
 * the stored keys. The order of the checks on one node therefore matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tree_builders.h"

using namespace jexsvalue;
using namespace jexsvalue::testing;

namespace {

TEST(ValueReads, NumberAndTruthRules) {
  // The fields i, b and d are the expected results of Int, Bool and Double. Numbers are true when
  // above zero, so 3 is true and -5 false. Text is true when it spells the word, so "TRUE" is true
  // but "1" is not. Text that is not wholly an integer gives 0 for Int, as with "12ab" and "2.5".
  struct Case {
    JexRef v;
    int64_t i;
    bool b;
    double d;
  } cases[] = {
      {Text("12ab"), 0, false, 0},        {Text("42"), 42, false, 42},
      {Text("TRUE"), 0, true, 0},         {Text("True"), 0, true, 0},
      {Text("1"), 1, false, 1},           {Text("2.5"), 0, false, 2.5},
      {Num(-5), -5, false, -5},           {Num(3), 3, true, 3},
      {Flt(2.9f), 2, true, 2.9f},         {Flt(-2.9f), -2, false, -2.9f},
      {Flt(-1.5f), -1, false, -1.5},      {Dbl(7.75), 7, true, 7.75},
      {Dbl(2.5, TypeDateTime), 2, true, 2.5},
      {NewValue(TypeTrue), 1, true, 1},   {NewValue(TypeFalse), 0, false, 0},
      {NewValue(TypeNull), 0, false, 0},  {NewValue(TypeNaN), 0, false, 0},
      {NewObject(), 0, false, 0},         {NewArray(), 0, false, 0},
      // Floats beyond the integer range saturate; NaN gives 0.
      {Dbl(1e300), std::numeric_limits<int64_t>::max(), true, 1e300},
      {Dbl(-1e300), std::numeric_limits<int64_t>::min(), false, -1e300},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(int(c.v->Type()));
    EXPECT_EQ(c.v->Int(), c.i);
    EXPECT_EQ(c.v->Bool(), c.b);
    EXPECT_EQ(c.v->Double(), c.d);
  }
  // Kept out of the table because NaN does not equal itself, so the comparison of doubles there
  // would fail.
  EXPECT_EQ(Dbl(std::nan(""))->Int(), 0);
  EXPECT_EQ(Dbl(0.1)->Float(), 0.1f);
  // Unlike the integer read, which stops at the largest value, the narrowing to float goes to
  // infinity.
  EXPECT_EQ(Dbl(1e300)->Float(), std::numeric_limits<float>::infinity());
  // A raw string is read as stored for numbers, not unescaped.
  EXPECT_EQ(Text("4\\u0032", TypeRawString)->Int(), 0);
}

TEST(ValueReads, DateForms) {
  const double want = DelphiFromCivil(2021, 3, 4, 5, 6, 7);
  // Each spelling gives the same day number; the T and Z form is not shifted to local time here.
  for (const char* s : {"2021-03-04 05:06:07", "2021/03/04 05:06:07", "2021-03-04T05:06:07Z",
                        "2021-03-04 5:06:07"})
    EXPECT_EQ(Text(s)->DateTime(), want) << s;
  // Half a second is 0.5 / 86400 of a day. The tolerance of 1e-9 days is just under a tenth of a
  // millisecond.
  EXPECT_NEAR(Text("2021-03-04 05:06:07.5")->DateTime(), want + 0.5 / 86400, 1e-9);
  // Refused in turn: no time of day, a day that doesn't exist, hour 24, T without Z, Z without T,
  // and a point with no digits after it.
  for (const char* s : {"2021-03-04", "2021-02-30 00:00:00", "2021-03-04 24:00:00",
                        "2021-03-04T05:06:07", "2021-03-04 05:06:07Z", "2021-03-04 05:06:07."})
    EXPECT_EQ(Text(s)->DateTime(), -1) << s;
  EXPECT_EQ(NewValue(TypeTrue)->DateTime(), -1);
  EXPECT_EQ(NewObject()->DateTime(), -1);
  // A plain number is taken as the day number itself.
  EXPECT_EQ(Num(3)->DateTime(), 3);
  EXPECT_EQ(Dbl(2.5)->DateTime(), 2.5);

  using utils::Location;
  EXPECT_EQ(Text("2021-03-04T05:06:07Z")->GoTime(),
            utils::Date(2021, 3, 4, 5, 6, 7, 0, Location::UTC()));
  EXPECT_TRUE(Text("2021-03-04")->GoTime().IsZero());
  EXPECT_TRUE(NewValue(TypeTrue)->GoTime().IsZero());
  // Day 0 is 1899-12-30, so 2.5 is two days later at noon.
  EXPECT_EQ(Dbl(2.5, TypeDateTime)->GoTime(),
            utils::Date(1900, 1, 1, 12, 0, 0, 0, Location::Local()));

  JexRef o = NewObject();
  Put(o.get(), "when", Text("2021-03-04 05:06:07"));
  Put(o.get(), "bad", NewObject());
  utils::Time def = utils::Date(2020, 1, 2, 3, 4, 5, 600'000'000, Location::Fixed("X", 3600));
  EXPECT_TRUE(o->TimeByName("when", def).Equal(utils::Date(2021, 3, 4, 5, 6, 7, 0, Location::Local())));
  // A missing member gives the default after a trip through a day number:
  // its civil fields, made local, to the millisecond.
  EXPECT_EQ(o->TimeByName("nope", def), utils::Date(2020, 1, 2, 3, 4, 5, 600'000'000, Location::Local()));
  // The member exists, so the default is not used. An object has no date and gives -1, which is
  // the day before day 0.
  EXPECT_EQ(o->TimeByName("bad", def), utils::Date(1899, 12, 29, 0, 0, 0, 0, Location::Local()));
  // The path form hands the default back as the same instant, without the trip through a day
  // number.
  EXPECT_TRUE(o->GoTimeByPath(def, "nope").Equal(def));
}

TEST(ValueReads, TextForms) {
  // The float is widened to a double before printing, which brings out the digits that 0.1f really
  // holds.
  EXPECT_EQ(Flt(0.1f)->String(), "0.10000000149011612");
  EXPECT_EQ(Dbl(0.1)->String(), "0.1");
  EXPECT_EQ(Dbl(1.5)->String(), "1.5");
  EXPECT_EQ(Dbl(2)->String(), "2");
  EXPECT_EQ(Dbl(1e21)->String(), "1000000000000000000000");
  EXPECT_EQ(Dbl(std::nan(""))->String(), "NaN");
  EXPECT_EQ(Dbl(-INFINITY)->String(), "-Inf");
  EXPECT_EQ(Num(-12)->String(), "-12");
  EXPECT_EQ(Dbl(DelphiFromCivil(2020, 9, 13, 12, 26, 40), TypeDateTime)->String(),
            "2020-09-13 12:26:40");
  EXPECT_EQ(NewValue(TypeNull)->String(), "null");
  EXPECT_EQ(NewValue(TypeFalse)->String(), "false");
  // The shared infinity record gives empty text, while a double holding an infinity gives a word
  // such as "-Inf".
  EXPECT_EQ(NewValue(TypeInf)->String(), "");

  // The first read resolves the escape and changes the node's type. The second must find the text
  // resolved and leave it alone.
  JexRef raw = Text("a\\nb", TypeRawString);
  EXPECT_EQ(raw->String(), "a\nb");
  EXPECT_EQ(raw->Type(), TypeString);
  EXPECT_EQ(raw->String(), "a\nb");

  JexRef bin = NewValue(TypeBinary);
  bin->bin().Set(std::string("\x01\xAB", 2));
  EXPECT_EQ(bin->String(), "Bin(01AB)");
  // ExtType picks the text put around the hexadecimal digits: 7 gives the $oid form, 19 the
  // Decimal128 form.
  bin->ExtType = 7;
  EXPECT_EQ(bin->String(), "{\"$oid\":\"01AB\"}");  // fewer than 12 bytes: what is there
  bin->bin().Set(std::string(16, '\xff'));
  bin->ExtType = 19;
  EXPECT_EQ(bin->String(), "{\"Decimal128\":\"" + std::string(32, 'F') + "\"}");

  JexRef o = NewObject();
  Put(o.get(), "k", Text("\xE4\xB8\xAD\t"));
  EXPECT_EQ(o->String(), "{\r\n  \"k\":\"\xE4\xB8\xAD\\t\"\r\n}");
}

TEST(ValueReads, Lookups) {
  JexRef arr = NewArray();
  Push(arr.get(), Text("x"));
  Push(arr.get(), Text("y"));
  Push(arr.get(), Text("z"));
  // An array takes a name made of digits as an index. A negative, too large or non-numeric name
  // finds nothing.
  EXPECT_EQ(arr->ValueByName("1")->String(), "y");
  EXPECT_EQ(arr->ValueByName("-1"), nullptr);
  EXPECT_EQ(arr->ValueByName("3"), nullptr);
  EXPECT_EQ(arr->ValueByName("a"), nullptr);
  EXPECT_EQ(arr->ValueByIndex(2)->String(), "z");
  EXPECT_EQ(arr->ValueByIndex(3), nullptr);
  EXPECT_EQ(arr->ValueByIndex(-1), nullptr);
  EXPECT_EQ(arr->KeyNameByIndex(0), "");
  EXPECT_EQ(arr->Items(1).second->String(), "y");
  EXPECT_EQ(arr->ValueByPath(), arr.get());

  JexRef root = NewObject();
  JexValue* a = Put(root.get(), "a", NewObject());
  JexValue* list = Put(a, "list", NewArray());
  Push(list, Num(10));
  Push(list, Num(20));
  Put(root.get(), "k\\u0031", Text("abc"));
  EXPECT_EQ(root->IntByPath(-1, "a", "list", "1"), 20);
  EXPECT_EQ(root->IntByPath(-1, "a", "nope"), -1);
  // The same path given as an array of keys, for a caller that builds it at run time.
  std::string_view keys[] = {"a", "list", "0"};
  EXPECT_EQ(root->IntByPath(-1, keys), 10);
  // An array is present at this path, so its indented JSON is returned and not the default.
  EXPECT_EQ(root->StringByPath("d", "a", "list"), "[\r\n  10,\r\n  20\r\n]");
  EXPECT_EQ(root->IntByName("missing", 9), 9);
  EXPECT_EQ(root->AsInt("k\\u0031", 9), 9);  // a key with a backslash finds unescaped keys only
  EXPECT_EQ(root->IntByName("k1", 9), 0);    // text that is no number: 0, not the default
  EXPECT_EQ(root->AsString("k1", ""), "abc");
  EXPECT_EQ(root->BoolByName("zz", true), true);
  EXPECT_EQ(root->DoubleByPath(1.5, "a", "list", "0"), 10);
  EXPECT_EQ(list->IntByIndex(5, -3), -3);
  EXPECT_EQ(list->StringByIndex(1, ""), "20");
  EXPECT_EQ(root->AsDateTime("nope", 4.5), 4.5);
}

TEST(ValueReads, ItemsUnescapeAndVisitStops) {
  JexRef o = NewObject();
  Put(o.get(), "a\\u0041", Num(1));
  Put(o.get(), "b", Num(2));
  EXPECT_EQ(o->KeyNameByIndex(0), "a\\u0041");
  auto [k, v] = o->Items(0);
  EXPECT_EQ(k, "aA");
  EXPECT_EQ(v->Int(), 1);
  EXPECT_EQ(o->Items(5).second, nullptr);

  int calls = 0;
  // The callback returns true to go on. The first call gives 1 > 5, which is false, so the visit
  // ends after one member.
  o->Visit([&](std::string_view, JexValue*) { return ++calls > 5; });
  EXPECT_EQ(calls, 1);
  std::string seen;
  o->Visit([&](std::string_view key, JexValue* val) {
    seen += std::string(key) + "=" + val->String() + ";";
    return true;
  });
  EXPECT_EQ(seen, "aA=1;b=2;");
  // The count is read again before each call.
  calls = 0;
  o->Visit([&](std::string_view, JexValue*) {
    // Removing "b" during the first call brings the count down to 1, so no second call follows.
    if (calls++ == 0) o->obj().Remove("b");
    return true;
  });
  EXPECT_EQ(calls, 1);
}

}  // namespace
