/*
 * Exercises the operations that walk, filter, sort, copy, merge and search value trees, and those
 * that fill a tree from C++ records, maps and lists. Small JSON texts are parsed into handles,
 * operated on and compared in compact form, so member order counts as well as content. Several
 * cases keep a second handle on a node to tell sharing from copying, since a change made through
 * one holder then shows in the other. The last part declares reflected records to show which
 * members end up in the tree and under which names.
 */
#include <gtest/gtest.h>

#include <any>
#include <vector>

#include "supervalue.h"
#include "sv_testutil.h"

using namespace wrapper;
using svtest::Compact;
using svtest::Parse;

namespace {

// Keys visited, joined by ",".
template <class Walk>
std::string Keys(Walk&& walk) {
  std::string out;
  // The comma depends on the text so far being non-empty, so a leading empty key leaves no trace:
  // "" followed by "a" gives "a".
  walk([&](std::string_view k) {
    if (!out.empty()) out += ',';
    out += k;
  });
  return out;
}

TEST(SuperValueIter, RangeCountsAndStops) {
  SuperValue obj = Parse(R"({"a":1,"b":2})");
  // The entry at which the callback stops is not counted here: "a" passes, "b" stops, and the
  // result is 1. RangeFields, tested below, does count it.
  EXPECT_EQ(obj.Range([](std::string_view k, const SuperValue&) { return k != "b"; }), 1);
  EXPECT_EQ(obj.Range([](std::string_view, const SuperValue&) { return true; }), 2);

  std::vector<std::string> keys;
  int64_t sum = 0;
  EXPECT_EQ(Parse("[1,2,3]").Range([&](std::string_view k, const SuperValue& v) {
    keys.emplace_back(k);
    sum += v.Int();
    return true;
  }),
            3);
  // Array elements are visited with an empty key.
  EXPECT_EQ(keys, (std::vector<std::string>{"", "", ""}));
  EXPECT_EQ(sum, 6);

  int calls = 0;
  EXPECT_EQ(Parse("5").Range([&](std::string_view, const SuperValue&) { return ++calls > 0; }), 0);
  EXPECT_EQ(SuperValue().Range([&](std::string_view, const SuperValue&) { return ++calls > 0; }), 0);
  EXPECT_EQ(calls, 0);

  // Entries appended by the callback are walked; removing one shifts the walk.
  SuperValue grow = Parse("[1]");
  // The length is looked at again on each step: visiting 1 appends 2, visiting 2 appends 3, and 3
  // appends nothing, which makes three visits.
  EXPECT_EQ(grow.Range([&](std::string_view, const SuperValue& v) {
    if (v.Int() < 3) grow.ArrayAppendValue(v.Int() + 1);
    return true;
  }),
            3);
  EXPECT_EQ(Compact(grow), "[1,2,3]");
  SuperValue shrink = Parse(R"({"a":1,"b":2,"c":3})");
  // Removing "a" at position 0 moves "b" into its place while the walk goes on to position 1, so
  // "b" is skipped and "c" comes next.
  EXPECT_EQ(Keys([&](auto add) {
              shrink.Range([&](std::string_view k, const SuperValue&) {
                add(k);
                if (k == "a") shrink.RemoveKey("a");
                return true;
              });
            }),
            "a,c");
}

TEST(SuperValueIter, FieldLists) {
  // A key matches when it forms the end of a listed name, so "id" is found in "fid", but "a" is
  // not found in "ab;b". The empty key matches any non-empty list in this table.
  struct Case {
    std::string_view names, key;
    bool has;
  };
  for (const Case& c : {Case{"fid", "id", true}, Case{"fid", "fid", true}, Case{"fid;", "id", true},
                        Case{"id", "fid", false}, Case{"a;b", "a", true}, Case{"ab;b", "a", false},
                        Case{"a;b;", "b", true}, Case{"a", "", true}, Case{"a;", "", true}, Case{"", "x", false}}) {
    EXPECT_EQ(FieldListHas(c.names, c.key), c.has) << c.names << " / " << c.key;
  }

  // The record holds both "fid" and "id" because the list "fid" selects both of them.
  SuperValue rec = Parse(R"({"fid":1,"id":2,"name":3})");
  auto visit = [&](std::string_view names) {
    return Keys([&](auto add) {
      rec.RangeFields(names, [&](std::string_view k, const SuperValue&) {
        add(k);
        return true;
      });
    });
  };
  EXPECT_EQ(visit("fid"), "fid,id");
  EXPECT_EQ(visit("id"), "id");
  EXPECT_EQ(visit(""), "");
  // The entry at which the callback stops counts.
  EXPECT_EQ(rec.RangeFields("fid;name", [](std::string_view, const SuperValue&) { return false; }), 1);
  // Both elements are visited although neither is named "x": the list does not filter out entries
  // with an empty key.
  EXPECT_EQ(Parse("[1,2]").RangeFields("x", [](std::string_view, const SuperValue&) { return true; }), 2);

  std::string texts;
  EXPECT_EQ(Parse(R"({"a":"x","b":2,"c":null})").RangeFieldsStrV("a;b;c", [&](std::string_view, std::string t) {
    texts += t + "|";
    return true;
  }),
            3);
  EXPECT_EQ(texts, "x|2|null|");
  EXPECT_EQ(SuperValue().RangeFieldsStrV("a", [](std::string_view, const std::string&) { return true; }), 0);
}

TEST(SuperValueIter, EmptyFieldTests) {
  // A field is empty when it is missing or holds empty text. A trailing ";" adds an empty name,
  // which counts as a missing field: "a;b;" has one empty field even with "a" and "b" filled. An
  // empty list makes both tests true.
  struct Case {
    std::string_view json, names;
    bool oneEmpty, allEmpty;
  };
  const Case cases[] = {
      {R"({"a":"x"})", "a;b", true, false},
      {R"({"a":"x","b":"y"})", "a;b", false, false},
      {R"({"a":"","b":"y"})", "a;b", true, false},
      {R"({"a":"x","b":"y"})", "a;b;", true, false},
      {R"({"a":"","c":"x"})", "a;b", true, true},
      {R"({})", "a;b", true, true},
      {R"({"a":"x"})", "", true, true},
  };
  for (const Case& c : cases) {
    SuperValue sv = Parse(c.json);
    EXPECT_EQ(sv.IfOneOfFieldsIsEmpty(c.names), c.oneEmpty) << c.json << " " << c.names;
    EXPECT_EQ(sv.IfAllFieldsIsEmpty(c.names), c.allEmpty) << c.json << " " << c.names;
  }
  EXPECT_TRUE(SuperValue().IfOneOfFieldsIsEmpty("a"));
  EXPECT_TRUE(SuperValue().IfAllFieldsIsEmpty("a"));
}

TEST(SuperValueIter, SortAndRange) {
  SuperValue sv = Parse(R"({"fz":1,"a":2,"fb":3,"fa":4})");
  std::vector<std::string> seen;
  // The filter drops "a", the order turns the rest into fa, fb, fz, and the visitor returns false
  // at the second key, so "fz" is never seen.
  sv.SortAndRange([](std::string_view k, const SuperValue&) { return k.starts_with("f"); },
                  [](std::string_view k1, const SuperValue&, std::string_view k2, const SuperValue&) { return k1 < k2; },
                  [&](std::string_view k, const SuperValue&) {
                    seen.emplace_back(k);
                    return seen.size() < 2;
                  });
  EXPECT_EQ(seen, (std::vector<std::string>{"fa", "fb"}));

  // Without filter and order: every entry in stored order; no visit is fine.
  seen.clear();
  sv.SortAndRange(nullptr, nullptr, [&](std::string_view k, const SuperValue&) {
    seen.emplace_back(k);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"fz", "a", "fb", "fa"}));
  sv.SortAndRange(nullptr, nullptr, nullptr);

