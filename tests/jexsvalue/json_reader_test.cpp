/*
 * Reads JSON text into trees and checks the exact error messages, the node type chosen for each
 * value, and the text written back. NewValueFromJson takes two flags, the first of which puts the
 * tree in a cache, and the tests repeat inputs under different flags because the results must
 * agree. Strings and keys stay in their escaped form until something resolves them, so checks of
 * the stored form come before the reads that change it. Other tests cover files with a byte order
 * mark, the nesting limit and reading into an existing node. Random inputs use fixed seeds, so a
 * failure repeats.
 */
#include "json_reader.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <random>

#include "fileutil.h"
#include "jsonscan.h"
#include "jsonwriter.h"
#include "temp_dir.h"
#include "valuecache.h"

using namespace jexsvalue;

namespace {

std::string J(JexValue* v) { return Value2Json(v, EscapeNone, true); }

// The error text of reading s (empty when it reads) in every mode; all modes
// must agree.
std::string ErrorOf(std::string_view s) {
  // Mode 0 sets neither flag, mode 1 the first and mode 2 both. The text from mode 0 is the
  // reference for the others, and each read must give either a value or an error, not both.
  std::string first;
  for (int mode = 0; mode < 3; mode++) {
    auto [v, err] = NewValueFromJson(s, mode > 0, mode > 1);
    EXPECT_EQ(bool(v), !err) << s;
    if (mode == 0) first = err.Text();
    EXPECT_EQ(err.Text(), first) << "mode " << mode << ": " << s;
  }
  return first;
}

// The argument at is the input from the failing place onward, and is empty when the input ran out.
std::string Near(std::string_view at, std::string_view msg) {
  return "解析在数据" + std::string(at) + "处发生错误：" + std::string(msg);
}

TEST(JsonReader, ErrorTexts) {
  // Also reported when the input ends where a value should start, so empty input and "[1," name a
  // missing object end though no object is open.
  const std::string kObjEnd = "缺少对象的结束返回符}";
  const std::string kArrEnd = "缺少数组结构的结束返回符]";
  const std::string kKeyStart = "缺少键值开始的\"";
  // Carries no position, so it is expected bare, without Near.
  const std::string kGeneral = "无效的Json格式";
  // Where two messages seem possible, the place of the failure decides. "Infinity" is read as Inf
  // and fails on the "inity" left over: as an unknown error at the top level, as a missing comma
  // inside a list.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", Near("", kObjEnd)},
      {" \t\r\n", Near("", kObjEnd)},
      {"{", Near("", kObjEnd)},
      {"{ \n", Near("", kObjEnd)},
      {"[", Near("", kArrEnd)},
      {"{\"a\":1", Near("", kObjEnd)},
      {"{\"a\":", Near("", kObjEnd)},
      {"[1", Near("", kArrEnd)},
      {"[1,", Near("", kObjEnd)},
      // Trailing commas.
      {"{\"a\":1, }", Near("}", kKeyStart)},
      {"[1,]", kGeneral},
      {"{,}", Near(",}", kKeyStart)},
      {"{a:1}", Near("a:1}", kKeyStart)},
      // Missing ":" and ",".
      {"{\"a\" 1}", Near("1}", "缺少键值分隔符：")},
      {"{\"a\"", Near("", "缺少键值分隔符：")},
      {"[1 2]", Near("2]", "缺少值分隔符,")},
      {"{\"a\":1 \"b\":2}", Near("\"b\":2}", "缺少值分隔符,")},
      // Unclosed key and string.
      {"{\"a", Near("", "缺少键值结束的\"")},
      {"\"abc", Near("", "缺少字符串结束\"")},
      {"[\"a\\\"]", Near("", "缺少字符串结束\"")},
      // Trailing text.
      {"{} x", Near("x", "未知的错误")},
      {"truex", Near("x", "未知的错误")},
      {"Infinity", Near("inity", "未知的错误")},
      {"[Infinity]", Near("inity]", "缺少值分隔符,")},
      // Bad literals and numbers.
      {"tru", kGeneral},
      {"nul", kGeneral},
      {"nope", kGeneral},
      {"nAn", kGeneral},
      {"-", kGeneral},
      {"{\"a\":}", kGeneral},
      {"'a'", kGeneral},
      {"+5", kGeneral},
      {"1-2", kGeneral},
      {"--", kGeneral},
      {"1.2.3", kGeneral},
      {"-.", kGeneral},
      {".5", kGeneral},
      {"5.", kGeneral},
      {"1e", kGeneral},
      {"1e+", kGeneral},
      {"1e5e", kGeneral},
      {"[1,2e]", kGeneral},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.in), c.want) << c.in;

  // At most 32 bytes of the input are quoted.
  std::string tail(40, '7');
  // The rest is 40 digits and a bracket, so the quoted part has to stop within the digits.
  EXPECT_EQ(ErrorOf("[1 " + tail + "]"), Near(tail.substr(0, 32), "缺少值分隔符,"));
}

