/*
 * Checks access to fields by name and by tag on types that list their members with TAVO_REFLECT.
 * Station is the main sample, with an embedded base, an embedded member, a renamed field and a
 * private one. The tests walk its descriptors, visit its members with their real types, and read
 * or write them by name through std::any. Failures come back as an error text or as the caller's
 * default.
 */
#include "reflect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "anyvalue.h"

namespace {

struct Base {
  int64_t BaseId = 0;
  TAVO_REFLECT(Base, TAVO_FIELD(BaseId));
};

struct Inner {
  std::string City;
  TAVO_REFLECT(Inner, TAVO_FIELD(City));
};

class Station : public Base {
 public:
  std::string Name;
  // An atomic cannot be copied, so neither can a Station; helpers have to take it by pointer or
  // reference.
  std::atomic<int32_t> flag{0};
  double Volt = 0;
  std::vector<uint8_t> Raw;
  Inner Where;
  std::vector<int> Readings;
  const std::string& secret() const { return secret_; }

 private:
  std::string secret_ = "s";

 public:
  // Standing inside the class lets the list name the private secret_. The descriptors come out in
  // this order, and Volt is known by its listed name Voltage alone.
  TAVO_REFLECT(Station,
               TAVO_EMBED_BASE(Base),
               TAVO_FIELD(Name, R"(json:"name,omitempty" db:"station_name")"),
               TAVO_FIELD(flag, R"(type:"loadflag")"),
               TAVO_FIELD_AS(Volt, "Voltage", R"(type:"loadflag,x")"),
               TAVO_FIELD(Raw),
               TAVO_EMBED(Where),
               TAVO_FIELD(Readings),
               TAVO_PRIVATE_FIELD(secret_));
};

struct Plain {
  int a = 0;
};

TEST(Reflect, DescriptorsNamesKindsAndTags) {
  std::vector<std::string> names;
  std::vector<utils::FieldKind> kinds;
  std::vector<bool> pub, embedded;
  // An embedded record is one entry here; inner fields such as City are not listed separately. A
  // vector of uint8_t has the kind Bytes, a vector of int the kind List.
  utils::ForEachFieldDesc<Station>([&](const auto& d) {
    names.emplace_back(d.name);
    kinds.push_back(d.kind);
    pub.push_back(d.isPublic);
    embedded.push_back(d.embedded);
  });
  using K = utils::FieldKind;
  EXPECT_EQ(names, (std::vector<std::string>{"Base", "Name", "flag", "Voltage", "Raw", "Where",
                                             "Readings", "secret_"}));
  EXPECT_EQ(kinds, (std::vector<K>{K::Record, K::String, K::Int32, K::Float64, K::Bytes, K::Record,
                                   K::List, K::String}));
  EXPECT_EQ(pub, (std::vector<bool>{true, true, true, true, true, true, true, false}));
  EXPECT_EQ(embedded, (std::vector<bool>{true, false, false, false, false, true, false, false}));
  EXPECT_FALSE(utils::Reflected<Plain>);
  static_assert(utils::FieldKindOf<utils::Time>::value == utils::FieldKind::Time);
  static_assert(utils::FieldKindOf<utils::Key>::value == utils::FieldKind::Key);

  // The key must match whole, so js does not find json. A missing key gives empty text.
  struct TagCase {
    const char* tags;
    const char* key;
    const char* want;
  } cases[] = {
      {R"(json:"name,omitempty" db:"station_name")", "db", "station_name"},
      {R"(json:"name,omitempty" db:"station_name")", "json", "name,omitempty"},
      {R"(json:"a")", "js", ""},
      {R"(x:"a\"b")", "x", "a\"b"},
      {R"(bad x:"y")", "x", ""},  // malformed text: nothing after the fault
      {"", "x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::LookupTag(c.tags, c.key), c.want) << c.tags;
}

TEST(Reflect, VisitorGetsTypedMembers) {
  Station s;
  utils::ForEachField(s, [](const auto& d, auto& m) {
    using M = std::remove_cvref_t<decltype(m)>;
    // This must be if constexpr: the lambda is compiled for each member type, and assigning a
    // string to a record or a vector would not compile.
    if constexpr (std::is_same_v<M, std::string>) m = std::string(d.name) + "!";
  });
  EXPECT_EQ(s.Name, "Name!");
  EXPECT_EQ(s.secret(), "secret_!");
  s.BaseId = 7;
  s.Where.City = "Wuhan";
  s.flag = 3;
  s.Readings = {1, 2};
  EXPECT_EQ(utils::ValueText(s), "{{7} Name! 3 0 [] {Wuhan} [1 2] secret_!}");
}

TEST(Reflect, GetAndSetByName) {
  // The whole table works on this one object, so the checks after the loop see the last successful
  // write: Name is set to N1, then to literal.
  Station s;
  struct SetCase {
    const char* field;
    std::any value;
    const char* err;
  } cases[] = {
      {"Name", std::string("N1"), ""},
      {"Name", "literal", ""},
      {"flag", int32_t{5}, ""},
      {"Voltage", 12.5, ""},
      {"BaseId", int64_t{9}, ""},  // from the embedded base
      {"City", std::string("Xi'an"), ""},  // from the embedded member
      {"nosuch", 1, "obj找不对对应的字段[nosuch]"},
      {"Volt", 1.0, "obj找不对对应的字段[Volt]"},  // only the listed name
      {"flag", 5, ""},                           // int is int32 here
      {"Voltage", 12, "obj字段[Voltage]的类型与值的类型[int]不符"},
  };
  for (const auto& c : cases) {
    utils::Error err = utils::SetObjectVal(&s, c.field, c.value);
    EXPECT_EQ(err.Text(), c.err) << c.field;
  }
  EXPECT_EQ(s.Name, "literal");
  EXPECT_EQ(s.flag.load(), 5);
  // The later int 12 was refused rather than converted to double, so 12.5 is still there.
  EXPECT_EQ(s.Volt, 12.5);
  EXPECT_EQ(s.BaseId, 9);
  EXPECT_EQ(s.Where.City, "Xi'an");

  // A plain object, a null pointer and a type without TAVO_REFLECT share one error text.
  EXPECT_EQ(utils::SetObjectVal(s, "Name", std::string("x")).Text(), "obj必须为结构体指针");
  Station* none = nullptr;
  EXPECT_EQ(utils::SetObjectVal(none, "Name", std::string("x")).Text(), "obj必须为结构体指针");
  Plain p;
  EXPECT_EQ(utils::SetObjectVal(&p, "a", 1).Text(), "obj必须为结构体指针");

  // The atomic is read out as a plain int32_t; any_cast would throw if the held type were another.
  EXPECT_EQ(std::any_cast<int32_t>(utils::GetObjectVal(&s, "flag", 0)), 5);
  EXPECT_EQ(std::any_cast<std::string>(utils::GetObjectVal(&s, "City", 0)), "Xi'an");
  auto shared = std::make_shared<Station>();
  shared->Volt = 3.5;
  EXPECT_EQ(std::any_cast<double>(utils::GetObjectVal(shared, "Voltage", 0)), 3.5);
  EXPECT_EQ(std::any_cast<int>(utils::GetObjectVal(&s, "nosuch", -1)), -1);
  EXPECT_EQ(std::any_cast<int>(utils::GetObjectVal(s, "Name", -1)), -1);
}

TEST(Reflect, FieldNameByTag) {
  Station s;
  EXPECT_EQ(utils::GetObjectFieldNameByTag(&s, "type", "loadflag"), "flag");
  // The tag text is compared whole: flag comes first but carries just loadflag, so Voltage is
  // found, under its listed name.
  EXPECT_EQ(utils::GetObjectFieldNameByTag(&s, "type", "other", "loadflag,x"), "Voltage");
  EXPECT_EQ(utils::GetObjectFieldNameByTag(&s, "db", "loadflag"), "");
  // Without a wanted value nothing can match.
  EXPECT_EQ(utils::GetObjectFieldNameByTag(&s, "type"), "");
  Inner in;
  EXPECT_EQ(utils::GetObjectFieldNameByTag(&in, "type", "loadflag"), "");
  EXPECT_EQ(utils::GetObjectFieldNameByTag(s, "type", "loadflag"), "");
}

}  // namespace
