#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "json_reader.h"
#include "jsonwriter.h"
#include "tree_builders.h"
#include "valuecache.h"

using namespace jexsvalue;
using namespace jexsvalue::testing;

namespace {

std::string J(JexValue* v) { return Value2Json(v, EscapeControl, false); }

JexRef P(std::string_view json, bool useCache = false) {
  auto [v, err] = NewValueFromJson(json, useCache, false);
  EXPECT_FALSE(err) << err.Text() << " in " << json;
  return v;
}

TEST(ValueMerge, WithoutCallback) {
  struct Case {
    const char* dst;
    const char* src;
    const char* want;
  } cases[] = {
      {R"({"a":2,"b":3})", R"({"a":1})", R"({"a":[2,1],"b":3})"},
      // the merge goes on after a nested object
      {R"({"x":{"q":2},"y":6})", R"({"x":{"p":1},"y":5})", R"({"x":{"q":2,"p":1},"y":[6,5]})"},
      {"[1]", "[1,2,2,3]", "[1,2,2,3]"},
      {"[1]", "[1]", "[1]"},
      {R"([{"a":1}])", R"([{"a":1},{"a":2}])", R"([{"a":1},{"a":2}])"},
      {"[1]", R"({"a":1})", "[1]"},
      {R"("x")", R"("y")", R"("x")"},
      // two shared literals become a new array
      {R"({"t":true})", R"({"t":false,"n":null})", R"({"t":[true,false],"n":null})"},
      // an object into an array member reaches it key by key
      {R"({"l":[1,2]})", R"({"l":{"1":9}})", R"({"l":[1,9]})"},
      {R"({"l":[1,2]})", R"({"l":{"k":9}})", R"({"l":{"k":9}})"},
      // a source key in escaped form finds its plain twin and is added plain
      {R"({"aA":1})", R"({"a\u0041":2,"q\"":3})", R"({"aA":[1,2],"q\"":3})"},
  };
  for (const auto& c : cases) {
    JexRef d = P(c.dst), s = P(c.src);
    d->MergeWith(s.get(), nullptr);
    EXPECT_EQ(J(d.get()), c.want) << c.dst << " <- " << c.src;
  }
  EXPECT_EQ(valueTrue->Type(), TypeTrue);

  // copies: changing the source afterwards leaves the merged tree alone
  JexRef d = P(R"({"a":1})"), s = P(R"({"b":{"c":1}})");
  d->MergeWith(s.get(), nullptr);
  s->ValueByPath("b", "c")->SetInt(5);
  EXPECT_EQ(J(d.get()), R"({"a":1,"b":{"c":1}})");
}

TEST(ValueMerge, CallbackDecides) {
  JexRef d = P(R"({"x":{"p":2},"y":6})"), s = P(R"({"x":{"p":1},"y":5})");
  std::vector<std::string> paths;
  d->MergeWith(s.get(), [&](std::string_view path, JexValue*, JexValue*) {
    paths.emplace_back(path);
    return MergeCombine;
  });
  EXPECT_EQ(paths, (std::vector<std::string>{"x", "x/p", "y"}));
  EXPECT_EQ(J(d.get()), R"({"x":{"p":[2,1]},"y":[6,5]})");

  JexRef k = P(R"({"a":2,"o":{"z":1}})"), ks = P(R"({"a":1,"o":{"w":2},"b":3})");
  k->MergeWith(ks.get(), [](std::string_view, JexValue*, JexValue*) { return MergeKeep; });
  EXPECT_EQ(J(k.get()), R"({"a":2,"o":{"z":1},"b":3})");

  JexRef r = P(R"({"a":{"z":1},"b":1})"), rs = P(R"({"a":[5],"b":2})");
  r->MergeWith(rs.get(), [](std::string_view path, JexValue* old, JexValue* nv) {
    EXPECT_TRUE(path == "a" || path == "b");
    EXPECT_NE(old, nv);
    return path == "a" ? MergeReplace : static_cast<MergeOp>(9);  // unknown: keep
  });
  EXPECT_EQ(J(r.get()), R"({"a":[5],"b":1})");
}

