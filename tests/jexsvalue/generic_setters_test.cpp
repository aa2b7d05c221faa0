/*
 * Passes ordinary C++ values to SetValue, SetKeyvalue and SetIndexvalue and checks the nodes that
 * result. The tests build a tree through the setters and mostly compare its JSON text, adding
 * checks of type or address where the text can't tell two outcomes apart. The last argument of the
 * key and index setters is the cache that supplies new nodes, or null. Records reach the tree
 * through their reflected fields. A record inside a std::any needs its type registered first, so
 * the check made before registration depends on nothing having registered that type earlier.
 */
#include "generic_setters.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>

#include "json_reader.h"
#include "jsonwriter.h"
#include "tree_builders.h"
#include "valuecache.h"

using namespace jexsvalue;
using namespace jexsvalue::testing;

namespace {

std::string J(JexValue* v) { return Value2Json(v, EscapeControl, false); }

// As a reflected field this enum is stored as the integer 3, but given straight to a setter it
// stores nothing.
enum class Level : int16_t { Low = 3 };

struct Inner {
  std::string name;
  TAVO_REFLECT(Inner, TAVO_FIELD(name));
};

// The default values are part of the JSON expected in RecordsByReflection, so a change here needs
// the same change there.
struct Device {
  std::string Name;
  uint32_t Count = 7;
  int64_t secret = -2;
  // A null pointer field vanishes together with its name, while a null inside the Parts list is
  // written as null and keeps its place.
  int* Missing = nullptr;
  Level Lvl = Level::Low;
  Inner hidden{"h"};
  Inner Shown{"s"};
  std::vector<Inner*> Parts;
  std::atomic<bool> On{true};
  TAVO_REFLECT(Device, TAVO_FIELD(Name), TAVO_FIELD(Count), TAVO_PRIVATE_FIELD(secret), TAVO_FIELD(Missing),
               TAVO_FIELD(Lvl), TAVO_PRIVATE_FIELD(hidden), TAVO_FIELD(Shown), TAVO_FIELD(Parts),
               TAVO_FIELD(On));
};

// The reflected next pointer is followed, so two of these pointing at each other form a loop.
struct Link {
  int id = 0;
  Link* next = nullptr;
  TAVO_REFLECT(Link, TAVO_FIELD(id), TAVO_FIELD(next));
};

TEST(GenericSetters, ScalarsIntoTheNodeAndUnderKeys) {
  JexRef text = Text("abc");
  // A text node stays text and takes the number as "5"; the object node below turns into an
  // integer instead.
  text->SetValue(5);
  EXPECT_EQ(text->Type(), TypeString);
  EXPECT_EQ(text->String(), "5");
  JexRef obj = NewObject();
  obj->SetValue(5);
  EXPECT_EQ(obj->Type(), TypeInt);
  EXPECT_EQ(obj->Int(), 5);

  JexRef o = NewObject();
  // The largest unsigned value has all 64 bits set, so the signed 64-bit integer node reads it as
  // -1.
  o->SetKeyvalue("u", std::numeric_limits<uint64_t>::max(), nullptr);
  o->SetKeyvalue("i8", int8_t{-3}, nullptr);
  o->SetKeyvalue("f", 0.5f, nullptr);
  o->SetKeyvalue("d", 0.25, nullptr);
  o->SetKeyvalue("b", true, nullptr);
  o->SetKeyvalue("s", std::string("x\"y"), nullptr);
  o->SetKeyvalue("c", "lit", nullptr);
  std::string pointed = "p";
  // The pointer is followed and the string itself is stored.
  o->SetKeyvalue("ps", &pointed, nullptr);
  o->SetKeyvalue("bin", std::vector<uint8_t>{1, 2}, nullptr);
  EXPECT_EQ(J(o.get()), R"js({"u":-1,"i8":-3,"f":0.5,"d":0.25,"b":true,"s":"x\"y","c":"lit","ps":"p","bin":"Bin(0102)"})js");
  // 0.5 is exact in both widths and prints the same, so the type check is what shows that a float
  // stayed a float.
  EXPECT_EQ(o->ValueByName("f")->Type(), TypeFloat);
  // Compares addresses: true is stored as the shared record, not as a fresh node.
  EXPECT_EQ(o->ValueByName("b"), valueTrue);
  EXPECT_EQ(o->ValueByName("bin")->Type(), TypeBinary);

  // a point in time: a double in the node itself, a date-time member
  const utils::Time t = utils::Date(2024, 3, 1, 12, 0, 0, 0, utils::Location::Local());
  JexRef self = NewObject();
  self->SetValue(t);
  o->SetKeyvalue("t", t, nullptr);
  EXPECT_EQ(self->Type(), TypeDouble);
  EXPECT_EQ(o->ValueByName("t")->Type(), TypeDateTime);
  // Both nodes carry the same day number and differ in type alone.
  EXPECT_EQ(self->Double(), o->ValueByName("t")->Double());
  EXPECT_EQ(self->Double(), Time2DelphiTime(t));

