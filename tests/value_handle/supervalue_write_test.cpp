/*
 * Builds small JSON documents, changes them through the write calls of SuperValue, and compares
 * the compact JSON text, the node types and sometimes the node pointers with literal expectations.
 * A handle refers to a node that several parents may share, so many tests write through one handle
 * and read through another to tell storing by reference from copying. What a value becomes depends
 * on the route: a write by key and a write by index can store the same C++ value as different
 * kinds. Compact escapes text beyond ASCII, so the expected strings do too.
 */
#include <gtest/gtest.h>

#include <any>
#include <limits>
#include <vector>

#include "supervalue.h"
#include "sv_testutil.h"

using namespace wrapper;
using svtest::Compact;
using svtest::Parse;
using namespace jexsvalue;

namespace {

// The key must be present, because the lookup result is dereferenced unchecked.
ValueType TypeAt(const SuperValue& sv, std::string_view key) { return sv.ValueByName(key)->Val()->Type(); }

// One instant with two stored forms: the integer 100 (seconds) when set by key, and a date of
// 100000 milliseconds when appended to an array.
const utils::Time kHundred = utils::Time::FromUnix(100, 0, utils::Location::UTC());

TEST(SuperValueWrite, ReplyEnvelopeAndPairLists) {
  SuperValue reply = NewSVObject();
  reply.SetKeyValues("code", 0, "msg", "成功");
  EXPECT_EQ(Compact(reply), R"({"code":0,"msg":"\u6210\u529F"})");

  // A pair whose key is not text is skipped; the others are written.
  SuperValue sv = NewSVObject();
  // The last pair has a text key but an empty optional as its value, so it adds no member either;
  // only "s" is left.
  sv.SetKeyValues(1, "x", std::string("s"), std::string_view("v"), "n", std::optional<int>());
  EXPECT_EQ(Compact(sv), R"({"s":"v"})");

  // The run-time form: an odd list stores nothing.
  const std::vector<std::any> odd{std::string("code"), 0, std::string("msg")};
  // The list has three entries. The failure must come before the first pair is written, or "code"
  // would show up in the check after the catch.
  try {
    sv.SetKeyValues(odd);
    FAIL() << "no failure for an odd list";
  } catch (const utils::Panic& p) {
    EXPECT_EQ(p.text(), "kv Pairs 长度必须是双数");
  }
  EXPECT_EQ(Compact(sv), R"({"s":"v"})");

  SuperValue child = Parse(R"({"k":1})");
  // Six pairs, of which four are stored: the key 5 is not text, and the empty any under "none"
  // writes nothing. Keys may be C strings or std::string.
  const std::vector<std::any> pairs{"code", -1,          std::string("ok"), true,
                                    5,      std::string("skipped"), std::string("data"), child,
                                    "none", std::any(),  std::string("u"), uint64_t{7}};
  SuperValue out = NewSVObject();
  out.SetKeyValues(pairs);
  EXPECT_EQ(Compact(out), R"({"code":-1,"ok":true,"data":{"k":1},"u":7})");
  EXPECT_EQ(out.ValueByName("data")->Val(), child.Val()) << "a handle is stored by reference";
}

TEST(SuperValueWrite, KeyValueKinds) {
  SuperValue sv = NewSVObject();
  // By key a float is widened to double, which is why 0.1f prints as 0.10000000149011612. The
  // largest uint64_t reads back as -1, the same 64 bits taken as signed. The last four calls carry
  // no value and leave no member.
  sv.SetKeyValue("f", 0.1f)
      .SetKeyValue("d", 2.5)
      .SetKeyValue("i8", int8_t{-3})
      .SetKeyValue("u64", std::numeric_limits<uint64_t>::max())
      .SetKeyValue("t", kHundred)
      .SetKeyValue("b", false)
      .SetKeyValue("s", std::string("x"))
      .SetKeyValue("var", ValueVariant(int64_t{4}))
      .SetKeyValue("any", std::any(std::string("y")))
      .SetKeyValue("none", std::monostate{})
      .SetKeyValue("nullstr", static_cast<const char*>(nullptr))
      .SetKeyValue("absent", std::optional<SuperValue>())
      .SetKeyValue("empty", SuperValue());
  EXPECT_EQ(Compact(sv),
            R"({"f":0.10000000149011612,"d":2.5,"i8":-3,"u64":-1,"t":100,"b":false,"s":"x","var":4,"any":"y"})");
  EXPECT_EQ(TypeAt(sv, "f"), TypeDouble);
  EXPECT_EQ(TypeAt(sv, "t"), TypeInt);
  // A pointer comparison: a boolean set by key refers to the one shared false node, not to a node
  // of its own.
  EXPECT_EQ(sv.ValueByName("b")->Val(), valueFalse);

  sv.SetKeyValue("bin", std::any(Bytes{1, 2}));
  EXPECT_EQ(TypeAt(sv, "bin"), TypeBinary);
  EXPECT_EQ(sv.ValueByName("bin")->Val()->Binary(), std::string_view("\x01\x02", 2));
  sv.RemoveKey("bin");

  // Set again in place: positions stay.
  sv.SetKeyValue("f", 7);
  EXPECT_EQ(sv.KeyNameByIndex(0), "f");
  EXPECT_EQ(sv.IntByName("f", 0), 7);
}

TEST(SuperValueWrite, TimeByKeyIsSecondsByIndexADateTime) {
  SuperValue sv = NewSVObject();
  sv.SetKeyValue("t", kHundred);
  EXPECT_EQ(Compact(sv), R"({"t":100})");

  SuperValue arr = NewSVObject();
  // The same 0.1f that becomes a double by key keeps its float type as an array element. The local
  // zone does not alter the date, which counts from the epoch.
  arr.ArrayAppendValue(kHundred.Local()).ArrayAppendValue(0.1f).ArrayAppendValue(0.1);
  EXPECT_EQ(Compact(arr), R"(["/Date(100000)/",0.10000000149011612,0.1])");
  EXPECT_EQ(arr.ValueByIndex(0).Val()->Type(), TypeDateTime);
  EXPECT_EQ(arr.ValueByIndex(1).Val()->Type(), TypeFloat);
  EXPECT_EQ(arr.ValueByIndex(2).Val()->Type(), TypeDouble);
}

TEST(SuperValueWrite, HandlesAreStoredByReference) {
  SuperValue a = Parse(R"({"inner":{"x":1}})");
  SuperValue b = NewSVObject();
  // Both parents now hold the same node, so the two writes below appear in both documents, in the
  // order they were made.
  b.SetKeyValue("shared", *a.ValueByName("inner"));
  b.ValueByName("shared")->SetKeyString("y", "from b");
  a.ValueByName("inner")->SetKeyString("z", "from a");
  EXPECT_EQ(Compact(a), R"({"inner":{"x":1,"y":"from b","z":"from a"}})");
  EXPECT_EQ(Compact(b), R"({"shared":{"x":1,"y":"from b","z":"from a"}})");
}

// Lists and text maps of handles store their nodes, by reference, in an
// array or object member; an empty handle in a list is a null element.
TEST(SuperValueWrite, ListsAndMapsOfHandles) {
  SuperValue a = Parse(R"({"x":1})");
  SuperValue b = Parse(R"([true])");
  SuperValue sv = NewSVObject();
  // An empty handle keeps its place as null in a list, but in a map its key is left out.
  sv.SetKeyValue("list", std::vector<SuperValue>{a, b, SuperValue()})
      .SetKeyValue("map", std::map<std::string, SuperValue>{{"a", a}, {"b", b}, {"none", SuperValue()}})
      .SetKeyValue("umap", std::unordered_map<std::string, SuperValue>{{"a", a}})
      .SetKeyValue("emptyList", std::vector<SuperValue>{})
      .SetKeyValue("emptyMap", std::map<std::string, SuperValue>{});
  EXPECT_EQ(Compact(sv), R"({"list":[{"x":1},[true],null],"map":{"a":{"x":1},"b":[true]},"umap":{"a":{"x":1}},)"
                         R"("emptyList":[],"emptyMap":{}})");
  a.SetKeyInt("y", 2);
  EXPECT_EQ(Compact(*sv.ValueByName("list")), R"([{"x":1,"y":2},[true],null])");
  EXPECT_EQ(Compact(*sv.ValueByName("map")), R"({"a":{"x":1,"y":2},"b":[true]})");
  // A shorter list overwrites the first elements, by reference: the nodes
  // it replaces are left as they were.
  SuperValue first = sv.ValueByName("list")->ValueByIndex(0);
  // Two handles over three elements: positions 0 and 1 are replaced and the old null at position 2
  // remains, so a shorter list does not truncate the array.
  sv.SetKeyValue("list", std::vector<SuperValue>{SuperValue(), b});
  EXPECT_EQ(Compact(*sv.ValueByName("list")), R"([null,[true],null])");
  EXPECT_EQ(Compact(first), R"({"x":1,"y":2})");
  // The pair list of a reply envelope goes the same way.
  SuperValue reply = NewSVObject();
  reply.SetKeyValues("code", 0, "data", std::vector<SuperValue>{b});
  EXPECT_EQ(Compact(reply), R"({"code":0,"data":[[true]]})");
}

TEST(SuperValueWrite, KeysOnArraysAndRetyping) {
  struct Case {
    std::string_view key;
    std::string_view want;
  };
  // On a one-element array "0" overwrites the element and "5", past the end, appends at position 1
  // without padding. "-1" and "x" are no positions, so the array becomes an object and "a" is
  // lost.
  for (const Case& c : {Case{"0", R"(["t"])"}, Case{"-1", R"({"-1":"t"})"}, Case{"5", R"(["a","t"])"},
                        Case{"x", R"({"x":"t"})"}}) {
    SuperValue sv = Parse(R"(["a"])");
    sv.SetKeyString(c.key, "t");
    EXPECT_EQ(Compact(sv), c.want) << c.key;
  }

  // A number written over a text member changes that node in place.
  SuperValue sv = Parse(R"({"a":"x","b":1})");
  // This handle shares the member's node, so it must read 3 after the write through the parent.
  SuperValue a = *sv.ValueByName("a");
  sv.SetKeyInt("a", 3);
  EXPECT_EQ(Compact(sv), R"({"a":3,"b":1})");
  EXPECT_EQ(a.Int(), 3);

  // A boolean replaces the member's reference; the old node is left alone.
  SuperValue m = Parse(R"({"m":5})");
  SuperValue held = *m.ValueByName("m");
  m.SetKeyBool("m", true);
  EXPECT_EQ(held.Int(), 5);
  EXPECT_EQ(Compact(m), R"({"m":true})");

  // A scalar member node turned into an object by a keyed write below it.
  SuperValue p = Parse(R"({"n":1})");
  p.ValueByName("n")->SetKeyDouble("d", 1.5);
  EXPECT_EQ(Compact(p), R"({"n":{"d":1.5}})");
}

TEST(SuperValueWrite, PathSetters) {
  SuperValue sv = Parse(R"({"a":{"keep":1},"list":[]})");
  sv.SetString("a.s", "text");
  sv.SetInt("a.i", 9);
  sv.SetInt64("a.keep", -2);
  // Neither "b" nor "c" exists yet; the path write creates both as objects on the way down.
  sv.SetDouble("b.c.d", 0.5);
  sv.SetFloat("list.0", 0.1f);
  EXPECT_EQ(Compact(sv), R"({"a":{"keep":-2,"s":"text","i":9},"list":[0.10000000149011612],"b":{"c":{"d":0.5}}})");
  EXPECT_EQ(sv.ValueByPath("list.0")->Val()->Type(), TypeFloat);
  SuperValue rec = Parse(R"({"r":{"x":[1,"t"]}})");
  // Unlike SetKeyValue with a handle, this stores a copy: the later change to r.x.1 must not reach
  // a.copy.
  sv.SetKeyRecord("a.copy", *rec.ValueByName("r"));
  sv.SetKeyRecord("a.num", Parse("5"));
  rec.SetString("r.x.1", "changed");
  EXPECT_EQ(Compact(*sv.ValueByName("a")), R"({"keep":-2,"s":"text","i":9,"copy":{"x":[1,"t"]},"num":5})");

  // Over an existing object the node takes the new kind.
  sv.SetString("a", "flat");
  EXPECT_EQ(sv.StringByName("a", ""), "flat");
}

TEST(SuperValueWrite, IndexValueKinds) {
  SuperValue arr = Parse("[]");
  arr.SetIndexValue(10, 1);
  EXPECT_EQ(Compact(arr), "[1]");
  // The empty any and the int vector, a type with no stored form here, each append "". The empty
  // optional and the empty handle append nothing, so 2.5 is followed directly by "s". A bare
  // nullopt, appended below, does give "".
  const std::vector<std::any> values{std::any(), true, Bytes{'h', 'i'}, std::vector<int>{1}, ValueVariant(2.5),
                                     std::optional<SuperValue>(), SuperValue(), std::string("s")};
  for (const std::any& v : values) arr.ArrayAppendValue(v);
  arr.ArrayAppendValue(std::nullopt).ArrayAppendValue(std::vector<int>{2}).ArrayAppendValue(Bytes{'b'});
  EXPECT_EQ(Compact(arr), R"([1,"",true,"hi","",2.5,"s","","","b"])");
  EXPECT_EQ(arr.ValueByIndex(2).Val()->Type(), TypeTrue);
  // By key a boolean refers to the shared node; an array element gets its own.
  EXPECT_NE(arr.ValueByIndex(2).Val(), valueTrue) << "an element of its own";

  // A position in range writes that element; an object becomes an array.
  arr.SetIndexValue(0, "first");
  EXPECT_EQ(arr.AsStringByIndex(0, ""), "first");
  SuperValue obj = Parse(R"({"a":1})");
  obj.SetIndexValue(0, 7);
  EXPECT_EQ(Compact(obj), "[7]");
}

TEST(SuperValueWrite, AppendObjects) {
  SuperValue sv = Parse(R"({"a":1})");
  // The object turns into an array and loses "a". The returned handle refers to the new element,
  // so writing through it changes the array.
  SuperValue o = sv.AppendObject();
  o.SetKeyInt("n", 1);
  EXPECT_EQ(Compact(sv), R"([{"n":1}])");

  SuperValue arr = Parse("[0]");
  // True means failure here: the text does not parse, and the array stays as it was.
  EXPECT_TRUE(arr.AppendObjectFromByte("{\"x\":"));
  EXPECT_EQ(Compact(arr), "[0]");
  EXPECT_FALSE(arr.AppendObjectFromByte(R"({"x":"y"})"));
  EXPECT_EQ(Compact(arr), R"([0,{"x":"y"}])");
}

TEST(SuperValueWrite, RemovalAndReset) {
  SuperValue sv = Parse(R"({"a":1,"b":2,"c":3})");
  // Commas and semicolons both separate names, and empty names are not counted.
  EXPECT_EQ(sv.RemoveFields("a,,b;"), 2);
  EXPECT_EQ(Compact(sv), R"({"c":3})");
  // The result counts the names given, not the members removed: "zz" does not exist, yet the count
  // is 2.
  EXPECT_EQ(sv.RemoveFields("zz;c"), 2);
  EXPECT_EQ(Compact(sv), "{}");
  EXPECT_EQ(sv.RemoveFields(""), 0);
  EXPECT_EQ(SuperValue().RemoveFields("a"), 0);

  SuperValue arr = Parse(R"([1,2,3])");
  EXPECT_EQ(arr.RemoveFields("a,b"), 2);
  // Removal by key does not read "0" as a position, though SetKeyString does. Positions 3 and -1
  // are out of range and ignored.
  arr.RemoveKey("0");
  arr.RemoveIndex(3);
  arr.RemoveIndex(-1);
  EXPECT_EQ(Compact(arr), "[1,2,3]");
  arr.RemoveIndex(0);
  EXPECT_EQ(Compact(arr), "[2,3]");

  SuperValue dup = Parse(R"({"a":1,"a":2})");
  // Only the first of two members with the same name goes.
  dup.RemoveKey("a");
  EXPECT_EQ(Compact(dup), R"({"a":2})");

  SuperValue num = Parse(R"({"n":5,"s":"t","o":{"x":1}})");
  // Reset empties text and objects but leaves a number's value alone.
  num.ValueByName("n")->Reset();
  num.ValueByName("s")->Reset();
  num.ValueByName("o")->Reset();
  EXPECT_EQ(Compact(num), R"({"n":5,"s":"","o":{}})");
}

TEST(SuperValueWrite, CheckSetValueComparesByVariantType) {
  // A date text of up to nine digits counts seconds.
  constexpr std::string_view kJson = R"({"n":5,"d":1.5,"s":"x","b":true,"t":"/Date(100)/","z":null})";
  struct Case {
    const char* name;
    std::string key;
    std::any value;
    bool wrote;
  };
  // A write is skipped only if type and value both match what is stored. The parsed 5 compares as
  // int64_t, so an int 5 is written although the numbers are equal; likewise 1.5f against a
  // double, and the same instant in UTC against local time.
  const Case cases[] = {
      {"int", "n", 5, true},
      {"int64", "n", int64_t{5}, false},
      {"long long", "n", 5LL, false},
      {"other int64", "n", int64_t{6}, true},
      {"float", "d", 1.5f, true},
      {"double", "d", 1.5, false},
      {"text", "s", std::string("x"), false},
      {"C text", "s", "x", false},
      {"bool", "b", true, false},
      {"time same zone", "t", kHundred.Local(), false},
      {"time other zone", "t", kHundred, true},
      {"no value on null", "z", std::any(), false},
      {"no value on absent", "missing", std::any(), false},
  };
  for (const Case& c : cases) {
    // Parsed anew for each case, so that one case's write cannot change what the next compares
    // with.
    SuperValue sv = Parse(kJson);
    EXPECT_EQ(sv.CheckSetValue(c.key, c.value), c.wrote) << c.name;
  }
  // Typed calls take the same rule; a write stores the value.
  SuperValue sv = Parse(kJson);
  EXPECT_TRUE(sv.CheckSetValue("n", 5));
  // The int written just before is stored as an integer that again compares as int64_t, so this
  // equal value is not written.
  EXPECT_FALSE(sv.CheckSetValue("n", int64_t{5}));
  EXPECT_TRUE(sv.CheckSetValue("n", int64_t{8}));
  EXPECT_EQ(sv.IntByName("n", 0), 8);
  // Reports a write, since "no value" differs from text, yet the member keeps "x" because writing
  // no value stores nothing.
  EXPECT_TRUE(sv.CheckSetValue("s", std::monostate{}));
  EXPECT_EQ(sv.StringByName("s", ""), "x");
}

}  // namespace