// MergeReplace empties the member's node in place (every holder sees null),
// then puts a copy of the new value in the member.
TEST(ValueMerge, ReplaceResetsTheOldNodeInPlace) {
  const MergeFunc replace = [](std::string_view, JexValue*, JexValue*) { return MergeReplace; };
  for (bool pooled : {false, true}) {
    JexRef d = P(R"({"a":{"z":1},"b":"old","c":true})", pooled), s = P(R"({"a":[5],"b":2,"c":false})");
    JexRef heldA(d->ValueByName("a"));
    JexRef elsewhere = NewObject();
    elsewhere->SetKeyValue("b", d->ValueByName("b"));
    d->MergeWith(s.get(), replace);
    EXPECT_EQ(J(d.get()), R"({"a":[5],"b":2,"c":false})");
    EXPECT_EQ(heldA->Type(), TypeNull);
    EXPECT_EQ(J(elsewhere.get()), R"({"b":null})");
    EXPECT_EQ(valueTrue->Type(), TypeTrue);  // a shared literal is only let go
    EXPECT_NE(d->ValueByName("a"), s->ValueByName("a"));
  }

  // The new value may lie in the node that is emptied: it is copied first.
  JexRef self = P(R"({"a":{"b":{"c":1}},"n":2})");
  self->MergeWith(self.get(), replace);
  EXPECT_EQ(J(self.get()), R"({"a":{"b":{"c":1}},"n":2})");
  JexRef nested = P(R"({"a":{"a":{"x":1},"k":3}})");
  nested->MergeWith(nested->ValueByName("a"), replace);
  EXPECT_EQ(J(nested.get()), R"({"a":{"x":1},"k":3})");
}

TEST(ValueEqual, Table) {
  auto raw = [](const char* s) { return Text(s, TypeRawString); };
  struct Case {
    JexRef a, b;
    bool want;
  };
  Case cases[] = {
      {P("[1,2]"), P("[1,2,3]"), false},
      {P("[1,[2,{}]]"), P("[1,[2,{}]]"), true},
      {P(R"({"a":1,"b":2})"), P(R"({"b":2,"a":1})"), false},
      {P(R"({"a\u0041":1})"), P(R"({"aA":1})"), true},
      {P(R"({"a":1})"), P(R"({"b":1})"), false},
      {Num(1), Dbl(1.0), true},
      {Num(1), Flt(1.0f), true},
      {Num(1), Dbl(1.0, TypeDateTime), false},
      {Dbl(1.0), Dbl(1.0, TypeDateTime), false},
      {Text("ABC"), raw("abc"), true},
      {Text("\xC3\x84"), raw("\\u00e4"), true},  // the raw text is unescaped first
      {Text("ABC"), Text("abc"), false},
      {raw("\\u0041"), raw("A"), false},  // same type: bytes as stored
      {Dbl(0.0), Dbl(-0.0), false},
      {Dbl(std::nan("")), Dbl(std::nan("")), true},
      {Dbl(std::nan("")), Num(0), false},
      {Flt(0.5f), Flt(0.5f), true},
      {NewValue(TypeNull), JexRef(valueNull), true},
      {JexRef(valueTrue), JexRef(valueFalse), false},
      {Text("1"), Num(1), false},
      {{}, {}, true},
      {Num(1), {}, false},
  };
  for (auto& c : cases) {
    // Comparing resolves raw strings in place: the other order gets copies.
    JexRef a2 = c.a ? c.a->Clone(false) : JexRef(), b2 = c.b ? c.b->Clone(false) : JexRef();
    std::string what = (c.a ? J(a2.get()) : "none") + " / " + (c.b ? J(b2.get()) : "none");
    EXPECT_EQ(Equal(c.a.get(), c.b.get()), c.want) << what;
    EXPECT_EQ(Equal(b2.get(), a2.get()), c.want) << what;
  }
}

TEST(ValueCopy, CloneKeepsKindsAndSharedLiterals) {
  JexRef bin = NewValue(TypeBinary);
  bin->bin().Set("\x01\x02\x03");
  bin->ExtType = 7;
  JexRef bc = bin->Clone(false);
  EXPECT_EQ(bc->Type(), TypeBinary);
  EXPECT_EQ(bc->ExtType, 7);
  EXPECT_EQ(bc->bin().view(), "\x01\x02\x03");

  JexRef n = valueNull->Clone(false);
  EXPECT_NE(n.get(), valueNull);
  EXPECT_EQ(n->Type(), TypeNull);
  EXPECT_EQ(valueTrue->Clone(true).get(), valueTrue);

  const std::string longText(40, 'x');
  JexRef src = P(R"({"a\u0041":[1,2.5,"s\n",null,true,{"b":")" + longText + R"("}],"d":"/Date(0)/"})");
  for (bool useCache : {false, true}) {
    JexRef c = src->Clone(useCache);
    EXPECT_TRUE(Equal(c.get(), src.get()));
    EXPECT_EQ(c->ValueCache() != nullptr, useCache);
    JexValue* arr = c->ValueByName("aA");
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(arr->ValueByIndex(2)->Type(), TypeRawString);  // a raw string stays raw
    EXPECT_EQ(arr->ValueByIndex(4), valueTrue);
    EXPECT_EQ(arr->ValueByIndex(5)->StringByName("b", ""), longText);
    arr->SetIndexInt(0, 9);
    EXPECT_EQ(src->ValueByName("aA")->IntByIndex(0, 0), 1);
  }
}

