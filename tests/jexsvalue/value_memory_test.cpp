// Memory of value trees: what a slab holds after reloads and rewrites, what
// the pool keeps, and that nodes held elsewhere outlive what is let go.
// The ASan build runs these with LeakSanitizer.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "json_reader.h"
#include "jsonwriter.h"
#include "valuecache.h"

using namespace jexsvalue;

namespace {

// A document of about 2 kB with long texts, nested objects and arrays.
std::string Doc(int seed) {
  std::string s = R"({"sn":"VR2G)" + std::to_string(seed) + R"(","rows":[)";
  for (int i = 0; i < 12; i++) {
    if (i) s += ',';
    s += R"({"id":)" + std::to_string(seed * 100 + i) +
         R"(,"name":"a station name long enough for the heap or the arena","ok":true,"v":[1.5,2,null]})";
  }
  s += R"(],"remark":"\u5929\u7ebf remark with an escape that stays raw until read"})";
  return s;
}

size_t SlabsInUse() { return LiveCacheCount() - IdleCacheCount(); }

// Reloading one pooled root keeps its slab to what one document needs, for
// every reader, whether texts are shared with the input or copied.
TEST(ValueMemory, ReloadIntoOneRootStaysBounded) {
  std::string mp, bs;
  {
    auto [src, err] = NewValueFromJson(Doc(1), false, false);
    ASSERT_FALSE(err);
    src->ToMsgPack(mp);
    src->ToBson(bs);
  }
  struct Case {
    const char* name;
    std::function<utils::Error(JexValue*, int)> load;
  } cases[] = {
      {"json shared", [](JexValue* r, int i) { return r->LoadFromJson(Doc(i), true); }},
      {"json copied", [](JexValue* r, int i) { return r->LoadFromJson(Doc(i), false); }},
      {"parse into", [](JexValue* r, int i) { return parseJson2Value(r, Doc(i), true); }},
      {"msgpack", [&](JexValue* r, int) { return r->LoadFromMsgPack(mp, true); }},
      {"bson", [&](JexValue* r, int) { return r->LoadFromBson(bs, true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JexRef root = NewObject(true);
    ValueCache* slab = root->ValueCache();
    ASSERT_FALSE(c.load(root.get(), 0));
    const CacheStats first = slab->Stats();
    for (int i = 1; i <= 2000; i++) ASSERT_FALSE(c.load(root.get(), i % 10));
    const CacheStats last = slab->Stats();
    EXPECT_EQ(last.nodes, first.nodes);
    EXPECT_EQ(last.capacity, first.capacity);
    EXPECT_LE(last.textBytes, first.textBytes);
    EXPECT_EQ(root->StringByPath("", "rows", "1", "name"), "a station name long enough for the heap or the arena");
  }
}

// A handle on old content keeps it valid through reloads; the slab is not
// rewound under it, yet it does not grow with every reload either.
TEST(ValueMemory, ReloadWhileOldNodesAreHeld) {
  JexRef root = NewObject(true);
  ValueCache* slab = root->ValueCache();
  ASSERT_FALSE(root->LoadFromJson(Doc(1), true));
  JexRef row(root->ValueByPath("rows", "3"));
  JexRef remark(root->ValueByName("remark"));
  ASSERT_FALSE(root->LoadFromJson(Doc(2), true));
  const CacheStats second = slab->Stats();
  for (int i = 0; i < 1000; i++) ASSERT_FALSE(root->LoadFromJson(Doc(i % 10), true));
  const CacheStats later = slab->Stats();
  EXPECT_LE(later.capacity, second.capacity);
  EXPECT_LE(later.textBytes, second.textBytes);
  EXPECT_EQ(row->IntByName("id", 0), 103);
  EXPECT_EQ(row->StringByName("name", ""), "a station name long enough for the heap or the arena");
  EXPECT_EQ(remark->String(), "\xE5\xA4\xA9\xE7\xBA\xBF remark with an escape that stays raw until read");
  EXPECT_EQ(root->IntByPath(0, "rows", "3", "id"), 903);

  // Once the old nodes are let go the next load rewinds the slab.
  row = nullptr;
  remark = nullptr;
  ASSERT_FALSE(root->LoadFromJson(Doc(3), true));
  EXPECT_EQ(slab->Stats().free, 0u);
}

// A document read from a text of the tree itself, which views the input
// the slab keeps: the load that rewinds the slab reads a copy of it.
TEST(ValueMemory, ReloadFromTheTreesOwnText) {
  // Over 64 kB, so the slab keeps the input on its own and lets it go on rewind.
  const std::string doc = R"({"pad":")" + std::string(70000, 'x') + R"(","inner":"[1,2,3]","yaml":"- a"})";
  for (int entry = 0; entry < 3; entry++) {
    SCOPED_TRACE(entry);
    JexRef root = NewObject(true);
    ASSERT_FALSE(root->LoadFromJson(doc, true));
    const std::string_view json = root->ValueByName("inner")->str().view();
    const std::string_view yaml = root->ValueByName("yaml")->str().view();
    const utils::Error err = entry == 0   ? root->LoadFromJson(json, true)
                             : entry == 1 ? parseJson2Value(root.get(), json, true)
                                          : root->LoadFromYaml(yaml);
    ASSERT_FALSE(err);
    EXPECT_EQ(Value2Json(root.get(), EscapeControl, false), entry == 2 ? R"(["a"])" : "[1,2,3]");
  }
}

// Removing and adding members again reuses the freed nodes; copies into the
// tree keep their texts on their own, so nothing accumulates.
TEST(ValueMemory, RemoveAndAddAgainReusesNodes) {
  auto [src, err] = NewValueFromJson(Doc(7), true, true);
  ASSERT_FALSE(err);
  JexRef root = NewObject(true);
  ValueCache* slab = root->ValueCache();
  auto round = [&](int i) {
    root->SetKeyString("k", "a text long enough to go to the heap " + std::to_string(i));
    root->SetKey("copy", TypeObject)->CopyFrom(src.get(), slab);
    root->SetKey("o", TypeObject)->SetKeyInt("n", i);
    root->RemoveKey("k");
    root->RemoveKey("copy");
    root->RemoveKey("o");
  };
  round(0);
  const CacheStats first = slab->Stats();
  for (int i = 1; i < 5000; i++) round(i);
  const CacheStats last = slab->Stats();
  EXPECT_EQ(last.nodes, 1u);
  EXPECT_EQ(last.capacity, first.capacity);
  EXPECT_EQ(last.textBytes, first.textBytes);
}

// A removed node that a handle still holds is not handed out again.
TEST(ValueMemory, HeldNodeIsNotReused) {
  JexRef root = NewObject(true);
  root->SetKeyString("a", "kept");
  JexRef a(root->ValueByName("a"));
  root->RemoveKey("a");
  JexValue* fresh = root->SetKeyString("b", "new");
  EXPECT_NE(fresh, a.get());
  EXPECT_EQ(a->String(), "kept");
  JexValue* gone = a.get();
  a = nullptr;
  root->RemoveKey("b");
  JexValue* again = root->SetKeyInt("c", 1);
  EXPECT_TRUE(again == gone || again == fresh);
}

// An idle slab keeps its node room and small lists, not the heap texts,
// large lists and inputs of its last tree; the pool as a whole stays within
// its budget.
TEST(ValueMemory, IdleSlabsKeepABoundedAmount) {
  std::vector<CacheRef> taken;  // empties the pool, so the slab below comes back alone
  while (IdleCacheCount() > 0) taken.push_back(getCache());
  size_t room = 0;
  {
    std::string doc = "{";
    for (int i = 0; i < 30000; i++)
      doc += std::string(i ? "," : "") + R"("member_)" + std::to_string(i) + R"(":"a text of the member, read once")";
    doc += "}";
    JexRef big = NewValueFromJson(doc, true, true).first;
    ASSERT_TRUE(big);
    for (int i = 0; i < 30000; i++) big->ValueByIndex(i)->String();  // texts copied onto the heap
    const CacheStats st = big->ValueCache()->Stats();
    room = st.capacity * sizeof(JexValue);
    EXPECT_GT(st.bytes, room + (2u << 20));  // the member list and the kept input
  }
  ASSERT_EQ(IdleCacheCount(), 1u);
  EXPECT_LE(IdleCacheBytes(), room + (64u << 10));
  taken.clear();

  // Many large slabs dropped together: each and all within the budgets.
  {
    std::vector<JexRef> trees;
    std::string doc = "[";
    for (int i = 0; i < 8000; i++) doc += std::string(i ? "," : "") + R"({"a":"a text that is long enough for the arena"})";
    doc += "]";
    for (int i = 0; i < 24; i++) trees.push_back(NewValueFromJson(doc, true, false).first);
  }
  EXPECT_LE(IdleCacheBytes(), kMaxPoolCacheBytes);
  EXPECT_GT(IdleCacheBytes(), 0u);
  for (size_t i = 0, n = IdleCacheCount(); i < n; i++) {
    taken.push_back(getCache());
    EXPECT_LE(taken.back()->Stats().bytes, kMaxIdleCacheBytes);
  }
}

// A node of one pooled tree hung into another keeps its own slab alive (not
// the other's), and both come back once both trees are gone.
TEST(ValueMemory, NodeInTwoTreesKeepsItsOwnSlab) {
  const size_t before = SlabsInUse();
  JexRef s = NewValueFromJson(Doc(1), true, true).first;
  JexRef t = NewValueFromJson(Doc(2), true, true).first;
  ASSERT_TRUE(s && t);
  t->SetKeyValue("fromS", s->ValueByPath("rows", "4"));
  s->SetKeyValue("fromT", t->ValueByName("sn"));
  s = nullptr;
  EXPECT_EQ(SlabsInUse(), before + 2);
  EXPECT_EQ(t->IntByPath(0, "fromS", "id"), 104);
  EXPECT_EQ(t->StringByPath("", "fromS", "name"), "a station name long enough for the heap or the arena");
  t = nullptr;
  EXPECT_EQ(SlabsInUse(), before);
}

// Handles on one tree, attached nodes and detached ones, dropped from
// several threads at once: every node dies once and the slab comes back.
TEST(ValueMemory, HandlesDroppedFromSeveralThreads) {
  const size_t before = SlabsInUse();
  for (int round = 0; round < 20; round++) {
    JexRef root = NewValueFromJson(Doc(round), true, true).first;
    ASSERT_TRUE(root);
    std::vector<std::vector<JexRef>> held(4);
    JexValue* rows = root->ValueByName("rows");
    for (int i = 0; i < 12; i++) {
      for (auto& h : held) h.emplace_back(rows->ValueByIndex(i));
      for (auto& h : held) h.emplace_back(rows->ValueByIndex(i)->ValueByName("v"));
    }
    for (auto& h : held) h.push_back(root);
    // Detach half of the rows: their last holders are the threads.
    for (int i = 0; i < 6; i++) rows->RemoveIndex(0);
    root = nullptr;
    std::vector<std::thread> ts;
    for (auto& h : held) ts.emplace_back([&h] { h.clear(); });
    for (auto& t : ts) t.join();
  }
  EXPECT_EQ(SlabsInUse(), before);
}

}  // namespace
