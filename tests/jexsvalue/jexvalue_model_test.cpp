#include <gtest/gtest.h>

#include "error.h"
#include "tree_builders.h"
#include "valuecache.h"

using namespace jexsvalue;
using namespace jexsvalue::testing;

namespace {

TEST(ValueModel, SharedRecords) {
  EXPECT_EQ(NewValue(TypeNull).get(), valueNull);
  EXPECT_EQ(NewValue(TypeNull).get(), NewValue(TypeNull).get());
  EXPECT_EQ(NewValue(TypeInf).get(), valueInf);
  JexRef a = NewValue(TypeObject), b = NewValue(TypeObject);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->Count(), 0);

  valueTrue->Reset(TypeObject);
  valueTrue->Clear();
  EXPECT_EQ(valueTrue->Type(), TypeTrue);
  EXPECT_EQ(valueTrue->Count(), 0);
  EXPECT_TRUE(valueTrue->IsShared());

  // getValue without a cache never gives a shared record.
  JexRef n = getValue(nullptr, TypeNull);
  EXPECT_NE(n.get(), valueNull);
  EXPECT_EQ(n->Type(), TypeNull);
}

TEST(ValueModel, CacheRootOwnsTheSlab) {
  CacheRef c = getCache();
  EXPECT_TRUE(c->fisroot());
  JexRef root = c->getValue(TypeObject);
  JexRef second = c->getValue(TypeInt);
  EXPECT_EQ(root->ValueCache(), c.get());
  EXPECT_EQ(second->ValueCache(), nullptr);
  EXPECT_EQ(second->Slab(), c.get());
  EXPECT_FALSE(c->fisroot());

  // Clear keeps the root and its type; the next node is the one after it.
  JexValue* first = second.get();
  second = nullptr;
  root->Clear();
  EXPECT_EQ(root->Type(), TypeObject);
  EXPECT_EQ(c->InUse(), 1u);
  EXPECT_EQ(c->getValue(TypeString).get(), first);
}

TEST(ValueModel, SlabGrowsWithoutMovingNodes) {
  JexRef root = NewObject(true);
  ValueCache* c = root->ValueCache();
  ASSERT_NE(c, nullptr);
  std::vector<JexValue*> nodes;
  for (int i = 0; i < 100; i++) {
    JexValue* v = c->TakeRecord(TypeInt);
    v->simpleV.i = i;
    nodes.push_back(v);
    root->obj().getKv().V = ValRef::SameSlab(v);
  }
  EXPECT_GE(c->Capacity(), 101u);
  for (int i = 0; i < 100; i++) {
    EXPECT_EQ(root->ValueByIndex(i), nodes[i]);
    EXPECT_EQ(nodes[i]->Int(), i);
  }
}