// The reader's block-wise scans stop where the plain ones stop, from every
// offset of texts made of white space, quotes and other bytes, wherever
// they fall on a block edge (and never read past the end: texts are exact
// heap copies for the sanitizer builds).
TEST(JsonReader, BlockScansMatchThePlainScans) {
  namespace js = jsonscan;
  // The first five entries are the four white space bytes and the quote, and runs are drawn from
  // those, so their order matters. The byte \x0b lies between the line feed and the carriage
  // return but is not JSON white space, which catches a scan that tests a range of codes.
  const char bytes[] = {' ', '\t', '\n', '\r', '"', '\\', 'a', '\x0b', '\0', '\xE4'};
  std::mt19937 rng(5);
  for (int i = 0; i < 20000; i++) {
    // Lengths go from 0 to 69, so empty texts are covered too.
    const size_t n = rng() % 70;
    // Long runs of one byte with a few others between.
    std::unique_ptr<char[]> text(new char[n]);
    const char run = bytes[rng() % 5];
    // About one byte in twelve is drawn from the whole set; the rest repeat the run, which makes
    // the scans travel far before they stop.
    for (size_t k = 0; k < n; k++) text[k] = rng() % 12 ? run : bytes[rng() % std::size(bytes)];
    const char* end = text.get() + n;
    // The offset equal to end is included on purpose: a scan of an empty range must return end.
    for (const char* p = text.get(); p <= end; p++) {
      ASSERT_EQ(js::SkipWhite(p, end), js::SkipWhitePlain(p, end)) << i << " at " << (p - text.get());
      ASSERT_EQ(js::FindQuote(p, end), js::FindQuotePlain(p, end)) << i << " at " << (p - text.get());
    }
  }
}

// The spelling decides the type. Digits alone give an integer as long as they fit in 64 signed
// bits, and one past the largest becomes a double. A point or an exponent gives a double even for
// a whole number, so 1e3 is a double written as 1000. A value too large for a double becomes
// infinity and one too small becomes 0, without an error.
TEST(JsonReader, NumberKinds) {
  struct Case {
    const char* in;
    ValueType type;
    const char* written;
  } cases[] = {
      {"123", TypeInt, "123"},
      {" -7 ", TypeInt, "-7"},
      {"007", TypeInt, "7"},
      {"9223372036854775807", TypeInt, "9223372036854775807"},
      {"-9223372036854775808", TypeInt, "-9223372036854775808"},
      {"9223372036854775808", TypeDouble, "9223372036854775808"},
      {"1.5", TypeDouble, "1.5"},
      {"3.14", TypeDouble, "3.14"},
      {"113.9876543", TypeDouble, "113.9876543"},
      {"0.1", TypeDouble, "0.1"},
      {"1e3", TypeDouble, "1000"},
      {"5.e2", TypeDouble, "500"},
      {"2.5E-3", TypeDouble, "0.0025"},
      {"-0.0", TypeDouble, "-0"},
      {"1e400", TypeDouble, "+Inf"},
      {"1e-400", TypeDouble, "0"},
      {"0.30000000000000004", TypeDouble, "0.30000000000000004"},
  };
  for (const Case& c : cases) {
    auto [v, err] = NewValueFromJson(c.in, true, true);
    ASSERT_FALSE(err) << c.in << ": " << err.Text();
    EXPECT_EQ(v->Type(), c.type) << c.in;
    EXPECT_EQ(J(v.get()), c.written) << c.in;
  }
  // This is one below -2^64, which a double can't hold, so it rounds to -2^64.
  auto [big, e] = NewValueFromJson("-18446744073709551617", false, false);
  ASSERT_FALSE(e);
  EXPECT_EQ(big->Type(), TypeDouble);
  EXPECT_EQ(big->Double(), -18446744073709551616.0);
  // A 32-bit read of a member still narrows.
  auto [o, err] = NewValueFromJson(R"({"x":3.14})", true, true);
  ASSERT_FALSE(err);
  // The member is held as a double; the float read rounds it to 3.14f, while the double read below
  // keeps full precision.
  EXPECT_EQ(o->FloatByName("x", 0), 3.14f);
  EXPECT_EQ(o->DoubleByName("x", 0), 3.14);
}

