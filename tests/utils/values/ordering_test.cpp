/*
 * Checks comparison, sorted insertion and search, also for values held in std::any. CompareLess
 * goes by the text of the values unless one of them brings its own order through ICompareLess;
 * Rank is the sample for that and for ISearchVal. SliceIndex instead wants the same type and equal
 * content.
 */
#include "ordering.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Orders by a number, whatever the texts say.
class Rank : public utils::ICompareLess, public utils::ISearchVal {
 public:
  explicit Rank(int v) : v_(v) {}
  bool CompareLess(const std::any& other) const override {
    // Ints first: g++ -O3 inlines this call and, for an Any holding an int,
    // cannot rule out the Rank branch (any_cast also compares type names),
    // so it warns of a read past the int's storage (-Warray-bounds).
    if (auto o = std::any_cast<int>(&other)) return v_ < *o;
    if (auto o = std::any_cast<Rank>(&other)) return v_ < o->v_;
    // Other types count as not less.
    return false;
  }
  bool SearchVal(const std::any& s) const override {
    auto i = std::any_cast<int>(&s);
    return i && *i == v_;
  }

 private:
  int v_;
};

// By text, 10 comes before 3 and -1 before -2. If just the right side has its own order, that side
// is asked and the answer negated: for 3 and Rank(3) it is !(3 < 3), hence true.
TEST(CompareLess, TextOrderAndOwnOrder) {
  EXPECT_FALSE(utils::CompareLess(3, 10));
  EXPECT_TRUE(utils::CompareLess(10, 3));
  EXPECT_TRUE(utils::CompareLess(-1, -2));
  EXPECT_TRUE(utils::CompareLess("a", "b"));
  EXPECT_FALSE(utils::CompareLess(std::string("x"), std::string("x")));
  EXPECT_FALSE(utils::CompareLess(std::any(5), std::any(5)));
  EXPECT_FALSE(utils::CompareLess(std::any(std::string("é")), std::any(std::string("z"))));  // bytes unsigned

  EXPECT_TRUE(utils::CompareLess(Rank(3), Rank(10)));
  EXPECT_TRUE(utils::CompareLess(Rank(3), 10));
  EXPECT_FALSE(utils::CompareLess(10, Rank(3)));  // !(3 < 10)
  EXPECT_TRUE(utils::CompareLess(3, Rank(3)));    // equal: the plain value comes first
  auto sp = std::make_shared<Rank>(1);
  EXPECT_TRUE(utils::CompareLess(std::any(std::shared_ptr<utils::ICompareLess>(sp)), 2));

  EXPECT_TRUE(utils::TrySearchVal(Rank(4), 4));
  EXPECT_FALSE(utils::TrySearchVal(Rank(4), 5));
  // A value without ISearchVal passes the search instead of failing it.
  EXPECT_TRUE(utils::TrySearchVal(std::string("plain"), 5));
}

struct Tagged {
  int v;
  char tag;
};

TEST(AppendSliceSorted, InsertsBehindEqualValues) {
  std::vector<Tagged> base{{1, 'a'}, {2, 'b'}, {2, 'c'}, {5, 'd'}};
  // Tells whether the element belongs after the new value. The value goes in front of the first
  // such element: 2 into 1, 2, 2, 5 lands at index 3. With <= it would land ahead of its equals.
  auto after = [](const Tagged& e, const Tagged& v) { return v.v < e.v; };
  auto l = utils::AppendSliceSorted(base, Tagged{2, 'n'}, after);
  EXPECT_EQ(l[3].tag, 'n');
  l = utils::AppendSliceSorted(base, Tagged{0, 'n'}, after);
  EXPECT_EQ(l[0].tag, 'n');
  l = utils::AppendSliceSorted(base, Tagged{9, 'n'}, after);
  EXPECT_EQ(l.back().tag, 'n');
  // The four elements of base plus one: the earlier calls must have left base unchanged.
  EXPECT_EQ(l.size(), 5u);
  auto e = utils::AppendSliceSorted(std::vector<float>{}, 1.5f, [](float x, float v) { return v < x; });
  EXPECT_EQ(e, std::vector<float>{1.5f});
}

struct Pair {
  std::string k;
  int v = 0;
  // Pair declares no operator== itself; the listed fields give SliceIndex something to compare.
  TAVO_REFLECT(Pair, TAVO_FIELD(k), TAVO_FIELD(v));
};

TEST(SliceIndex, DeepEquality) {
  EXPECT_EQ(utils::SliceIndex(std::vector<std::string>{"b", "a", "a"}, "a"), 1);
  EXPECT_EQ(utils::SliceIndex(std::vector<std::string>{}, "a"), -1);
  // Three entries read as 1 but differ in type, so int64_t 1 must pass over the int and land on
  // index 2, and the double 1.0 finds nothing.
  std::vector<std::any> mixed{std::string("1"), 1, int64_t{1}, std::string("x")};
  EXPECT_EQ(utils::SliceIndex(mixed, int64_t{1}), 2);
  EXPECT_EQ(utils::SliceIndex(mixed, std::any(1)), 1);
  EXPECT_EQ(utils::SliceIndex(mixed, "x"), 3);
  EXPECT_EQ(utils::SliceIndex(mixed, 1.0), -1);
  std::vector<Pair> recs{{"a", 1}, {"b", 2}};
  EXPECT_EQ(utils::SliceIndex(recs, Pair{"b", 2}), 1);
  EXPECT_EQ(utils::SliceIndex(recs, Pair{"b", 3}), -1);
  std::vector<std::vector<int>> nested{{1}, {1, 2}};
  EXPECT_EQ(utils::SliceIndex(nested, std::vector<int>{1, 2}), 1);
  EXPECT_EQ(utils::SliceIndex(std::string("abc"), 'c'), 2);
}

}  // namespace
