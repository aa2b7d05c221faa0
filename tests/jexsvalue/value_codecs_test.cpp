#include <gtest/gtest.h>

#include "jsonwriter.h"
#include "tree_builders.h"
#include "valuecache.h"

using namespace jexsvalue;
using namespace jexsvalue::testing;

namespace {

std::string J(JexValue* v) { return Value2Json(v, EscapeControl, false); }

TEST(ValueCodecs, LoadFromJson) {
  JexRef v = NewObject(true);
  v->SetKeyInt("old", 1);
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
    ASSERT_FALSE(v->LoadFromYaml("\r\n \t- a\n- b: 1\n"));
    EXPECT_EQ(J(v.get()), R"(["a",{"b":1}])");
    ASSERT_FALSE(v->LoadFromYaml("\n\nk: v\n"));
    EXPECT_EQ(J(v.get()), R"({"k":"v"})");
    EXPECT_EQ(v->ValueByName("k")->Slab(), v->ValueCache());
    // blank input: emptied, of its type
    ASSERT_FALSE(v->LoadFromYaml(" \n\t\r\n "));
    EXPECT_EQ(v->Type(), TypeObject);
    EXPECT_EQ(v->Count(), 0);
    EXPECT_EQ(v->LoadFromYaml("a: 1\nbc\n").Text(), "无效的Yaml格式：bc");
    EXPECT_EQ(J(v.get()), R"({"a":1})");
  }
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
  std::string buf = "x";
  src->ToMsgPack(buf);
  ASSERT_GT(buf.size(), 1u);
  for (bool share : {false, true}) {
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
  EXPECT_EQ(arr.size(), 4u + 1 + 2 + 8 + 1);
  std::string one;
  src->ValueByName("i")->ToBson(one);
  EXPECT_EQ(one.size(), 8u);
  JexRef bad = NewObject();
  EXPECT_TRUE(bad->LoadFromBson("\x05", false));
}

}  // namespace