// Every double written in its shortest form, plain or with an exponent,
// reads back bit for bit.
TEST(JsonReader, DoublesRoundTrip) {
  std::mt19937_64 rnd(7);
  std::uniform_int_distribution<int> exp10(-30, 30);
  for (int k = 0; k < 20000; k++) {
    double d;
    // Odd rounds take any bit pattern, which reaches very large, very small and subnormal values;
    // NaN and infinities are skipped. Even rounds scale a 53-bit fraction below 1 by a power of
    // ten from -30 to 30, for more ordinary sizes.
    if (k % 2) {
      uint64_t bits = rnd();
      std::memcpy(&d, &bits, sizeof d);
      if (!std::isfinite(d)) continue;
    } else {
      d = std::ldexp(static_cast<double>(rnd() >> 11), -53) * std::pow(10.0, exp10(rnd));
    }
    // Fixed notation spells out every zero, so a value near 1e-308 takes more than 300 characters.
    char buf[400];
    for (auto fmt : {std::chars_format::general, std::chars_format::fixed}) {
      char* end = std::to_chars(buf, buf + sizeof buf, d, fmt).ptr;
      std::string_view text(buf, static_cast<size_t>(end - buf));
      auto [v, err] = NewValueFromJson(text, false, false);
      ASSERT_FALSE(err) << text;
      const double got = v->Double();
      // Compares bytes because == would accept 0 for -0.
      ASSERT_EQ(std::memcmp(&got, &d, sizeof d), 0) << text;
    }
  }
}

TEST(JsonReader, NanAndInfWords) {
  for (const char* s : {"NaN", "-nan", "nan", "+NAN"}) {
    auto [v, err] = NewValueFromJson(s, false, false);
    ASSERT_FALSE(err) << s;
    // Compares addresses: whatever the sign or case, the word gives the one shared NaN record.
    EXPECT_EQ(v.get(), valueNaN) << s;
  }
  for (const char* s : {"inf", "Inf", "+INF"}) {
    auto [v, err] = NewValueFromJson(s, true, false);
    ASSERT_FALSE(err) << s;
    EXPECT_EQ(v.get(), valueInf) << s;
  }
  // The shared Inf has no sign: a negative one is a double, in every path.
  const double negInf = -std::numeric_limits<double>::infinity();
  for (const char* s : {"-Inf", "-inf", "-INF"}) {
    for (bool cached : {false, true}) {
      auto [v, err] = NewValueFromJson(s, cached, false);
      ASSERT_FALSE(err) << s;
      EXPECT_EQ(v->Type(), TypeDouble) << s;
      EXPECT_EQ(v->Double(), negInf) << s;
    }
    // The third path reads into an existing root, which has to change from an object to a double
    // in place.
    JexRef into = NewObject(true);
    ASSERT_FALSE(into->LoadFromJson(s, false));
    EXPECT_EQ(into->Type(), TypeDouble) << s;
    EXPECT_EQ(into->Double(), negInf) << s;
  }
  auto [a, err] = NewValueFromJson("[true,false,null,-inf,inf]", true, true);
  ASSERT_FALSE(err);
  // The words give the shared records themselves, even with a cache; -inf is the exception and
  // gets a node of its own.
  EXPECT_EQ(a->ValueByIndex(0), valueTrue);
  EXPECT_EQ(a->ValueByIndex(1), valueFalse);
  EXPECT_EQ(a->ValueByIndex(2), valueNull);
  EXPECT_EQ(a->ValueByIndex(3)->Double(), negInf);
  EXPECT_EQ(a->ValueByIndex(4), valueInf);
  EXPECT_EQ(Value2Json(a.get(), EscapeAll, false), "[true,false,null,-Inf,Inf]");
}

