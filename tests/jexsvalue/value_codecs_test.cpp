/*
 * Exercises the load and write methods of a value for JSON, YAML, MessagePack and BSON. The first
 * tests check that loading replaces old content and type, and what remains after an error.
 * EveryKind then lists one member per kind of node, with the value each codec is expected to give
 * back. Source builds a tree from that table, a codec writes and reads it, and ExpectBack compares
 * member by member. The last test sends dates round several times to show that they do not drift.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "json_reader.h"
#include "jsonwriter.h"
#include "tree_builders.h"
#include "valuecache.h"

using namespace jexsvalue;
using namespace jexsvalue::testing;
using namespace std::literals;

namespace {

std::string J(JexValue* v) { return Value2Json(v, EscapeControl, false); }

TEST(ValueCodecs, LoadFromJson) {
  JexRef v = NewObject(true);
  v->SetKeyInt("old", 1);
  // The object and its old member are gone afterwards; the record itself has become an integer.
  EXPECT_FALSE(v->LoadFromJson(" 1 2", false));  // text after the value is not examined
  EXPECT_EQ(v->Type(), TypeInt);
  EXPECT_EQ(v->Int(), 1);

  std::string text = R"({"a":["x",{"b":2}]})";
  EXPECT_FALSE(v->LoadFromJson(text, true));
  text.assign(text.size(), ' ');  // shared texts live in the cache's own copy
  EXPECT_EQ(J(v.get()), R"({"a":["x",{"b":2}]})");

  utils::Error err = v->LoadFromJson(R"({"a":1,)", false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "解析在数据处发生错误：缺少键值开始的\"");
}

TEST(ValueCodecs, LoadFromYaml) {
  for (bool pooled : {true, false}) {
    JexRef v = NewObject(pooled);
    v->SetKeyInt("old", 1);
    // Blank lines and the spaces and tab before the first dash are skipped, and the list replaces
    // the object.
    ASSERT_FALSE(v->LoadFromYaml("\r\n \t- a\n- b: 1\n"));
    EXPECT_EQ(J(v.get()), R"(["a",{"b":1}])");
    ASSERT_FALSE(v->LoadFromYaml("\n\nk: v\n"));
    EXPECT_EQ(J(v.get()), R"({"k":"v"})");
    // Records made while loading must come from the cache of the tree they join, with or without a
    // pool.
    EXPECT_EQ(v->ValueByName("k")->Slab(), v->ValueCache());
    // blank input: emptied, of its type
    ASSERT_FALSE(v->LoadFromYaml(" \n\t\r\n "));
    EXPECT_EQ(v->Type(), TypeObject);
    EXPECT_EQ(v->Count(), 0);
    // The message quotes the line that could not be read, while the member before it stays in the
    // tree.
    EXPECT_EQ(v->LoadFromYaml("a: 1\nbc\n").Text(), "无效的Yaml格式：bc");
    EXPECT_EQ(J(v.get()), R"({"a":1})");
  }
  // The shared null still reports the bad line but takes on none of the content.
  EXPECT_EQ(valueNull->LoadFromYaml("a: 1\nbc\n").Text(), "无效的Yaml格式：bc");
  EXPECT_EQ(valueNull->Type(), TypeNull);
  EXPECT_EQ(valueNull->Count(), 0);
}

TEST(ValueCodecs, MsgPackRoundTrip) {
  JexRef src = NewObject();
  src->SetKeyString("s", "text");
  src->SetKeyInt("i", -5);
  src->SetKeyBool("b", true);
  src->SetKey("l", TypeArray)->SetIndexDouble(0, 1.5);
  // The x shows that ToMsgPack appends; the reads below skip it with substr(1).
  std::string buf = "x";
  src->ToMsgPack(buf);
  ASSERT_GT(buf.size(), 1u);
  for (bool share : {false, true}) {
    // Starts as an array with one element, so loading has to change the type as well as the
    // content.
    JexRef back = NewArray(true);
    back->SetIndexInt(0, 1);
    ASSERT_FALSE(back->LoadFromMsgPack(std::string_view(buf).substr(1), share));
    EXPECT_TRUE(Equal(back.get(), src.get())) << J(back.get());
  }
  JexRef bad = NewObject();
  EXPECT_TRUE(bad->LoadFromMsgPack("", false));
}

TEST(ValueCodecs, BsonRoundTrip) {
  JexRef src = NewObject();
  src->SetKeyString("s", "text");
  // 2^40 does not fit in 32 bits and so needs the 64-bit integer form.
  src->SetKeyInt("i", 1LL << 40);
  src->SetKey("o", TypeObject)->SetKeyBool("f", false);
  src->SetKey("l", TypeArray)->SetIndexDouble(0, 1.5);
  std::string buf;
  src->ToBson(buf);
  for (bool share : {false, true}) {
    JexRef back = NewArray(true);
    back->SetIndexInt(0, 1);
    ASSERT_FALSE(back->LoadFromBson(buf, share));
    EXPECT_TRUE(Equal(back.get(), src.get())) << J(back.get());
  }
  // an array as an array document, a scalar as its bare payload
  std::string arr;
  src->ValueByName("l")->ToBson(arr);
  // Four bytes of length, one of element type, two for the key 0 and its terminator, eight for the
  // double and one closing byte: 16 in all.
  EXPECT_EQ(arr.size(), 4u + 1 + 2 + 8 + 1);
  std::string one;
  src->ValueByName("i")->ToBson(one);
  // Only the eight bytes of the integer, with no length, type or key around them.
  EXPECT_EQ(one.size(), 8u);
  JexRef bad = NewObject();
  // A single byte is too short even for the four-byte length at the start.
  EXPECT_TRUE(bad->LoadFromBson("\x05", false));
}

// ---- round trips over every kind of node ----

JexRef Bin(std::string_view b, ValueType t = TypeBinary, uint8_t ext = 0) {
  JexRef v = NewValue(t);
  v->bin().Set(b);
  v->ExtType = ext;
  return v;
}

// A member of each kind, as written, and what each codec reads back for it
// (none: the member as it was written).
struct KindCase {
  std::string key;
  JexRef node;
  JexRef json, pack, bson;
};

std::vector<KindCase> EveryKind() {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<KindCase> cs;
  // Leaving out a codec's argument leaves its reference empty, and ExpectBack then falls back to
  // the node as written.
  auto add = [&](std::string key, JexRef node, JexRef json = {}, JexRef pack = {}, JexRef bson = {}) {
    cs.push_back({std::move(key), std::move(node), std::move(json), std::move(pack), std::move(bson)});
  };

  // Keys in their read form: an escape, a raw control byte.
  JexRef obj = NewObject();
  Put(obj.get(), "a\\u0041", Num(1));
  Put(obj.get(), "k\n", NewValue(TypeTrue));
  add("obj", obj);
  add("emptyObj", NewObject());
  add("emptyArr", NewArray());
  JexRef arr = NewArray();
  Push(arr.get(), Num(1));
  arr->arr().Append(ValRef());  // missing: null everywhere
  Push(arr.get(), Text("x"));
  JexRef arrBack = NewArray();
  Push(arrBack.get(), Num(1));
  Push(arrBack.get(), getValue(nullptr, TypeNull));
  Push(arrBack.get(), Text("x"));
  // Each column gets its own clone, so the three expectations share no nodes.
  add("arr", arr, arrBack->Clone(false), arrBack->Clone(false), arrBack->Clone(false));
  add("str", Text("q\"\\\x01\n\xE4\xB8\xAD\xF0\x9F\x98\x80"s));
  // Raw text read leniently: an escape and raw NUL, LF and TAB bytes.
  const std::string rawText = "\\u4e2d\0\n\tz"s;
  const std::string plainText = "\xE4\xB8\xAD\0\n\tz"s;
  // The raw form does not survive: the escape comes back as the character it stands for, as
  // ordinary text, while the NUL, line feed and tab stay.
  add("raw", Text(rawText, TypeRawString), Text(plainText), Text(plainText), Text(plainText));
  add("int", Num(INT64_MIN));
  JexRef stamp = Num(0x0102030405060708);
  stamp->ExtType = 17;
  add("stamp", stamp);
  add("float", Flt(0.1f));
  add("double", Dbl(0.1));
  add("big", Dbl(1e21));
  add("negInf", Dbl(-kInf));
  add("posInf", Dbl(kInf), JexRef(valueInf));
  // The binary codecs give back a double NaN, where JSON keeps the separate kind. Equal must
  // therefore count two NaNs as equal.
  add("nan", NewValue(TypeNaN), {}, Dbl(nan), Dbl(nan));
  add("inf", NewValue(TypeInf), {}, Dbl(kInf), Dbl(kInf));
  add("date", Dbl(DelphiFromCivil(2020, 9, 13, 20, 26, 40), TypeDateTime));
  // JSON has no binary kind, so the bytes return as the text Bin(00FF4142). BSON returns an
  // extension whose data gained a leading zero byte.
  add("bin", Bin("\x00\xff" "AB"sv), Text("Bin(00FF4142)"), {}, Bin("\x00\x00\xff" "AB"sv, TypeExt, 5));
  JexRef oidBack = NewObject();
  Put(oidBack.get(), "$oid", Text("303132333435363738396162"));
  add("oid", Bin("0123456789ab", TypeBinary, 7), oidBack);
  // JSON writes an extension as null, so its content is lost there. Through BSON it gains a zero
  // byte in front of its type code.
  add("ext", Bin("\x05\xAB\xCD"sv, TypeExt), JexRef(valueNull), {}, Bin("\x00\x05\xAB\xCD"sv, TypeExt));
  // The timestamp code with payloads that are no timestamp in their form.
  for (size_t n : {4, 8, 12}) {
    // The lengths 4, 8 and 12 are those of the three timestamp bodies. They must come back from
    // MessagePack as extensions, not as dates.
    const std::string b = "\xFF" + std::string(n, '\x01');
    add("ts" + std::to_string(n), Bin(b, TypeExt), JexRef(valueNull), {}, Bin(std::string(1, '\0') + b, TypeExt));
  }
  add("null", getValue(nullptr, TypeNull));
  add("sharedNull", JexRef(valueNull));
  add("true", JexRef(valueTrue));
  add("false", JexRef(valueFalse));
  return cs;
}

// The members as written, each a copy of its own (writers change the tree).
JexRef Source(const std::vector<KindCase>& cs) {
  JexRef o = NewObject();
  for (const auto& c : cs) Put(o.get(), c.key, c.node->Clone(false));
  return o;
}

// want is a pointer to member that selects the column of KindCase for the codec under test.
void ExpectBack(JexValue* back, const std::vector<KindCase>& cs, JexRef KindCase::*want, std::string_view codec) {
  ASSERT_EQ(back->Type(), TypeObject) << codec;
  // Must stop the function on a mismatch, because the loop below indexes the members by position.
  ASSERT_EQ(back->Count(), static_cast<int64_t>(cs.size())) << codec << ": " << J(back);
  for (size_t i = 0; i < cs.size(); i++) {
    auto [key, got] = back->Items(static_cast<int64_t>(i));
    const JexRef& expected = cs[i].*want ? cs[i].*want : cs[i].node;
    EXPECT_EQ(key, cs[i].key) << codec;
    // Compares with a clone, so nothing done to the expected value can reach the table.
    EXPECT_TRUE(Equal(got, expected->Clone(false).get())) << codec << " " << cs[i].key << ": " << J(got);
  }
}

TEST(ValueCodecs, EveryKindThroughJson) {
  const auto cs = EveryKind();
  // EscapeNone can't take part: it writes the quote inside str bare, and the text would no longer
  // parse.
  for (JsonEscapeStyle style : {EscapeAll, EscapeControl}) {
    JexRef src = Source(cs);
    // The last argument writes dates as Unix milliseconds, the form from which the reader must
    // restore the date member.
    const std::string text = Value2Json(src.get(), style, true);
    auto [back, err] = NewValueFromJson(text, false, false);
    ASSERT_FALSE(err) << err.Text() << "\n" << text;
    ExpectBack(back.get(), cs, &KindCase::json, "json");
  }
}

TEST(ValueCodecs, EveryKindThroughMsgPack) {
  const auto cs = EveryKind();
  std::string buf;
  Source(cs)->ToMsgPack(buf);
  for (bool pooled : {false, true}) {
    JexRef back = NewObject(pooled);
    // The flag serves twice: the pooled tree also reads with shared input.
    ASSERT_FALSE(back->LoadFromMsgPack(buf, pooled));
    ExpectBack(back.get(), cs, &KindCase::pack, "msgpack");
  }
}

TEST(ValueCodecs, EveryKindThroughBson) {
  const auto cs = EveryKind();
  std::string buf;
  Source(cs)->ToBson(buf);
  for (bool pooled : {false, true}) {
    JexRef back = NewObject(pooled);
    ASSERT_FALSE(back->LoadFromBson(buf, pooled));
    ExpectBack(back.get(), cs, &KindCase::bson, "bson");
  }
}

// A date-time read back is the one written, to the millisecond and also far
// from the epoch, where a day number is coarser than a millisecond: once read
// back, it stays put however often it goes round.
TEST(ValueCodecs, DatesStayPutThroughBinaryCodecs) {
  for (double day : {44087.5183912037, 44087.0000001, -1234.9876543, 3e7 + 0.3, 2e8 + 0.5, 9e8 + 0.3,
                     -9e8 - 0.7}) {
    for (bool bson : {false, true}) {
      double cur = day;
      std::vector<double> seen;
      // Each trip writes the value read by the one before, so a small rounding error would add up
      // and show.
      for (int trip = 0; trip < 4; trip++) {
        JexRef src = NewObject();
        src->SetKey("d", TypeDateTime)->simpleV.d = cur;
        std::string buf;
        bson ? src->ToBson(buf) : src->ToMsgPack(buf);
        JexRef back = NewObject();
        ASSERT_FALSE(bson ? back->LoadFromBson(buf, false) : back->LoadFromMsgPack(buf, false));
        cur = back->ValueByName("d")->simpleV.d;
        seen.push_back(cur);
      }
      // The gap between neighbouring doubles at this size, in milliseconds. Near 9e8 days it is
      // 2^-23 day, about 10.3 ms; near 44087 it is far below 1 ms, and the limit of 1 ms applies.
      const double ulpMs = (std::nextafter(std::fabs(day), INFINITY) - std::fabs(day)) * 86400e3;
      EXPECT_LE(std::fabs(seen[0] - day) * 86400e3, std::max(1.0, ulpMs)) << day << " bson " << bson;
      // The first trip may round the value, but its result must already equal those of the later
      // trips.
      for (double d : seen) EXPECT_EQ(d, seen[1]) << day << " bson " << bson;
    }
  }
}

}  // namespace