  // Ordering by value.
  std::string order;
  Parse("[3,1,2]").SortAndRange(
      nullptr, [](std::string_view, const SuperValue& a, std::string_view, const SuperValue& b) { return a.Int() < b.Int(); },
      [&](std::string_view, const SuperValue& v) {
        order += v.String();
        return true;
      });
  EXPECT_EQ(order, "123");
}

TEST(SuperValueIter, CopiesDeepAndShared) {
  const std::string_view src = R"({"a":{"x":1}})";
  for (bool shared : {false, true}) {
    SuperValue from = Parse(src);
    SuperValue to = Parse(R"({"a":5,"b":2})");
    EXPECT_EQ(shared ? to.CopyFromRef(from) : to.CopyFrom(from), 1);
    EXPECT_EQ(Compact(to), R"({"a":{"x":1},"b":2})");
    // Changing the source after the copy tells the two modes apart: the new "y" shows up in the
    // target only when the node is shared.
    from.ValueByName("a")->SetKeyInt("y", 2);
    EXPECT_EQ(Compact(to), shared ? R"({"a":{"x":1,"y":2},"b":2})" : R"({"a":{"x":1},"b":2})") << shared;
  }
  // An array's elements all go under the empty key, the last one winning.
  SuperValue to = NewSVObject();
  EXPECT_EQ(to.CopyFrom(Parse("[1,2,3]")), 3);
  EXPECT_EQ(Compact(to), R"({"":3})");
  EXPECT_EQ(to.CopyFrom(Parse("7")), 0);

  SuperValue clone = Parse(R"({"a":[1,{"b":"t"}]})").Clone();
  SuperValue orig = Parse(R"({"a":[1,{"b":"t"}]})");
  // Here the source outlives its clone and is changed afterwards, while the clone above came from
  // a temporary and has to stand without it.
  SuperValue c2 = orig.Clone();
  orig.SetString("a.1.b", "changed");
  EXPECT_EQ(Compact(c2), R"({"a":[1,{"b":"t"}]})");
  EXPECT_EQ(Compact(clone), Compact(c2));
  EXPECT_TRUE(SuperValue().Clone().IsEmptyHandle());
}