TEST(JsonReader, StringsAndKeysStayEscaped) {
  auto [o, err] = NewValueFromJson(
      R"({"k\"q":"a\"b", "t":"ends in two\\", "u":"\u4e2d", "k\"q":2, "e":"", "x":"a\\\"b"})", true, true);
  ASSERT_FALSE(err) << err.Text();
  // The key k"q appears twice, at index 0 and index 3, and both count.
  ASSERT_EQ(o->Count(), 6);  // duplicate keys kept
  EXPECT_EQ(o->KeyNameByIndex(0), R"(k\"q)");
  JexValue* ab = o->ValueByIndex(0);
  EXPECT_EQ(ab->Type(), TypeRawString);
  EXPECT_EQ(std::string(ab->str().view()), R"(a\"b)");
  // The text ends in an escaped backslash, so the quote after it closes the string and is not
  // itself escaped.
  EXPECT_EQ(o->ValueByIndex(1)->String(), "ends in two\\");
  EXPECT_EQ(std::string(o->ValueByIndex(5)->str().view()), R"(a\\\"b)");
  EXPECT_EQ(o->ValueByIndex(4)->String(), "");
  // Written back as read until resolved.
  std::string out = Value2Json(o->ValueByName("u"), EscapeAll, true);
  EXPECT_EQ(out, R"("\u4e2d")");
  EXPECT_EQ(o->ValueByName("u")->String(), "中");
  EXPECT_EQ(o->ValueByName("u")->Type(), TypeString);
  // The first key found unescaped: the first of the duplicates.
  EXPECT_EQ(o->ValueByName("k\"q"), ab);
}

// Both spellings, with and without the slashes, become date-times when digits stand between the
// brackets. Letters or a negative number leave the value a raw string, without an error.
TEST(JsonReader, Dates) {
  auto [o, err] = NewValueFromJson(R"j({"a":"/Date(1600000000000)/","b":"Date(1600000000000)","c":"Date(x)",
                                      "d":"/Date(-5)/"})j",
                                   true, true);
  ASSERT_FALSE(err) << err.Text();
  JexValue* a = o->ValueByName("a");
  EXPECT_EQ(a->Type(), TypeDateTime);
  EXPECT_EQ(a->DateTime(), ParserJsonTime("/Date(1600000000000)/"));
  EXPECT_EQ(o->ValueByName("b")->DateTime(), a->DateTime());
  EXPECT_EQ(o->ValueByName("c")->Type(), TypeRawString);
  EXPECT_EQ(o->ValueByName("d")->Type(), TypeRawString);
  EXPECT_EQ(Value2Json(a, EscapeAll, true), R"j("/Date(1600000000000)/")j");
}

TEST(JsonReader, ShapesAndModes) {
  const std::string doc =
      " {\"name\":\"基准站 with a text long enough for the heap\",\"list\":[ ],\"o\":{ }, "
      "\"n\":[1,2.5,{\"deep\":[[true]]}],\"s\":\"short\"} ";
  const std::string want =
      R"({"name":"基准站 with a text long enough for the heap","list":[],"o":{},"n":[1,2.5,{"deep":[[true]]}],"s":"short"})";
  // Bit 0 of mode asks for the cache and bit 1 sets the other flag, so the four rounds cover each
  // combination.
  for (int mode = 0; mode < 4; mode++) {
    // A copy for each round, because the bytes are overwritten after the read to expose a tree
    // that still points at them.
    std::string in = doc;
    auto [v, err] = NewValueFromJson(in, mode & 1, mode & 2);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(v->ValueCache() != nullptr, bool(mode & 1));
    // The tree keeps no reference to the caller's bytes.
    std::fill(in.begin(), in.end(), 'x');
    in = std::string();
    EXPECT_EQ(J(v.get()), want) << "mode " << mode;
  }

  // A large input shared with the tree outlives the caller's copy as well.
  std::string big = "[";
  for (int i = 0; i < 5000; i++) big += "\"element number " + std::to_string(i) + "\",";
  // The closing 0 takes up the last comma, as a trailing one would be an error. It is element
  // 5000, so index 4999 is the last string.
  big += "0]";
  auto [v, err] = NewValueFromJson(big, true, true);
  ASSERT_FALSE(err);
  // Overwrites the text after the read, so a tree still looking at the caller's bytes would give
  // blanks.
  big.assign(big.size(), ' ');
  EXPECT_EQ(v->StringByIndex(4999, ""), "element number 4999");
}