TEST(ValueCopy, CopyFrom) {
  JexRef src = P(R"({"k\"":{"x":[1,"t"]},"n":3})");
  JexRef dst = P(R"([7,8])", true);
  dst->CopyFrom(src.get(), nullptr);
  EXPECT_EQ(dst->Type(), TypeObject);
  EXPECT_EQ(J(dst.get()), R"({"k\"":{"x":[1,"t"]},"n":3})");
  EXPECT_NE(dst->ValueByName("n"), src->ValueByName("n"));

  // onto itself, and from a node that hangs below the receiver
  dst->CopyFrom(dst.get(), nullptr);
  EXPECT_EQ(J(dst.get()), R"({"k\"":{"x":[1,"t"]},"n":3})");
  JexRef tree = P(R"({"a":{"b":[1,{"c":2}]}})");
  tree->CopyFrom(tree->ValueByName("a"), nullptr);
  EXPECT_EQ(J(tree.get()), R"({"b":[1,{"c":2}]})");

  JexRef s = Text("abc");
  JexRef t = Num(4);
  t->CopyFrom(s.get(), nullptr);
  EXPECT_EQ(t->Type(), TypeString);
  EXPECT_EQ(t->String(), "abc");

  valueNull->CopyFrom(src.get(), nullptr);
  EXPECT_EQ(valueNull->Type(), TypeNull);
  EXPECT_EQ(valueNull->Count(), 0);
}

TEST(ValueCopy, AddFromKeepsKeysInOneForm) {
  // receiver keys unescaped, source keys still escaped: the added keys are
  // unescaped so the writers treat every key alike
  JexRef dst = P(R"({"a":1})");
  dst->ValueByName("zz");  // a miss unescapes the receiver's keys
  JexRef src = P(R"({"q\"":2,"a":3})");
  dst->AddFrom(src.get(), nullptr);
  EXPECT_EQ(J(dst.get()), R"({"a":1,"q\"":2,"a":3})");
  EXPECT_EQ(dst->IntByName("q\"", 0), 2);

  // both still escaped: copied as stored
  JexRef d2 = P(R"({"x\u0041":1})"), s2 = P(R"({"y\u0042":2})");
  d2->AddFrom(s2.get(), nullptr);
  EXPECT_EQ(d2->IntByName("yB", 0), 2);
  EXPECT_EQ(d2->IntByName("xA", 0), 1);

  // receiver escaped, source unescaped: the receiver's keys go plain first
  JexRef d3 = P(R"({"x\u0041":1})"), s3 = P(R"({"\u0022":2})");
  s3->ValueByName("none");
  d3->AddFrom(s3.get(), nullptr);
  EXPECT_EQ(J(d3.get()), R"({"xA":1,"\"":2})");

  JexRef arr = P("[1]");
  arr->AddFrom(arr.get(), nullptr);
  arr->AddFrom(P("[2,[3]]").get(), nullptr);
  EXPECT_EQ(J(arr.get()), "[1,1,2,[3]]");
  arr->AddFrom(src.get(), nullptr);  // another kind: nothing
  EXPECT_EQ(J(arr.get()), "[1,1,2,[3]]");
}

TEST(ValueCopy, DeepTreesPanic) {
  JexRef root = NewObject();
  JexValue* cur = root.get();
  for (int i = 0; i < kMaxNestingDepth + 5; i++) cur = cur->SetKey("a", TypeObject);
  EXPECT_THROW(root->Clone(false), utils::Panic);
  JexRef other = NewObject();
  other->SetKey("a", TypeObject);
  EXPECT_THROW(Equal(root.get(), root->ValueByName("a")), utils::Panic);
  EXPECT_THROW(other->MergeWith(root.get(), nullptr), utils::Panic);
}

}  // namespace
