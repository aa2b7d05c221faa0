// Memory through the handle: compositions that hang nodes of a tree below
// itself or into other trees leave nothing behind once every handle is
// gone, and reparsing one handle stays within one document's memory. The
// ASan build runs these with LeakSanitizer, which sees standalone nodes and
// slabs that outlive their handles.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "sv_testutil.h"
#include "valuecache.h"

using wrapper::NewSVObject;
using wrapper::SuperValue;

namespace {

size_t SlabsInUse() { return jexsvalue::LiveCacheCount() - jexsvalue::IdleCacheCount(); }

const char* kDoc = R"({"x":{"p":[1,2,{"q":"a text long enough to leave the node"}]},"y":"why","n":5})";

TEST(SuperValueMemory, CompositionsWithinATreeAreFreed) {
  const std::function<void()> patterns[] = {
      // A deep copy of another tree under a new path of a pooled root.
      [] {
        SuperValue other = svtest::Parse(kDoc);
        NewSVObject().SetKeyRecord("data.copy", other);
        SuperValue t = NewSVObject();
        t.SetKeyRecord("data.copy", other);
        EXPECT_EQ(t.StringByPath("data.copy.y", ""), "why");
      },
      // A node of the tree hung below a node made on a path of the same tree.
      [] {
        SuperValue t = svtest::Parse(kDoc);
        t.ForceByPath("a.b").SetKeyValue("k", *t.ValueByName("x"));
        EXPECT_EQ(t.IntByPath("a.b.k.p.1", 0), 2);
      },
      // An appended object holding nodes of its own tree.
      [] {
        SuperValue t = svtest::Parse(R"([{"v":1},"s"])");
        SuperValue o = t.AppendObject();
        o.SetKeyValue("first", t.ValueByIndex(0));
        o.SetKeyValue("second", t.ValueByIndex(1));
        EXPECT_EQ(svtest::Compact(t), R"([{"v":1},"s",{"first":{"v":1},"second":"s"}])");
      },
      // Two trees holding nodes of each other.
      [] {
        SuperValue a = svtest::Parse(kDoc), b = svtest::Parse(kDoc);
        a.SetKeyValue("fromB", *b.ValueByName("x"));
        b.SetKeyValue("fromA", *a.ValueByName("x"));
        a.ForceByPath("m.n").SetKeyValue("deep", *b.ValueByPath("x.p"));
      },
  };
  const size_t before = SlabsInUse();
  for (size_t i = 0; i < std::size(patterns); i++) {
    SCOPED_TRACE(i);
    patterns[i]();
    EXPECT_EQ(SlabsInUse(), before);
  }
}

// True when target is v or lies below it.
bool Below(jexsvalue::JexValue* v, jexsvalue::JexValue* target) {
  if (!v) return false;
  if (v == target) return true;
  for (int64_t i = 0; i < v->Count(); i++)
    if (Below(v->ValueByIndex(i), target)) return true;
  return false;
}

// A seeded random mix of handle writes over three trees, then everything
// dropped: no slab stays in use (and LeakSanitizer finds nothing).
TEST(SuperValueMemory, RandomWritesLeaveNothingBehind) {
  const size_t before = SlabsInUse();
  for (uint32_t seed = 1; seed <= 20; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    std::vector<SuperValue> roots = {svtest::Parse(kDoc), NewSVObject(), svtest::Parse(R"([1,{"z":[]}])")};
    std::vector<SuperValue> handles = roots;
    const char* keys[] = {"a", "b", "x", "0", "1"};
    const char* paths[] = {"a.b", "x.p", "c", "0.z", "a.x.y"};
    for (int step = 0; step < 300; step++) {
      SuperValue h = handles[pick(handles.size())];
      const SuperValue other = handles[pick(handles.size())];
      const char* key = keys[pick(std::size(keys))];
      const char* path = paths[pick(std::size(paths))];
      switch (pick(9)) {
        case 0:
          // Trees must end: a node is never hung below itself.
          if (Below(other.Val(), h.Val()))
            EXPECT_THROW(h.SetKeyValue(key, other), utils::Panic);
          else
            h.SetKeyValue(key, other);
          break;
        case 1: h.SetKeyRecord(path, other); break;
        case 2: handles.push_back(h.AppendObject()); break;
        case 3: handles.push_back(h.ForceByPath(path)); break;
        case 4: h.RemoveKey(key); break;
        case 5: h.SetKeyString(key, "a text long enough to leave the node"); break;
        case 6: h.RemoveIndex(0); break;
        case 7:
          if (auto v = h.ValueByName(key)) handles.push_back(*v);
          break;
        case 8: EXPECT_FALSE(h.JsonParserFromByte(kDoc)); break;
      }
      if (handles.size() > 40) handles.erase(handles.begin() + static_cast<ptrdiff_t>(pick(handles.size())));
    }
    for (const SuperValue& r : roots) r.AsJSONString(false);  // every tree still ends and reads
    roots.clear();
    handles.clear();
    EXPECT_EQ(SlabsInUse(), before);
  }
}

// Hanging a node below itself is refused before anything changes: such a
// cycle could never be freed and no writer could end.
TEST(SuperValueMemory, HangingANodeBelowItselfIsRefused) {
  const size_t before = SlabsInUse();
  {
    SuperValue t = svtest::Parse(kDoc);
    SuperValue x = *t.ValueByName("x");
    SuperValue deep = *t.ValueByPath("x.p.2");
    EXPECT_THROW(t.SetKeyValue("self", t), utils::Panic);
    EXPECT_THROW(deep.SetKeyValue("up", t), utils::Panic);
    EXPECT_THROW(deep.SetKeyValue("up", x), utils::Panic);
    EXPECT_THROW(x.ValueByName("p")->SetIndexValue(0, x), utils::Panic);
    EXPECT_EQ(svtest::Compact(t), R"({"x":{"p":[1,2,{"q":"a text long enough to leave the node"}]},"y":"why","n":5})");
    // Below a sibling or a descendant is fine.
    t.SetKeyValue("copyOfP", *t.ValueByPath("x.p"));
    x.SetKeyValue("q", deep);
    EXPECT_EQ(t.StringByPath("x.q.q", ""), "a text long enough to leave the node");
  }
  EXPECT_EQ(SlabsInUse(), before);
}

// Parsing again and again into one handle reuses what the last document
// held. (The first parse into the empty object reads straight into its
// slab; later ones read beside it until they succeed.)
TEST(SuperValueMemory, ReparsingOneHandleStaysBounded) {
  SuperValue t = NewSVObject();
  jexsvalue::ValueCache* slab = t.Val()->ValueCache();
  ASSERT_FALSE(t.JsonParserFromByte(kDoc));
  ASSERT_FALSE(t.JsonParserFromByte(kDoc));
  const jexsvalue::CacheStats first = slab->Stats();
  for (int i = 0; i < 3000; i++) ASSERT_FALSE(t.JsonParserFromByte(kDoc));
  const jexsvalue::CacheStats last = slab->Stats();
  EXPECT_EQ(last.nodes, first.nodes);
  EXPECT_EQ(last.capacity, first.capacity);
  EXPECT_EQ(last.textBytes, first.textBytes);
  EXPECT_EQ(t.StringByPath("x.p.2.q", ""), "a text long enough to leave the node");
}

}  // namespace