TEST(JsonReader, DeepNestingIsRefused) {
  // The brackets are never closed, yet the message is the general one and not the missing end: the
  // depth limit stops the reader before the input runs out.
  EXPECT_EQ(ErrorOf(std::string(100000, '[')), "无效的Json格式");
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  auto [ok, err] = NewValueFromJson(nested(kMaxNestingDepth), true, true);
  ASSERT_FALSE(err);
  std::string out;
  // Writing the deepest tree allowed shows that the writer copes with the same depth as the
  // reader.
  Value2Json(ok.get(), EscapeNone, true, out);
  EXPECT_EQ(out, nested(kMaxNestingDepth));
  EXPECT_EQ(ErrorOf(nested(kMaxNestingDepth + 1)), "无效的Json格式");
  // An object counts as a level too, so a list at the full depth inside one is too deep.
  EXPECT_EQ(ErrorOf("{\"a\":" + nested(kMaxNestingDepth) + "}"), "无效的Json格式");
}

TEST(JsonReader, FileWithByteOrderMark) {
  testsupport::TempDir dir;
  const std::string bom = "\xEF\xBB\xBF";
  ASSERT_FALSE(utils::NewFileData(dir.File("a.json"), bom + "{\"a\":1}").second);
  // With the mark removed nothing is left, so this file must fail just as empty input does.
  ASSERT_FALSE(utils::NewFileData(dir.File("b.json"), bom).second);
  for (bool cache : {false, true}) {
    auto [v, err] = NewValueFromJsonFile(dir.File("a.json"), cache);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(J(v.get()), R"({"a":1})");
    auto [none, err2] = NewValueFromJsonFile(dir.File("b.json"), cache);
    EXPECT_FALSE(none);
    EXPECT_EQ(err2.Text(), Near("", "缺少对象的结束返回符}"));
  }
  auto [none, err] = NewValueFromJsonFile(dir.File("missing.json"), true);
  EXPECT_FALSE(none);
  // The reader passes on the error of the file read unchanged, so the expected text is taken from
  // that call and not spelled out.
  EXPECT_EQ(err.Text(), utils::ReadRegularFile(dir.File("missing.json"), 1).second.Text());
  // Outside a file the mark is no JSON.
  EXPECT_EQ(ErrorOf(bom + "1"), "无效的Json格式");
}

TEST(JsonReader, ReadIntoARecord) {
  JexRef root = NewObject(true);
  // Unlike NewValueFromJson, this call stops after the first value and does not object to the text
  // that follows it.
  ASSERT_FALSE(parseJson2Value(root.get(), R"( {"a":[1,"x"],"b":{"c":null}} trailing)", true));
  EXPECT_EQ(J(root.get()), R"({"a":[1,"x"],"b":{"c":null}})");
  // The root owns a cache, so the members read into it are taken from there.
  EXPECT_EQ(root->ValueByName("a")->Slab(), root->ValueCache());

  JexRef n = NewObject();
  ASSERT_FALSE(parseJson2Value(n.get(), "1 2", false));
  EXPECT_EQ(n->Type(), TypeInt);
  EXPECT_EQ(n->Int(), 1);
  // The node is already held by the caller, so it turns into a true value itself and can't be
  // swapped for the shared record.
  ASSERT_FALSE(parseJson2Value(n.get(), "true", false));
  EXPECT_EQ(n->Type(), TypeTrue);
  EXPECT_NE(n.get(), valueTrue);
  EXPECT_EQ(parseJson2Value(n.get(), "[1 2]", false).Text(), Near("2]", "缺少值分隔符,"));

  // Reading into a shared record reports no error and leaves the record as it was, so a caller
  // can't tell from the result that nothing was stored.
  EXPECT_EQ(parseJson2Value(valueNull, "{\"a\":1}", false).Text(), "");
  EXPECT_EQ(valueNull->Type(), TypeNull);
  EXPECT_EQ(valueNull->Count(), 0);
}

}  // namespace