TEST(SuperValueIter, CopyFromByFields) {
  SuperValue from = Parse(R"({"a":1,"y":{"k":2},"z":3})");
  SuperValue to = NewSVObject();
  // "x=a" stores a under x, " y " is trimmed, and "z=" with no source name takes z itself. The
  // empty item, "=a" and the unknown name are skipped, which leaves 3.
  EXPECT_EQ(to.CopyFromByFields(from, "x=a; y ;z=;;=a;missing"), 3);
  EXPECT_EQ(Compact(to), R"({"x":1,"y":{"k":2},"z":3})");
  EXPECT_EQ(to.ValueByName("y")->Val(), from.ValueByName("y")->Val()) << "shared, not copied";
  // The space after "=" stays part of the source name, so " a" is not found and nothing is copied.
  EXPECT_EQ(NewSVObject().CopyFromByFields(from, "x= a"), 0);
}

TEST(SuperValueIter, Merge) {
  SuperValue a = Parse(R"({"a":{"x":1},"b":1})");
  // Objects are combined member by member, whereas "b" goes from a number to an array and simply
  // takes the new value.
  a.Merge(Parse(R"({"a":{"y":2},"b":[3],"c":4})"));
  EXPECT_EQ(Compact(a), R"({"a":{"x":1,"y":2},"b":[3],"c":4})");

  SuperValue arr = Parse("[1,2]");
  // Arrays are joined without repeating equal elements: 2 is already there, so just 3 is added.
  arr.Merge(Parse("[2,3]"));
  EXPECT_EQ(Compact(arr), "[1,2,3]");

  // Kinds that differ, and empty handles, change nothing.
  SuperValue obj = Parse(R"({"k":1})");
  obj.Merge(Parse("[1]"));
  obj.Merge(SuperValue());
  EXPECT_EQ(Compact(obj), R"({"k":1})");

  std::vector<std::string> paths;
  SuperValue m = Parse(R"({"a":{"x":1,"y":1},"b":1})");
  // The callback is asked about members present on both sides, with paths joined by "/"; "a/x"
  // exists on one side and is not reported. Keeping "a/y" leaves 1, while combining the two plain
  // numbers under "b" gives the array [1,2].
  m.MergeWith(Parse(R"({"a":{"y":2},"b":2})"), [&](std::string_view path, const SuperValue& mine, const SuperValue& other) {
    paths.emplace_back(path);
    EXPECT_TRUE(mine.Val() && other.Val()) << path;
    return path == "a/y" ? MergeKeep : MergeCombine;
  });
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a/y", "b"}));
  EXPECT_EQ(Compact(m), R"({"a":{"x":1,"y":1},"b":[1,2]})");

  SuperValue r = Parse(R"({"a":1})");
  r.MergeWith(Parse(R"({"a":{"n":2}})"), [](std::string_view, const SuperValue&, const SuperValue&) { return MergeReplace; });
  EXPECT_EQ(Compact(r), R"({"a":{"n":2}})");

  // A replaced member's node is reset to null in place: its holders see null.
  SuperValue h = Parse(R"({"b":"old","o":{"x":1}})");
  SuperValue heldB = *h.ValueByName("b");
  SuperValue other = NewSVObject();
  other.SetKeyValue("shared", heldB);
  h.Merge(Parse(R"({"b":[3],"o":{"y":2}})"));
  EXPECT_EQ(Compact(h), R"({"b":[3],"o":{"x":1,"y":2}})");
  // The tree shows [3] under "b" while this handle reads null, so the member now has another node
  // and the old one lives on with its holders.
  EXPECT_EQ(heldB.Val()->Type(), jexsvalue::TypeNull);
  EXPECT_EQ(Compact(other), R"({"shared":null})");
}

