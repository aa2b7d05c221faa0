#include <gtest/gtest.h>

#include "jsonwriter.h"
#include "tree_builders.h"
#include "valuecache.h"

using namespace jexsvalue;
using namespace jexsvalue::testing;

namespace {

std::string J(JexValue* v) { return Value2Json(v, EscapeControl, true); }

// [ "a", "b", "c" ] as plain strings.
JexRef Abc() {
  JexRef a = NewArray();
  for (const char* s : {"a", "b", "c"}) Push(a.get(), Text(s));
  return a;
}

TEST(ValueWrite, ScalarSetters) {
  JexRef s = Text("abc");
  s->SetInt(5);
  EXPECT_EQ(s->Type(), TypeString);
  EXPECT_EQ(s->String(), "5");

  JexRef raw = Text("abc", TypeRawString);
  raw->SetInt(5);
  EXPECT_EQ(raw->Type(), TypeInt);
  EXPECT_EQ(raw->Int(), 5);
  raw->SetString("x");
  EXPECT_EQ(raw->Type(), TypeString);

  JexRef dt = Dbl(40000, TypeDateTime);
  dt->SetDouble(2.5);
  EXPECT_EQ(dt->Type(), TypeDateTime);
  EXPECT_EQ(dt->DateTime(), 2.5);

  // 1900-01-01 12:00 local is day 2.5.
  JexRef d = Dbl(0);
  d->SetTime(utils::Date(1900, 1, 1, 12, 0, 0, 0, utils::Location::Local()));
  EXPECT_EQ(d->Type(), TypeDouble);
  EXPECT_EQ(d->Double(), 2.5);
  JexRef n = Num(7);
  n->SetDelphiTime(3.25);
  EXPECT_EQ(n->Type(), TypeDateTime);
  EXPECT_EQ(n->DateTime(), 3.25);

  JexRef f = Text("x");
  f->SetFloat(0.1f);
  EXPECT_EQ(f->Type(), TypeFloat);
  EXPECT_EQ(f->String(), "0.10000000149011612");

  // SetBool only touches the number kinds.
  JexRef b1 = Dbl(7.5), b2 = Text("x"), b3 = Num(9), b4 = Flt(2);
  b1->SetBool(true);
  b2->SetBool(true);
  b3->SetBool(false);
  b4->SetBool(true);
  EXPECT_EQ(b1->Type(), TypeDouble);
  EXPECT_EQ(b1->Double(), 1.0);
  EXPECT_EQ(b2->Type(), TypeString);
  EXPECT_EQ(b2->String(), "x");
  EXPECT_EQ(b3->Int(), 0);
  EXPECT_EQ(b4->Float(), 1.0f);
}

TEST(ValueWrite, KeysOnArrays) {
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {
      {"1", R"(["a","v","c"])"},
      {"7", R"(["a","b","c","v"])"},
      {"-2", R"(["a","b","c","v"])"},  // negative positions append
      {"x", R"({"x":"v"})"},
      {"-1", R"({"-1":"v"})"},  // -1 is no position
  };
  for (const Case& c : cases) {
    JexRef a = Abc();
    a->SetKeyString(c.key, "v");
    EXPECT_EQ(J(a.get()), c.want) << c.key;

    JexRef b = Abc();
    JexRef v = Text("v");
    b->SetKeyValue(c.key, v.get());
    EXPECT_EQ(J(b.get()), c.want) << c.key;
  }
  // Array/object retyping the other way.
  JexRef o = NewObject();
  o->SetKeyInt("k", 1);
  o->SetIndexInt(5, 2);
  EXPECT_EQ(J(o.get()), "[2]");
  JexRef s = Text("old");
  s->SetKeyInt("k", 1);
  EXPECT_EQ(J(s.get()), R"({"k":1})");
}

TEST(ValueWrite, MembersWithAWantedType) {
  JexRef o = NewObject();
  JexValue* i = o->SetKeyInt("n", 42);
  EXPECT_EQ(o->SetKey("n", TypeInt), i);
  EXPECT_EQ(i->Int(), 42);
  JexValue* again = o->SetKey("n", TypeString);
  EXPECT_EQ(again, i);  // the same record, retyped and emptied
  EXPECT_EQ(again->Type(), TypeString);
  EXPECT_EQ(again->String(), "");

  // A member holding a shared record gets a record of its own; an element
  // of the same type keeps the shared one.
  Put(o.get(), "z", NewValue(TypeNull));
  JexValue* z = o->SetKey("z", TypeNull);
  EXPECT_NE(z, valueNull);
  EXPECT_EQ(z->Type(), TypeNull);
  EXPECT_EQ(o->ValueByName("z"), z);
  JexRef a = NewArray();
  Push(a.get(), NewValue(TypeNull));
  EXPECT_EQ(a->SetIndex(0, TypeNull), valueNull);
  JexValue* e = a->SetIndex(0, TypeInt);
  EXPECT_NE(e, valueNull);
  EXPECT_EQ(a->ValueByIndex(0), e);
  EXPECT_EQ(valueNull->Type(), TypeNull);

  // Typed shortcuts by position; an index past the end appends, no gap.
  JexRef arr = NewArray();
  arr->SetIndexString(0, "s");
  arr->SetIndexDouble(10, 2.5);
  arr->SetIndexFloat(-1, 1.5f);
  arr->SetIndexInt(0, 3);  // retypes the string
  arr->SetIndexTime(99, utils::Unix(1600000000, 0));
  EXPECT_EQ(J(arr.get()), "[3,2.5,1.5,\"/Date(1600000000000)/\"]");
}

TEST(ValueWrite, InsertAndRemove) {
  JexRef a = Abc();
  a->InsertValue(-3, TypeInt)->SetInt(0);
  a->InsertValue(4, TypeInt)->SetInt(4);
  a->InsertValue(100, TypeInt)->SetInt(5);
  EXPECT_EQ(J(a.get()), R"([0,"a","b","c",4,5])");
  EXPECT_EQ(a->Append(TypeTrue), valueTrue);
  EXPECT_EQ(a->ValueByIndex(6), valueTrue);

  a->RemoveIndex(-1);
  a->RemoveIndex(a->Count());
  EXPECT_EQ(a->Count(), 7);
  a->RemoveIndex(1);
  EXPECT_EQ(J(a.get()), R"([0,"b","c",4,5,true])");
  a->RemoveKey("0");  // not an object: nothing
  EXPECT_EQ(a->Count(), 6);
  EXPECT_FALSE(a->ExtractValue("0"));

  JexRef o = NewObject();
  o->SetKeyInt("a", 1);
  o->SetKeyInt("b", 2);
  JexRef b = o->ExtractValue("b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Int(), 2);
  EXPECT_FALSE(o->ExtractValue("b"));
  o->RemoveKey("a");
  EXPECT_EQ(o->Count(), 0);
}

TEST(ValueWrite, ForcePath) {
  JexRef o = NewObject();
  EXPECT_EQ(o->ForcePath(TypeString), o.get());
  o->ForcePath(TypeString, "a", "b")->SetString("x");
  EXPECT_EQ(J(o.get()), R"({"a":{"b":"x"}})");

  JexRef p = NewObject();
  p->SetKeyInt("a", 5);
  p->SetKeyInt("c", 6);
  p->ForcePath(TypeInt, "a", "b");
  EXPECT_EQ(J(p.get()), R"({"a":{"b":0},"c":6})");

  JexRef arr = Abc();
  arr->ForcePath(TypeObject, "x", "y");
  EXPECT_EQ(J(arr.get()), R"({"x":{"y":{}}})");

  JexRef empty = NewArray();
  empty->ForcePath(TypeInt, "0", "y")->SetInt(1);
  EXPECT_EQ(J(empty.get()), R"([{"y":1}])");

  // An array reached on the way is entered; its last key names an element.
  JexRef q = NewObject();
  JexRef list = Abc();
  Put(q.get(), "l", list);
  q->ForcePath(TypeString, "l", "2")->SetString("C");
  EXPECT_EQ(J(q.get()), R"({"l":["a","b","C"]})");
}

TEST(ValueWrite, BoolsByKeyAndByIndex) {
  JexRef o = NewObject();
  o->SetKeyBool("t", true);
  EXPECT_EQ(o->ValueByName("t"), valueTrue);
  JexRef a = NewArray();
  JexValue* t = a->SetIndexBool(0, true);
  EXPECT_NE(t, valueTrue);
  EXPECT_EQ(t->Type(), TypeTrue);
  EXPECT_EQ(J(a.get()), "[true]");
  // A bool member retyped by a later write gets a record of its own.
  o->SetKeyInt("t", 3);
  EXPECT_EQ(valueTrue->Type(), TypeTrue);
  EXPECT_EQ(o->IntByName("t", 0), 3);
}

TEST(ValueWrite, RecordsHungByReference) {
  JexRef a = Abc();
  JexRef x = Text("new");
  a->SetKeyValue("1", x.get());
  a->SetIndexValue(-1, x.get());
  a->SetIndexValue(99, x.get());
  EXPECT_EQ(J(a.get()), R"(["a","new","c","new","new"])");
  a->SetIndexValue(0, nullptr);  // none stores nothing
  EXPECT_EQ(a->Count(), 5);

  // One record under two keys: a change shows under both.
  JexRef o = NewObject();
  JexRef shared = NewObject();
  o->SetKeyValue("p", shared.get());
  o->SetKeyValue("q", shared.get());
  shared = nullptr;
  o->ValueByName("p")->SetKeyInt("n", 1);
  EXPECT_EQ(J(o.get()), R"({"p":{"n":1},"q":{"n":1}})");
  // Replacing a member keeps its place and lets the old value go.
  JexRef y = Num(9);
  o->SetKeyValue("p", y.get());
  EXPECT_EQ(J(o.get()), R"({"p":9,"q":{"n":1}})");

  // A node hung in from below the receiver survives the receiver's retyping.
  JexRef arr = NewArray();
  arr->SetIndexString(0, "kept even though the array is dropped");
  arr->SetKeyValue("k", arr->ValueByIndex(0));
  EXPECT_EQ(J(arr.get()), R"({"k":"kept even though the array is dropped"})");
}

// Hung into another tree, a pooled node keeps its slab alive after its own
// root is gone. Run under the sanitizers.
TEST(ValueWrite, HungNodesOutliveTheirTree) {
  JexRef other = NewObject();
  {
    JexRef root = NewObject(true);
    JexValue* row = root->SetKey("row", TypeObject);
    EXPECT_EQ(row->Slab(), root->ValueCache());
    row->SetKeyString("name", "a text long enough to live on the heap");
    other->SetKeyValue("row", row);
  }
  EXPECT_EQ(other->StringByPath("", "row", "name"), "a text long enough to live on the heap");
}

TEST(ValueWrite, NewRecordsComeFromTheRootsCache) {
  JexRef root = NewObject(true);
  ValueCache* c = root->ValueCache();
  ASSERT_NE(c, nullptr);
  JexValue* n = root->SetKeyInt("n", 1);
  EXPECT_EQ(n->Slab(), c);
  JexValue* sub = root->SetKey("sub", TypeObject);
  JexValue* deep = sub->SetKeyInt("m", 2);
  EXPECT_EQ(deep->Slab(), nullptr);  // only the root hands out its cache
  EXPECT_EQ(J(root.get()), R"({"n":1,"sub":{"m":2}})");
  // An explicit cache is used as given.
  JexRef other = NewObject();
  EXPECT_EQ(other->SetKeyCached("c", TypeInt, c)->Slab(), c);
}

TEST(ValueWrite, SharedRecordsStayUnchanged) {
  for (JexValue* s : {valueNull, valueTrue, valueFalse, valueNaN, valueInf}) {
    const ValueType t = s->Type();
    s->SetInt(1);
    s->SetString("x");
    s->SetDouble(1);
    s->SetFloat(1);
    s->SetKeyInt("k", 1)->SetInt(2);
    s->SetIndexInt(0, 1);
    s->InsertValue(0, TypeInt);
    JexRef v = Num(1);
    s->SetKeyValue("k", v.get());
    s->SetIndexValue(0, v.get());
    s->SetKeyBool("b", true);
    JexValue* end = s->ForcePath(TypeInt, "a", "b");
    ASSERT_NE(end, nullptr);
    end->SetInt(3);
    EXPECT_EQ(s->Type(), t);
    EXPECT_EQ(s->Count(), 0);
    EXPECT_EQ(s->Int(), t == TypeTrue ? 1 : 0);
    EXPECT_EQ(s->fstrvalue(), nullptr);
  }
}

}  // namespace