  // bytes into the node itself only where it holds bytes
  JexRef notBin = NewObject();
  notBin->SetValue(std::vector<uint8_t>{9});
  EXPECT_EQ(notBin->Type(), TypeObject);
  JexRef bin = NewValue(TypeBinary);
  bin->SetValue(std::vector<uint8_t>{9});
  EXPECT_EQ(bin->Binary(), "\x09");
}

// None of these calls may leave a member behind, not even a null one. The single count at the end
// covers them together.
TEST(GenericSetters, NothingStoresNothing) {
  JexRef o = NewObject();
  int* nullInt = nullptr;
  int v = 1;
  int* pv = &v;
  o->SetKeyvalue("a", nullptr, nullptr);
  o->SetKeyvalue("b", nullInt, nullptr);
  o->SetKeyvalue("c", std::any(), nullptr);
  // pv is not null, so it is the second level of pointer that makes this store nothing.
  o->SetKeyvalue("d", &pv, nullptr);                     // a pointer to a pointer
  o->SetKeyvalue("e", Level::Low, nullptr);              // a distinct type given directly
  o->SetKeyvalue("f", std::array<int, 2>{1, 2}, nullptr);  // fixed size
  o->SetKeyvalue("g", std::map<int, std::string>{{1, "x"}}, nullptr);
  // An empty map with double values adds no member, whereas empty maps of std::any or of text give
  // {} in MapsAndLists.
  o->SetKeyvalue("h", std::map<std::string, double>{}, nullptr);
  o->SetKeyvalue("i", utils::Key(), nullptr);
  const char* nullText = nullptr;
  o->SetKeyvalue("j", nullText, nullptr);
  EXPECT_EQ(o->Count(), 0);
  JexRef a = NewArray();
  a->SetIndexvalue(0, std::any(), nullptr);
  EXPECT_EQ(a->Count(), 0);

  // Shared records can hang in many trees at once, so a setter that changed one would change all
  // of those trees. Each call must leave type and count as they were.
  for (JexValue* shared : {valueTrue, valueNull}) {
    const ValueType was = shared->Type();
    shared->SetValue(5);
    shared->SetValue(std::map<std::string, std::any>{{"a", 1}});
    shared->SetKeyvalue("k", 1, nullptr);
    shared->SetIndexvalue(0, std::vector<std::string>{"x"}, nullptr);
    EXPECT_EQ(shared->Type(), was);
    EXPECT_EQ(shared->Count(), 0);
  }
}

TEST(GenericSetters, MapsAndLists) {
  JexRef o = NewObject();
  int one = 1, three = 3;
  // An empty std::any is dropped and later elements move up, giving [1,3]. The null pointer in the
  // next list keeps its place, giving [1,null,3].
  o->SetKeyvalue("any", std::vector<std::any>{1, std::any(), 3}, nullptr);
  o->SetKeyvalue("ptrs", std::vector<int*>{&one, nullptr, &three}, nullptr);
  o->SetKeyvalue("empty", std::map<std::string, std::any>{}, nullptr);
  o->SetKeyvalue("emptyText", std::unordered_map<std::string, std::string>{}, nullptr);
  o->SetKeyvalue("dbl", std::map<std::string, double>{{"a", 1.5}}, nullptr);
  o->SetKeyvalue("texts", std::vector<std::string>{"x", "y"}, nullptr);
  o->SetKeyvalue("chars", std::vector<char>{'A', 'B'}, nullptr);  // bytes of another type: a list
  o->SetKeyvalue("ints", std::map<std::string, int64_t>{{"n", 4}}, nullptr);
  o->SetKeyvalue("nested", std::map<std::string, std::any>{{"l", std::vector<std::any>{true, "s"}}}, nullptr);
  EXPECT_EQ(J(o.get()),
            R"({"any":[1,3],"ptrs":[1,null,3],"empty":{},"emptyText":{},"dbl":{"a":1.5},"texts":["x","y"],)"
            R"("chars":[65,66],"ints":{"n":4},"nested":{"l":[true,"s"]}})");
  EXPECT_EQ(o->ValueByPath("dbl", "a")->Type(), TypeDouble);

  // existing objects and arrays are filled in place by the key and index
  // setters, replaced by SetValue
  JexRef t = NewValueFromJson(R"({"m":{"a":1},"l":[1,2,3]})", false, false).first;
  // The map is merged, so "a" stays beside the new "b". The list is written from index 0, so 9
  // replaces 1 while 2 and 3 remain.
  t->SetKeyvalue("m", std::map<std::string, std::any>{{"b", 2}}, nullptr);
  t->SetKeyvalue("l", std::vector<std::any>{9}, nullptr);
  EXPECT_EQ(J(t.get()), R"({"m":{"a":1,"b":2},"l":[9,2,3]})");
  t->ValueByName("m")->SetValue(std::map<std::string, std::any>{{"b", 2}});
  t->ValueByName("l")->SetValue(std::vector<std::any>{9});
  EXPECT_EQ(J(t.get()), R"({"m":{"b":2},"l":[9]})");

  JexRef arr = NewArray();
  // Index -1 appends to the empty array. Index 0 then finds that object and adds "k2" to it rather
  // than replacing it.
  arr->SetIndexvalue(-1, std::map<std::string, std::string>{{"k", "v"}}, nullptr);
  arr->SetIndexvalue(0, std::map<std::string, std::string>{{"k2", "v2"}}, nullptr);
  EXPECT_EQ(J(arr.get()), R"([{"k":"v","k2":"v2"}])");
}