TEST(SuperValueIter, FindByChildComparisonRule) {
  SuperValue list = Parse(R"([{"id":5},{"id":"7"},{"id":true,"t":"2021-06-01 08:00:00"},{"sub":{"n":2.5}}])");
  // Turns a found handle back into its position by comparing node addresses. -1 means nothing was
  // found, and -2 would mean that the result is not a node of the list, for instance a copy.
  auto at = [&](const std::optional<SuperValue>& found) -> int64_t {
    if (!found) return -1;
    for (int64_t i = 0; i < list.Length(); i++)
      if (list.ValueByIndex(i).Val() == found->Val()) return i;
    return -2;
  };
  EXPECT_EQ(at(list.FindByChild("id", 7)), 1);
  EXPECT_EQ(at(list.FindByChild("id", uint32_t{5})), 0);
  EXPECT_EQ(at(list.FindByChild("id", "7")), 1);
  EXPECT_EQ(at(list.FindByChild("id", std::string("true"))), 2);
  EXPECT_EQ(at(list.FindByChild("id", true)), 0) << "5 reads as true";
  EXPECT_EQ(at(list.FindByChild("sub.n", 2.5)), 3);
  EXPECT_EQ(at(list.FindByChild("sub.n", 2.5f)), 3);
  EXPECT_EQ(at(list.FindByChild("id", std::monostate{})), 3) << "no node equals no value";
  EXPECT_EQ(at(list.FindByChild("t", utils::Date(2021, 6, 1, 8, 0, 0, 0, utils::Location::UTC()))), 2);
  // 16:00 at UTC+8 is 08:00 UTC, yet it does not match, so comparing instants alone would break
  // this rule.
  EXPECT_EQ(at(list.FindByChild("t", utils::Date(2021, 6, 1, 16, 0, 0, 0, utils::Location::Local()))), -1)
      << "same instant, other zone";
  EXPECT_EQ(at(list.FindByChild("id", Parse("\"7\""))), 1);
  EXPECT_EQ(at(list.FindByChild("id", std::optional<SuperValue>())), -1);
  EXPECT_EQ(at(list.FindByChild("id", std::any(int64_t{5}))), 0);
  EXPECT_EQ(at(list.FindByChild("id", ValueVariant(std::string("7")))), 1);
  EXPECT_EQ(at(list.FindByChild("id", 9)), -1);
  // A kind that the search cannot compare finds nothing, even though an element with id 5 exists.
  EXPECT_EQ(at(list.FindByChild("id", std::vector<int>{5})), -1);
}

}  // namespace

