/*
 * Checks how single values become JSON text and how the builders join them. ToJSONValString picks
 * the form from the type of the value. JSONBuilder appends in the order of the calls, so the
 * caller places ObjectBegin, Spliter and ObjectEnd, while BuildJSONString does the whole object in
 * one call. BytesBuilder collects plain or formatted text.
 */
#include "jsonbuilder.h"

#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <vector>
#include <limits>
#include <string>

#include "key.h"
#include "time_routines.h"

using namespace utils;

namespace {

struct Named {
  std::string String() const { return "n\"1"; }
};

// Floats get six decimals, and NaN becomes null because JSON has no number for it. ZeroTime turns
// into an empty string, and the list inside an any into one quoted string, "[1 a]", not an array.
TEST(JSONBuilder, ValueTexts) {
  EXPECT_EQ(ToJSONValString(nullptr), "null");
  EXPECT_EQ(ToJSONValString(true), "true");
  EXPECT_EQ(ToJSONValString(false), "false");
  EXPECT_EQ(ToJSONValString(1.5), "1.500000");
  EXPECT_EQ(ToJSONValString(0.1f), "0.100000");
  EXPECT_EQ(ToJSONValString(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(ToJSONValString(static_cast<uint8_t>(7)), "7");
  EXPECT_EQ(ToJSONValString(static_cast<int64_t>(-9)), "-9");
  EXPECT_EQ(ToJSONValString(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(ToJSONValString("a\"b\nc"), "\"a\\\"b\\nc\"");
  EXPECT_EQ(ToJSONValString(std::string("\xE4\xB8\xAD")), "\"\xE4\xB8\xAD\"");
  EXPECT_EQ(ToJSONValString(Named{}), "\"n\\\"1\"");
  EXPECT_EQ(ToJSONValString(Key(5)), "5");
  EXPECT_EQ(ToJSONValString(Key("5")), "\"5\"");
  EXPECT_EQ(ToJSONValString(Key()), "null");
  EXPECT_EQ(ToJSONValString(ZeroTime), "\"\"");
  EXPECT_EQ(ToJSONValString(std::any()), "null");
  EXPECT_EQ(ToJSONValString(std::any(int16_t{-3})), "-3");
  EXPECT_EQ(ToJSONValString(std::any(std::string("q\""))), "\"q\\\"\"");
  EXPECT_EQ(ToJSONValString(std::any(std::vector<std::any>{1, std::string("a")})), "\"[1 a]\"");
  EXPECT_EQ(ToJSONValString(Date(2024, 2, 3, 4, 5, 6, 7, Location::Fixed("X", -3600))),
            "\"2024-02-03 04:05:06\"");
}

TEST(JSONBuilder, ObjectsByHand) {
  JSONBuilder b;
  b.ObjectBegin();
  b.Add("max_size", 8192);
  b.Spliter();
  b.AddEscapeStr("name", "\xE4\xB8\xAD\"");
  b.Spliter();
  // The pair 2, 3 has no string key and is skipped whole, without leaving a stray comma.
  b.AddValues("a", 1, 2, 3, "b", "x");
  b.ObjectEnd();
  EXPECT_EQ(b.String(), "{\"max_size\":8192,\"name\":\"\\u4E2D\\\"\",\"a\":1,\"b\":\"x\"}");

  JSONBuilder c;
  c.AddValues(1, 2, "a", 3);
  EXPECT_EQ(c.String(), "\"a\":3");
  // keys are written as given
  JSONBuilder d;
  d.Add("k\"", "v");
  EXPECT_EQ(d.String(), "\"k\"\":\"v\"");
}

TEST(JSONBuilder, BuildJSONString) {
  EXPECT_EQ(BuildJSONString(), "{}");
  EXPECT_EQ(BuildJSONString("a", 1, "b", "x"), "{\"a\":1,\"b\":\"x\"}");
  EXPECT_EQ(BuildJSONString(7, 1), "{}");
}

// The number of arguments is checked before the first write, so after both throws the builder
// still holds just the opening brace.
TEST(JSONBuilder, OddPairsPanicBeforeWriting) {
  JSONBuilder b;
  b.ObjectBegin();
  try {
    b.AddObject("a", 1, "b");
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.text(), "kv Pairs 长度必须是双数");
  }
  EXPECT_THROW(b.AddValues("a"), Panic);
  EXPECT_EQ(b.String(), "{");
}

TEST(BytesBuilder, Appends) {
  BytesBuilder b = NewBytesBuilder();
  b.Appendf("%d-%s", 3, "x").AppendStr("|");
  auto [n, err] = b.WriteString("\xE4\xB8\xAD");
  // The count is in bytes, so one Chinese character gives 3.
  EXPECT_EQ(n, 3);
  EXPECT_FALSE(err);
  EXPECT_EQ(b.String(), "3-x|\xE4\xB8\xAD");
  EXPECT_EQ(b.Len(), 7u);
  // A wrong verb does not throw; its marker lands in the buffer.
  b.Appendf("%d", "no");
  EXPECT_EQ(b.Bytes(), "3-x|\xE4\xB8\xAD%!d(string=no)");
  static_assert(!std::is_copy_constructible_v<BytesBuilder>);
  static_assert(!std::is_copy_constructible_v<JSONBuilder>);
}

}  // namespace
