/*
 * Checks that a Key is identified by its kind as well as its value, so that the text "1", int 1
 * and unsigned 1 are three entries in a hash map. Equality, hash and order all have to respect
 * this.
 */
#include "key.h"

#include <gtest/gtest.h>

#include <unordered_map>

using utils::Key;

namespace {

// int and int64_t share a kind, while unsigned, float and bool stand apart from them. Object keys
// compare by address: the two ints hold the same value and still differ.
TEST(Key, EqualityIsKindAndValue) {
  int a = 0, b = 0;
  struct Case {
    Key x, y;
    bool eq;
  } cases[] = {
      {Key("1"), Key(1), false},
      {Key(1), Key(int64_t{1}), true},
      {Key(1), Key(1u), false},
      {Key(1), Key(1.0), false},
      {Key(true), Key(1), false},
      {Key("abc"), Key(std::string("abc")), true},
      {Key(), Key(), true},
      {Key(), Key(""), false},
      {Key::Object(&a), Key::Object(&a), true},
      {Key::Object(&a), Key::Object(&b), false},
      {Key(2.5), Key(2.5), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.x == c.y, c.eq) << c.x.String() << " vs " << c.y.String();
    if (c.eq) {
      // unordered_map finds an entry only if equal keys have equal hashes. Unequal keys may
      // collide, so nothing is asked of them.
      EXPECT_EQ(c.x.Hash(), c.y.Hash());
    }
  }
}

TEST(Key, HashMapKeepsKindsApart) {
  std::unordered_map<Key, int> m;
  m[Key(1)] = 1;
  m[Key("1")] = 2;
  m[Key(1u)] = 3;
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m[Key(1)], 1);
  EXPECT_EQ(m[Key("1")], 2);
}

TEST(Key, TextsAndTypeNames) {
  EXPECT_EQ(Key(12).String(), "12");
  EXPECT_EQ(Key("x").String(), "x");
  EXPECT_EQ(Key(1.5).String(), "1.5");
  EXPECT_EQ(Key().String(), "<nil>");
  EXPECT_EQ(Key(12).TypeName(), "int");
  EXPECT_EQ(Key("x").TypeName(), "string");
  int o = 0;
  EXPECT_EQ(Key::Object(&o, "*Rec").TypeName(), "*Rec");
  EXPECT_EQ(Key::Object(&o).String().substr(0, 2), "0x");
}

TEST(Key, OrderIsTotal) {
  EXPECT_TRUE(Key(1) < Key(2));
  EXPECT_FALSE(Key(2) < Key(1));
  EXPECT_TRUE(Key(5) < Key("a"));  // kinds first
  EXPECT_TRUE(Key("a") < Key("b"));
}

}  // namespace