namespace {

struct Inner {
  int64_t N = 0;
  TAVO_REFLECT(Inner, TAVO_FIELD(N));
};

// The members cover the cases that From tells apart: plain scalars, a nested record, a private
// record, a private scalar and a null pointer. The expected text below uses the member name "Name"
// and not the json tag, keeps "secret", and leaves out "hidden" and "next".
struct Person {
  std::string Name;
  int32_t Age = 0;
  float Score = 0;
  uint16_t Level = 0;
  bool Active = false;
  Inner Extra;
  Inner hidden;
  int64_t secret = 0;
  Person* next = nullptr;
  TAVO_REFLECT(Person, TAVO_FIELD(Name, R"(json:"name")"), TAVO_FIELD(Age), TAVO_FIELD(Score), TAVO_FIELD(Level),
               TAVO_FIELD(Active), TAVO_FIELD(Extra), TAVO_PRIVATE_FIELD(hidden), TAVO_PRIVATE_FIELD(secret),
               TAVO_FIELD(next));
};

TEST(SuperValueFrom, RecordsMapsListsAndScalars) {
  Person p;
  p.Name = "Li";
  p.Age = 30;
  p.Score = 0.5f;
  p.Level = 7;
  p.Extra.N = 2;
  p.hidden.N = 3;
  p.secret = 9;
  SuperValue sv = NewSVObject();
  sv.From(p);
  EXPECT_EQ(Compact(sv), R"({"Name":"Li","Age":30,"Score":0.5,"Level":7,"Active":false,"Extra":{"N":2},"secret":9})");
  EXPECT_EQ(sv.ValueByName("Score")->Val()->Type(), jexsvalue::TypeFloat);

  // Through a pointer, and onto an existing object: members set in place.
  SuperValue existing = Parse(R"({"Age":1,"keep":true})");
  existing.From(&p);
  // "Age" is overwritten where it stands, so it stays the first key, and "keep", which the record
  // does not have, survives.
  EXPECT_EQ(existing.IntByName("Age", 0), 30);
  EXPECT_EQ(existing.KeyNameByIndex(0), "Age");
  EXPECT_TRUE(existing.BoolByName("keep", false));
  existing.From(static_cast<Person*>(nullptr));

  // Values that are not maps, records, lists of variants or the named
  // scalars change nothing.
  SuperValue arr = Parse("[1,2,3]");
  for (const std::any& v : {std::any(5), std::any(2.5), std::any(true), std::any(int64_t{5}), std::any()}) arr.From(v);
  arr.From(std::vector<int>{7});
  arr.From(std::map<int, std::string>{{1, "x"}});
  EXPECT_EQ(Compact(arr), "[1,2,3]");

  // The list is written over the array by position: two elements replace the first two and the
  // third stays.
  arr.From(std::vector<std::any>{std::string("a"), 2.5});
  EXPECT_EQ(Compact(arr), R"(["a",2.5,3])");

  SuperValue num = NewSVObject();
  num.SetKeyString("u", "x");
  num.ValueByName("u")->From(uint64_t{42});
  EXPECT_EQ(Compact(num), R"({"u":"42"})") << "a text node takes the digits";
  SuperValue obj = NewSVObject();
  // Unlike the text node above, which keeps its kind, the object gives way to the plain number.
  obj.From(uint8_t{5});
  EXPECT_EQ(Compact(obj), "5");
  obj.From("text");
  EXPECT_EQ(Compact(obj), R"("text")");

  // A map of variants goes member by member through the generic setter; a
  // handle inside is stored by reference.
  SuperValue child = Parse(R"({"c":1})");
  SuperValue m = NewSVObject();
  m.From(std::map<std::string, std::any>{{"h", child}, {"n", 1}, {"v", ValueVariant(std::string("s"))}, {"z", std::any()}});
  // The empty std::any under "z" adds no member, not even a null one.
  EXPECT_EQ(Compact(m), R"({"h":{"c":1},"n":1,"v":"s"})");
  EXPECT_EQ(m.ValueByName("h")->Val(), child.Val());

  // Typed maps with text keys: the entry rules.
  SuperValue typed = NewSVObject();
  typed.From(std::map<std::string, double>{{"d", 1.5}});
  typed.From(std::map<std::string, std::vector<int>>{{"l", {1, 2}}});
  // The second map adds "l" beside "d", so From extends an object and does not clear it first.
  EXPECT_EQ(Compact(typed), R"({"d":1.5,"l":[1,2]})");
  EXPECT_EQ(typed.ValueByName("d")->Val()->Type(), jexsvalue::TypeDouble);
}

TEST(SuperValueFrom, KeyValueFallsBackToTheGenericSetter) {
  Inner in;
  in.N = 4;
  SuperValue sv = NewSVObject();
  // The setter returns a handle that can be chained, and each value here is a record, list or map
  // that needs more than a scalar store.
  sv.SetKeyValue("rec", in)
      .SetKeyValue("list", std::vector<int64_t>{1, 2})
      .SetKeyValue("map", std::any(std::map<std::string, std::any>{{"k", std::string("v")}}))
      .SetKeyValue("strs", std::vector<std::string>{"a"});
  EXPECT_EQ(Compact(sv), R"({"rec":{"N":4},"list":[1,2],"map":{"k":"v"},"strs":["a"]})");
}

}  // namespace