TEST(GenericSetters, RecordsByReflection) {
  Device d;
  d.Name = "gnss";
  Inner p1{"p1"};
  d.Parts = {&p1, nullptr};
  JexRef o = NewObject();
  o->SetKeyvalue("dev", d, nullptr);
  // private fields of the basic kinds are kept, the private record is not;
  // the null pointer is left out; the enum field is an integer
  EXPECT_EQ(J(o.get()),
            R"({"dev":{"Name":"gnss","Count":7,"secret":-2,"Lvl":3,"Shown":{"name":"s"},)"
            R"("Parts":[{"name":"p1"},null],"On":true}})");
  EXPECT_EQ(o->ValueByPath("dev", "Count")->Type(), TypeInt);

  // Starts as an array to show that the node takes on the object type; the pointer to the record
  // is followed.
  JexRef self = NewArray();
  self->SetValue(&d);
  EXPECT_EQ(self->Type(), TypeObject);
  EXPECT_EQ(self->StringByName("Name", ""), "gnss");

  // a std::any holding a record is stored once its type is registered
  JexRef a = NewArray();
  // Must run before RegisterHostType, since afterwards the same call stores the record.
  a->SetIndexvalue(0, std::any(Inner{"before"}), nullptr);
  EXPECT_EQ(a->Count(), 0);
  RegisterHostType<Inner>();
  a->SetIndexvalue(0, std::any(Inner{"x"}), nullptr);
  Inner y{"y"};
  a->SetIndexvalue(1, std::any(&y), nullptr);
  EXPECT_EQ(J(a.get()), R"([{"name":"x"},{"name":"y"}])");

  // The chain runs 1, 2, 1 and so on without end, so the setter has to throw instead of following
  // it.
  Link l1{1}, l2{2};
  l1.next = &l2;
  l2.next = &l1;
  JexRef c = NewObject();
  EXPECT_THROW(c->SetKeyvalue("loop", l1, nullptr), utils::Panic);
}

TEST(GenericSetters, JexValueRecordsAndCaches) {
  JexRef src = NewValueFromJson(R"({"x":[1,2]})", false, false).first;
  JexRef o = NewObject();
  // A pointer hangs the very same node into the tree, with no copy.
  o->SetKeyvalue("byPtr", src.get(), nullptr);
  EXPECT_EQ(o->ValueByName("byPtr"), src.get());
  o->SetKeyvalue("byValue", *src, nullptr);
  JexValue* shallow = o->ValueByName("byValue");
  EXPECT_NE(shallow, src.get());
  EXPECT_EQ(shallow->ValueByName("x"), src->ValueByName("x"));  // members shared

  // SetValue with a node pointer copies deeply: the text is equal, but "x" is a different node
  // from the source's.
  JexRef copy = Num(1);
  copy->SetValue(src.get());
  EXPECT_EQ(J(copy.get()), R"({"x":[1,2]})");
  EXPECT_NE(copy->ValueByName("x"), src->ValueByName("x"));

  // The root has its own cache, so SetValue takes the new nodes from there without being told.
  JexRef root = NewObject(true);
  root->SetValue(std::map<std::string, std::any>{{"k", std::vector<std::any>{1}}});
  EXPECT_EQ(root->ValueByName("k")->Slab(), root->ValueCache());
  // This object has no cache of its own; the one passed in supplies the nested nodes too.
  JexRef other = NewObject();
  other->SetKeyvalue("m", std::map<std::string, std::any>{{"a", 1}}, root->ValueCache());
  EXPECT_EQ(other->ValueByPath("m", "a")->Slab(), root->ValueCache());
}

}  // namespace
