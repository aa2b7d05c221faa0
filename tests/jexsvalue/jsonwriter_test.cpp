/*
 * Builds small value trees by hand, writes them through Value2Json, Value2FormatJson, ToJson and
 * formatValue, and compares the text. Since whole strings are compared, member order, CRLF line
 * ends and two-space indents are fixed too. Some calls change the tree they work on: String()
 * decodes a raw string, and UnEscapestrs or a write with EscapeNone decodes the keys. Later
 * expectations in a test therefore depend on the statements before them.
 */
#include "jsonwriter.h"

#include <gtest/gtest.h>

#include "error.h"
#include "tree_builders.h"

using namespace jexsvalue;
using namespace jexsvalue::testing;
using namespace std::literals;

namespace {

// {"a":1,"b":[true,null]}
JexRef Example() {
  JexRef o = NewObject();
  Put(o.get(), "a", Num(1));
  // Put hands back a borrowed pointer to the stored array, which o owns, so b is valid only while
  // o lives.
  JexValue* b = Put(o.get(), "b", NewArray());
  Push(b, NewValue(TypeTrue));
  Push(b, NewValue(TypeNull));
  return o;
}

TEST(JsonWriter, CompactAndIndentedExample) {
  JexRef o = Example();
  EXPECT_EQ(Value2Json(o.get(), EscapeAll, true), "{\"a\":1,\"b\":[true,null]}");
  EXPECT_EQ(Value2FormatJson(o.get(), EscapeAll, true),
            "{\r\n"
            "  \"a\":1,\r\n"
            "  \"b\":[\r\n"
            "    true,\r\n"
            "    null\r\n"
            "  ]\r\n"
            "}");
  // ToJson appends, so what the buffer already holds stays in front.
  std::string buf = "prefix ";
  EXPECT_EQ(o->ToJson(false, EscapeControl, false, buf), "prefix {\"a\":1,\"b\":[true,null]}");
  std::string nested;
  // The last argument is the nesting level of the value. At level 2 the elements get 2 * 3 = 6
  // spaces and the closing bracket 4, while the opening bracket gets none because it follows text
  // already on its line.
  formatValue(o->ValueByName("b"), EscapeAll, false, nested, 2);
  EXPECT_EQ(nested, "[\r\n      true,\r\n      null\r\n    ]");
}

TEST(JsonWriter, EmptyContainersAndMissingValues) {
  JexRef o = NewObject();
  Put(o.get(), "e", NewArray());
  Put(o.get(), "o", NewObject());
  EXPECT_EQ(Value2Json(o.get(), EscapeAll, false), "{\"e\":[],\"o\":{}}");
  // An empty container still gets a line break after its opening and another before its closing
  // bracket, which leaves a blank line between them.
  EXPECT_EQ(Value2FormatJson(o.get(), EscapeAll, false),
            "{\r\n  \"e\":[\r\n\r\n  ],\r\n  \"o\":{\r\n\r\n  }\r\n}");
  JexRef empty = NewObject();
  EXPECT_EQ(Value2FormatJson(empty.get(), EscapeAll, false), "{\r\n\r\n}");

  JexRef a = NewArray();
  a->arr().Append(ValRef());  // a missing element
  Put(o.get(), "m", JexRef());
  EXPECT_EQ(Value2Json(a.get(), EscapeAll, false), "[null]");
  EXPECT_EQ(Value2FormatJson(a.get(), EscapeAll, false), "[\r\n  null\r\n]");
  EXPECT_EQ(Value2Json(nullptr, EscapeAll, false), "null");
}

TEST(JsonWriter, EscapeStyles) {
  // Text with a quote, a control character, a CJK character and U+1F600.
  const std::string text = "q\"\x01\xE4\xB8\xAD\xF0\x9F\x98\x80";
  // The last case casts 7, which is none of the three named styles, and expects the EscapeControl
  // result. In the first case U+1F600 lies above FFFF and becomes a surrogate pair: 1F600 - 10000
  // = F600, whose upper ten bits 3D give D83D and lower ten bits 200 give DE00.
  struct Case {
    JsonEscapeStyle style;
    std::string want;
  } cases[] = {
      {EscapeAll, "\"q\\\"\\u0001\\u4E2D\\uD83D\\uDE00\""},
      {EscapeControl, "\"q\\\"\\u0001\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
      {EscapeNone, "\"" + text + "\""},
      {static_cast<JsonEscapeStyle>(7), "\"q\\\"\\u0001\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    JexRef v = Text(text);
    EXPECT_EQ(Value2Json(v.get(), c.style, false), c.want) << int(c.style);
  }
}

TEST(JsonWriter, RawStringsAndKeysKeepTheirForm) {
  JexRef o = NewObject();
  Put(o.get(), "k\xE4\xB8\xAD", Text("\\u4e2d\xE4\xB8\xAD", TypeRawString));
  // Keys not yet unescaped and raw strings are written as they stand.
  EXPECT_EQ(Value2Json(o.get(), EscapeAll, false), "{\"k\xE4\xB8\xAD\":\"\\u4e2d\xE4\xB8\xAD\"}");
  EXPECT_FALSE(o->obj().keysUnescaped());

  // Once read as text the string is escaped by the style.
  o->ValueByIndex(0)->String();
  EXPECT_EQ(Value2Json(o.get(), EscapeAll, false), "{\"k\xE4\xB8\xAD\":\"\\u4E2D\\u4E2D\"}");
  EXPECT_EQ(Value2Json(o.get(), EscapeControl, false),
            "{\"k\xE4\xB8\xAD\":\"\xE4\xB8\xAD\xE4\xB8\xAD\"}");
  // Unescaped keys are escaped too.
  o->obj().UnEscapestrs();
  EXPECT_EQ(Value2Json(o.get(), EscapeAll, false), "{\"k\\u4E2D\":\"\\u4E2D\\u4E2D\"}");

  // Control bytes that a lenient read let through are escaped, whatever the
  // style; the rest stays as read.
  for (JsonEscapeStyle style : {EscapeAll, EscapeControl, EscapeNone}) {
    // The sv suffix keeps the embedded NUL, where a plain literal would end. The existing
    // lower-case escape must come through unchanged.
    JexRef r = Text("\\u4e2d\0\r\x1f\x7f"sv, TypeRawString);
    EXPECT_EQ(Value2Json(r.get(), style, false), "\"\\u4e2d\\u0000\\r\\u001F\x7f\"") << int(style);
  }
  // Every length and place against a byte-by-byte reference; bytes beyond
  // ASCII and DEL stay.
  for (size_t len = 0; len <= 40; len++) {
    // The round with at == len places no control byte, so it checks that plain text of that length
    // passes unchanged.
    for (size_t at = 0; at <= len; at++) {
      std::string text;
      // The filler cycles through an ASCII letter, a byte above 7F and DEL; even places then get
      // NUL and odd ones 1F.
      for (size_t i = 0; i < len; i++) text += "a\xE4\x7f"[i % 3];
      if (at < len) text[at] = static_cast<char>(at % 2 ? 0x1f : 0x00);
      std::string want = "\"";
      for (char c : text) want += c == 0 ? "\\u0000"s : c == 0x1f ? "\\u001F"s : std::string(1, c);
      want += '"';
      JexRef r = Text(text, TypeRawString);
      ASSERT_EQ(Value2Json(r.get(), EscapeAll, false), want) << len << " " << at;
    }
  }
  JexRef keyed = NewObject();
  // The key holds a real line feed followed by an escape already spelled out. The first must be
  // escaped and the second must not have its backslash doubled.
  Put(keyed.get(), "k\n\\t", NewValue(TypeNull));
  EXPECT_EQ(Value2Json(keyed.get(), EscapeAll, false), "{\"k\\n\\t\":null}");

  // EscapeNone unescapes the keys in place and writes text bare.
  JexRef n = NewObject();
  Put(n.get(), "a\\u0041", Text("say \"hi\""));
  EXPECT_EQ(Value2Json(n.get(), EscapeNone, false), "{\"aA\":\"say \"hi\"\"}");
  EXPECT_TRUE(n->obj().keysUnescaped());
}

TEST(JsonWriter, NumbersAndOtherKinds) {
  JexRef a = NewArray();
  Push(a.get(), Flt(0.1f));
  Push(a.get(), Dbl(0.1));
  Push(a.get(), Dbl(1e21));
  Push(a.get(), Dbl(2.5));
  Push(a.get(), Dbl(-0.0));
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal.
  Push(a.get(), Num(-9223372036854775807 - 1));
  Push(a.get(), NewValue(TypeFalse));
  Push(a.get(), NewValue(TypeNaN));
  Push(a.get(), NewValue(TypeInf));
  Push(a.get(), NewValue(TypeExt));
  // The float is widened to double before it is written, hence the long digits for 0.1f. Large
  // doubles appear without an exponent, and negative zero keeps its sign.
  EXPECT_EQ(Value2Json(a.get(), EscapeAll, false),
            "[0.10000000149011612,0.1,1000000000000000000000,2.5,-0,-9223372036854775808,false,"
            "NaN,Inf,null]");

  JexRef b = NewValue(TypeBinary);
  // The value has 19 bytes, but an untyped binary shows only the first 12. ExtType 7 also takes 12
  // and ExtType 19 takes 16, so the tail XYZ never appears.
  b->bin().Set("0123456789abcdefXYZ");
  // Compact output stays JSON: the text is a string there.
  EXPECT_EQ(Value2Json(b.get(), EscapeAll, false), "\"Bin(303132333435363738396162)\"");
  EXPECT_EQ(Value2FormatJson(b.get(), EscapeAll, false), "Bin(303132333435363738396162)");
  b->ExtType = 7;
  EXPECT_EQ(Value2FormatJson(b.get(), EscapeAll, false), "{\"$oid\":\"303132333435363738396162\"}");
  b->ExtType = 19;
  EXPECT_EQ(Value2Json(b.get(), EscapeAll, false),
            "{\"Decimal128\":\"30313233343536373839616263646566\"}");
}

TEST(JsonWriter, Dates) {
  // 2020-09-13 12:26:40 UTC is 20:26:40 in the test zone (UTC+8).
  JexRef d = Dbl(DelphiFromCivil(2020, 9, 13, 20, 26, 40), TypeDateTime);
  // The last argument picks the date form: true gives Unix milliseconds, false the civil time held
  // in the day number.
  EXPECT_EQ(Value2Json(d.get(), EscapeAll, true), "\"/Date(1600000000000)/\"");
  EXPECT_EQ(Value2Json(d.get(), EscapeAll, false), "\"2020-09-13 20:26:40\"");
  d->simpleV.d += 0.5 / 86400;  // 500 ms more are dropped
  EXPECT_EQ(Value2Json(d.get(), EscapeAll, true), "\"/Date(1600000000000)/\"");
  EXPECT_EQ(Value2FormatJson(d.get(), EscapeAll, false), "\"2020-09-13 20:26:40\"");
}

TEST(JsonWriter, RefusesTooDeepTrees) {
  JexRef root = NewArray();
  JexValue* cur = root.get();
  // Push returns the new child, so each round goes one level further down.
  for (int i = 0; i < kMaxNestingDepth + 5; i++) cur = Push(cur, NewArray());
  EXPECT_THROW(Value2Json(root.get(), EscapeAll, false), utils::Panic);
}

}  // namespace