TEST(ValueModel, DuplicateKeysFirstWins) {
  JexRef o = NewObject();
  Put(o.get(), "a", Num(1));
  Put(o.get(), "a", Num(2));
  EXPECT_EQ(o->Count(), 2);
  EXPECT_EQ(o->ValueByName("a")->Int(), 1);
  o->obj().Remove("a");
  ASSERT_EQ(o->Count(), 1);
  EXPECT_EQ(o->ValueByName("a")->Int(), 2);

  JexRef none = o->obj().ExtractValue("zz");
  EXPECT_FALSE(none);
  EXPECT_EQ(o->Count(), 1);
  JexRef got = o->obj().ExtractValue("a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Int(), 2);
  EXPECT_EQ(o->Count(), 0);
}

TEST(ValueModel, EscapedKeysAreUnescapedOnlyWhenNeeded) {
  JexRef plain = NewObject();
  Put(plain.get(), "ab", Num(1));
  EXPECT_NE(plain->ValueByName("ab"), nullptr);
  EXPECT_FALSE(plain->obj().keysUnescaped());

  JexRef o = NewObject();
  Put(o.get(), "x", Num(0));
  Put(o.get(), "a\\u0041", Num(1));
  EXPECT_EQ(o->KeyNameByIndex(1), "a\\u0041");
  ASSERT_NE(o->ValueByName("aA"), nullptr);
  EXPECT_EQ(o->ValueByName("aA")->Int(), 1);
  EXPECT_TRUE(o->obj().keysUnescaped());
  EXPECT_EQ(o->KeyNameByIndex(1), "aA");

  JexRef o2 = NewObject();
  Put(o2.get(), "a\\u0041", Num(1));
  EXPECT_EQ(o2->ValueByName("a\\u0041"), nullptr);
  EXPECT_TRUE(o2->obj().keysUnescaped());
  EXPECT_EQ(o2->obj().indexByName("aA"), 0);
}

// A node hung into a second tree outlives the first; pooled slabs come back
// to the pool only when nothing refers into them. Run under the sanitizers.
TEST(ValueModel, SharedNodesAndSlabLifetime) {
  size_t idleBefore = 0;
  JexRef other = NewObject();
  {
    JexRef root = NewObject(true);
    idleBefore = IdleCacheCount();
    ValueCache* c = root->ValueCache();
    JexValue* row = c->TakeRecord(TypeObject);
    root->obj().getKv().V = ValRef::SameSlab(row);
    Put(row, "name", Text("\xE4\xB8\xAD\xE6\x96\x87 long enough to live on the heap"));
    // Hang the cached row into a standalone tree as well.
    strkv& kv = other->obj().getKv();
    kv.K.Set("row");
    kv.V = ValRef::Make(other.get(), row);
    // And a standalone node into the cached tree.
    JexRef shared = Text("shared by both trees, on the heap as well");
    Put(root.get(), "s", shared);
    Put(other.get(), "s", shared);
  }
  // The first tree is gone; its slab lives on for the row.
  EXPECT_EQ(IdleCacheCount(), idleBefore);
  EXPECT_EQ(other->ValueByPath("row", "name")->String(),
            "\xE4\xB8\xAD\xE6\x96\x87 long enough to live on the heap");
  EXPECT_EQ(other->ValueByName("s")->String(), "shared by both trees, on the heap as well");
  other = nullptr;
  EXPECT_EQ(IdleCacheCount(), idleBefore + 1);

  // A slab taken from the pool again comes back rewound.
  JexRef again = NewObject(true);
  EXPECT_EQ(again->ValueCache()->InUse(), 1u);
  EXPECT_EQ(again->Count(), 0);
}

// FreeValue empties the root and gives up the slab; nodes still held stay
// valid, and the slab is pooled once nothing refers into it.
TEST(ValueModel, FreeValueGivesUpTheSlab) {
  JexRef root = NewObject(true);
  ValueCache* c = root->ValueCache();
  root->obj().getKv().V = ValRef::SameSlab(c->TakeRecord(TypeInt));
  JexRef held = NewObject(true);
  held->SetKeyInt("n", 7);
  root->SetKeyValue("held", held->ValueByName("n"));
  const size_t idle = IdleCacheCount();
  FreeValue(root.get());
  EXPECT_EQ(root->ValueCache(), nullptr);
  EXPECT_EQ(root->Count(), 0);
  EXPECT_EQ(c->InUse(), 1u);
  EXPECT_EQ(held->IntByName("n", 0), 7);
  root = nullptr;
  EXPECT_EQ(IdleCacheCount(), idle + 1);
  FreeValue(nullptr);
  JexRef standalone = NewObject();
  FreeValue(standalone.get());  // owns no slab: nothing
  EXPECT_EQ(standalone->Type(), TypeObject);
}

TEST(ValueModel, ResetAndClear) {
  JexRef v = Text("abc");
  v->Reset(TypeArray);
  EXPECT_EQ(v->Type(), TypeArray);
  EXPECT_EQ(v->fstrvalue(), nullptr);
  Push(v.get(), Num(1));
  Push(v.get(), Text("x"));
  v->Clear();
  EXPECT_EQ(v->Type(), TypeArray);
  EXPECT_EQ(v->Count(), 0);

  EXPECT_THROW(v->arr().RemoveAt(0), utils::Panic);
  EXPECT_THROW(v->arr().Insert(1, ValRef()), utils::Panic);

  JexRef d = Dbl(2.5);
  d->Clear();
  EXPECT_EQ(d->Type(), TypeDouble);
  EXPECT_EQ(d->Double(), 2.5);
  d->Reset(TypeInt);
  EXPECT_EQ(d->Int(), 0);
}

TEST(ValueModel, DeepTreeDropsWithoutRecursion) {
  JexRef root = NewArray();
  JexValue* cur = root.get();
  for (int i = 0; i < 200000; i++) cur = Push(cur, NewArray());
  root = nullptr;  // must not overflow the stack
}

}  // namespace
