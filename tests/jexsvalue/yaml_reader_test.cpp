#include "yaml_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "jsonwriter.h"
#include "valuecache.h"

using namespace jexsvalue;

namespace {

utils::Error ReadYaml(JexValue* root, std::string_view text) { return root->LoadFromYaml(text); }

std::string J(JexValue* v) { return Value2Json(v, EscapeControl, false); }

// Runs every case on a pooled root and on a standalone one.
template <class Fn>
void OnBothRoots(Fn fn) {
  for (bool pooled : {true, false}) {
    SCOPED_TRACE(pooled ? "pooled root" : "standalone root");
    JexRef root = NewObject(pooled);
    fn(root.get());
  }
}

TEST(YamlReader, Documents) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      // Second key without value opens a nested mapping.
      {"a: 1\nb:\n  c: x\n  d: y\n", R"({"a":1,"b":{"c":"x","d":"y"}})"},
      // Sequence items of key and value, further keys two past the dash.
      {"- name: a\n  v: 1\n- name: b\n  v: 2\n", R"([{"name":"a","v":1},{"name":"b","v":2}])"},
      {"list:\n  - x\n  - 2\nnext: y\n", R"({"list":["x",2],"next":"y"})"},
      {"- a:\n- b\n", R"([{"a":null},"b"])"},
      // Quotes stay; "#" cuts the line wherever it stands.
      {"a: \"x # y\"\nb: 'q' # note\n# whole line\n", R"({"a":"\"x","b":"'q'"})"},
      // Flow values are empty texts.
      {"a: {b: 1}\nc: [1, 2]\nd: []\n", R"({"a":"","c":"","d":""})"},
      {"t: true\nf: false\nn: null\nz: ~\nT: True\n", R"({"t":true,"f":false,"n":"null","z":"~","T":"True"})"},
      // One-byte lines are skipped, also the last one without a line feed.
      {"a: 1\n-\nb: 2\n}", R"({"a":1,"b":2})"},
      {"a: 1\nb: 2\nc", R"({"a":1,"b":2})"},
      // Blank lines, CR LF line ends and blank lines holding only a CR.
      {"a: 1\r\n\r\nb:\r\n  c: x\r\n  \r\nd: 2\r\n", R"({"a":1,"b":{"c":"x"},"d":2})"},
      // A sequence item under a scalar folds into its text.
      {"a: 1\n  - b\n", R"({"a":"1 b"})"},
      {"a: x\n  : y\n", R"({"a":"x :y"})"},
      // Keys are plain text: quotes and backslashes are part of them.
      {"\"q\": 1\nback\\slash: 2\n", R"({"\"q\"":1,"back\\slash":2})"},
      // Tabs end the indentation and stay in the key.
      {"a:\n\tb: 1\n", R"({"a":{},"\tb":1})"},
  };
  for (const Case& c : cases) {
    OnBothRoots([&](JexValue* root) {
      utils::Error err = ReadYaml(root, c.in);
      EXPECT_FALSE(err) << c.in << ": " << err.Text();
      EXPECT_EQ(J(root), c.want) << c.in;
    });
  }
  OnBothRoots([](JexValue* root) {
    ASSERT_FALSE(ReadYaml(root, "\"q\": 1\nback\\slash: 2\n"));
    EXPECT_EQ(root->DoubleByName("back\\slash", 0), 2);
    EXPECT_EQ(root->DoubleByName("\"q\"", 0), 1);
  });
}

TEST(YamlReader, ScalarKinds) {
  OnBothRoots([](JexValue* root) {
    ASSERT_FALSE(ReadYaml(root, "i: 3\nf: -2.5\ne: 1e3\ninf: inf\nbad: 1.\nt: true\ns: 12ab\n"));
    for (auto [key, want] : {std::pair{"i", 3.0}, {"f", -2.5}, {"e", 1000.0}}) {
      JexValue* v = root->ValueByName(key);
      ASSERT_TRUE(v) << key;
      EXPECT_EQ(v->Type(), TypeDouble) << key;
      EXPECT_EQ(v->Double(), want) << key;
    }
    EXPECT_EQ(root->ValueByName("inf")->Type(), TypeDouble);
    EXPECT_TRUE(std::isinf(root->ValueByName("inf")->Double()));
    EXPECT_EQ(root->ValueByName("bad")->Type(), TypeString);
    EXPECT_EQ(root->ValueByName("s")->Type(), TypeString);
    // Booleans are records of the tree, not the shared ones.
    JexValue* t = root->ValueByName("t");
    EXPECT_EQ(t->Type(), TypeTrue);
    EXPECT_FALSE(t->IsShared());
  });
}

TEST(YamlReader, AnchorsAliasesAndMerges) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      // "<<" appends copies after the members already there; the earlier key
      // keeps its value on lookup (checked below).
      {"base: &b\n  x: 1\n  y: 2\nc:\n  y: 3\n  <<: *b\n",
       R"({"base":{"x":1,"y":2},"c":{"y":3,"x":1,"y":2}})"},
      // An alias of an object at a child line and as a scalar.
      {"a: &x\n  k: 1\nb:\n  c: *x\nd: *x\n", R"({"a":{"k":1},"b":{"c":{"k":1}},"d":{"k":1}})"},
      // A scalar anchor on a sibling line; on a child line the whole rest
      // names the anchor and the member is an empty object.
      {"x: 0\na: &v 5\nb: *v\n", R"({"x":0,"a":5,"b":5})"},
      {"a: &v 5\nb: *v\n", R"({"a":{},"b":"*v"})"},
      {"x: 0\na: &v\nb: *v\n", R"({"x":0,"a":"","b":"*v"})"},
      // Unknown aliases stay as text, "*" included.
      {"a: *nope\nb: *nope x\n", R"({"a":"*nope","b":"*nope x"})"},
      {"- *nope\n", R"(["*nope"])"},
      // "<<" of an unknown anchor or a scalar is an ordinary member.
      {"x: 0\ns: &s 1\no:\n  <<: *s\n  <<: *zz\n", R"({"x":0,"s":1,"o":{"<<":"*zz"}})"},
      // Merging an object into itself copies it as it stood.
      {"a: &m\n  k: 1\n  <<: *m\n", R"({"a":{"k":1,"k":1}})"},
      // A copy of an enclosing object.
      {"a: &m\n  k: 1\n  c: *m\n", R"({"a":{"k":1,"c":{"k":1,"c":""}}})"},
  };
  for (const Case& c : cases) {
    OnBothRoots([&](JexValue* root) {
      utils::Error err = ReadYaml(root, c.in);
      EXPECT_FALSE(err) << c.in << ": " << err.Text();
      EXPECT_EQ(J(root), c.want) << c.in;
    });
  }
  OnBothRoots([&](JexValue* root) {
    ASSERT_FALSE(ReadYaml(root, cases[0].in));
    EXPECT_EQ(root->DoubleByPath(0, "c", "y"), 3);
    // Copies are deep: changing the anchored node leaves them alone.
    ASSERT_FALSE(ReadYaml(root, cases[1].in));
    root->ValueByName("a")->SetKeyInt("k", 9);
    EXPECT_EQ(J(root), R"({"a":{"k":9},"b":{"c":{"k":1}},"d":{"k":1}})");
  });
}

TEST(YamlReader, Errors) {
  struct Case {
    const char* in;
    const char* shown;
  } cases[] = {
      {"- a\n-b\n", "b"},                  // item without a blank after "-"
      {"- : x\n", ": x"},                  // item with an empty key
      {"a: 1\nbc\n", "bc"},                // sibling line without a pair
      {"a: 1\n: x\n", ": x"},              // sibling line with an empty key
      {"a:\n  b: 1\ncd\n", "cd"},          // line back on an outer level without a pair
      {"a:\n  : x\n", ": x"},              // child line with an empty key under an object
      {"a: 1\n<<:\n", "<<:"},              // merge without a value
      {"a:\n  <<:\n", "<<:"},
      {"  a: 1\nb c\n", "b c"},            // every open level closed
  };
  for (const Case& c : cases) {
    OnBothRoots([&](JexValue* root) {
      EXPECT_EQ(ReadYaml(root, c.in).Text(), std::string("无效的Yaml格式：") + c.shown) << c.in;
    });
  }
  // Lines read before the failure stay.
  JexRef root = NewObject(true);
  EXPECT_TRUE(ReadYaml(root.get(), "a: 1\nb: 2\nbad\n"));
  EXPECT_EQ(J(root.get()), R"({"a":1,"b":2})");
}

TEST(YamlReader, EmptyInput) {
  auto p = newyamParser();
  JexRef root = NewArray();
  p->root = root;
  p->fParsingValues.push_back({false, -1, root});
  EXPECT_FALSE(p->parse());
  EXPECT_EQ(root->Type(), TypeArray);
  EXPECT_EQ(root->Count(), 0);
  freeyamlParser(std::move(p));
  // Blank input leaves the value emptied, of its type.
  JexRef obj = NewObject(true);
  obj->SetKeyInt("old", 1);
  EXPECT_FALSE(ReadYaml(obj.get(), " \t\r\n  \n"));
  EXPECT_EQ(J(obj.get()), "{}");
}

TEST(YamlReader, HostileInputIsRefused) {
  const std::string kError = "无效的Yaml格式：";
  // Ever deeper indentation stops at the nesting bound.
  std::string deep;
  for (int i = 0; i < 3 * kMaxNestingDepth; i++) deep += std::string(i, ' ') + "k:\n";
  OnBothRoots([&](JexValue* root) {
    EXPECT_EQ(ReadYaml(root, deep).Text(), kError + "k:");
    std::string out;
    EXPECT_NO_THROW(root->ToJson(false, EscapeControl, false, out));
  });
  // Aliases that nest copies ever deeper: each level is an anchored
  // scalar that a child line turns into an object holding the level before.
  // A long comment makes room in the copy budgets for the depth to tell.
  std::string chain = "#" + std::string(100000, '-') + "\na0: &a0\n  k: v\n";
  for (int i = 1; i < 2 * kMaxNestingDepth; i++)
    chain += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " z\n  k: *a" + std::to_string(i - 1) + "\n";
  JexRef root = NewObject(true);
  EXPECT_EQ(ReadYaml(root.get(), chain).Text(), kError + "k: *a998");
  std::string out;
  EXPECT_NO_THROW(root->ToJson(false, EscapeControl, false, out));
  // Aliases that double the tree on every line.
  std::string bomb = "x: 0\nl0: &l0 [a]\n";
  for (int i = 1; i < 64; i++) {
    const std::string prev = "*l" + std::to_string(i - 1);
    bomb += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " z\n  a: " + prev + "\n  b: " + prev + "\n";
  }
  EXPECT_EQ(ReadYaml(root.get(), bomb).Text(), kError + "a: *l12");
}

// Nodes of a tree, the root included.
size_t Nodes(JexValue* v) {
  if (!v) return 0;
  size_t n = 1;
  for (int64_t i = 0; i < v->Count(); i++) n += Nodes(v->Items(i).second);
  return n;
}

TEST(YamlReader, AliasCopiesAreBoundedByInputSize) {
  const std::string kError = "无效的Yaml格式：";
  // 193 bytes: every merge line doubles the object it merges into.
  std::string doubling = "a: &a\n  k: 1\n";
  for (int i = 0; i < 20; i++) doubling += "  <<: *a\n";
  ASSERT_EQ(doubling.size(), 193u);
  // A scalar of 64 KiB aliased 100 times.
  const std::string big(64 * 1024, 'x');
  std::string scalars = "x: 0\ns: &s " + big + "\n";
  for (int i = 0; i < 100; i++) scalars += "k" + std::to_string(i) + ": *s\n";
  OnBothRoots([&](JexValue* root) {
    EXPECT_EQ(ReadYaml(root, doubling).Text(), kError + "<<: *a");
    EXPECT_LT(Nodes(root), 16 * doubling.size() + 8192);
    const std::string err = ReadYaml(root, scalars).Text();
    EXPECT_TRUE(err.starts_with(kError + "k") && err.ends_with(": *s")) << err;
    EXPECT_LT(root->Count(), 20);
  });
  // The same aliases a few times read as they should.
  std::string few = "x: 0\ns: &s " + big + "\nl:\n  - *s\n  - *s\n";
  for (int i = 0; i < 4; i++) few += "k" + std::to_string(i) + ": *s\n";
  few += "defs:\n  m: &m\n    a: 1\n    b: [x]\n";
  for (int i = 0; i < 50; i++) few += "o" + std::to_string(i) + ":\n  <<: *m\n  c: " + std::to_string(i) + "\n";
  OnBothRoots([&](JexValue* root) {
    ASSERT_FALSE(ReadYaml(root, few));
    EXPECT_EQ(root->StringByPath("", "k3"), big);
    EXPECT_EQ(root->StringByPath("", "l", "1"), big);
    EXPECT_EQ(J(root->ValueByName("o49")), R"({"a":1,"b":"","c":49})");
  });
}

// Keys k<from>..k<to-1> at the indentation given, each with its number.
std::string Keys(const std::string& indent, const std::string& prefix, int from, int to) {
  std::string s;
  for (int i = from; i < to; i++) s += indent + prefix + std::to_string(i) + ": " + std::to_string(i) + "\n";
  return s;
}

// The JSON of an object of keys prefix<from>..prefix<to-1>, one of them
// (or none) with another value.
std::string KeysJson(const std::string& prefix, int from, int to, int other = -1, const std::string& val = "") {
  std::string s = "{";
  for (int i = from; i < to; i++) {
    if (i > from) s += ",";
    s += "\"" + prefix + std::to_string(i) + "\":" + (i == other ? val : std::to_string(i));
  }
  return s + "}";
}

TEST(YamlReader, LargeMappingsFindTheFirstMember) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      // A key given again updates its member in place.
      {"o:\n" + Keys("  ", "k", 0, 20) + "  k5: x\n", R"({"o":)" + KeysJson("k", 0, 20, 5, "\"x\"") + "}"},
      // An object turned into a sequence and back starts afresh.
      {"o:\n" + Keys("  ", "k", 0, 20) + "  - item\n  k3: x\n  k3: y\n", R"({"o":{"k3":"y"}})"},
      // Members merged in are found by a later key; the first one wins.
      {"b: &b\n" + Keys("  ", "m", 0, 20) + "c:\n" + Keys("  ", "k", 0, 20) + "  <<: *b\n  m3: z\n  k3: z\n",
       R"({"b":)" + KeysJson("m", 0, 20) + R"(,"c":)" +
           KeysJson("k", 0, 20, 3, "\"z\"").substr(0, KeysJson("k", 0, 20, 3, "\"z\"").size() - 1) + "," +
           KeysJson("m", 0, 20, 3, "\"z\"").substr(1) + "}"},
      // An alias copied over a large object, as a scalar and on a child line.
      {"a: &x\n" + Keys("  ", "j", 0, 20) + "b:\n" + Keys("  ", "k", 0, 20) + "b: *x\nb:\n  j3: q\n",
       R"({"a":)" + KeysJson("j", 0, 20) + R"(,"b":)" + KeysJson("j", 0, 20, 3, "\"q\"") + "}"},
      {"a: &x\n" + Keys("  ", "j", 0, 20) + "c:\n  b:\n" + Keys("    ", "k", 0, 20) +
           "c:\n  b: *x\n  b:\n    j3: q\n",
       R"({"a":)" + KeysJson("j", 0, 20) + R"(,"c":{"b":)" + KeysJson("j", 0, 20, 3, "\"q\"") + "}}"},
  };
  for (const Case& c : cases) {
    OnBothRoots([&](JexValue* root) {
      utils::Error err = ReadYaml(root, c.in);
      EXPECT_FALSE(err) << c.in << ": " << err.Text();
      EXPECT_EQ(J(root), c.want) << c.in;
    });
  }
  // 20 000 anchors, one of them set again before the aliases.
  std::string anchors = "x: 0\n";
  for (int i = 0; i < 20000; i++) anchors += "a" + std::to_string(i) + ": &n" + std::to_string(i) + " " + std::to_string(i) + "\n";
  anchors += "r: &n7 seven\nb: *n7\nc: *n19999\nd: *n20000\n";
  OnBothRoots([&](JexValue* root) {
    ASSERT_FALSE(ReadYaml(root, anchors));
    EXPECT_EQ(root->StringByName("b", ""), "seven");
    EXPECT_EQ(root->DoubleByName("c", 0), 19999);
    EXPECT_EQ(root->StringByName("d", ""), "*n20000");
  });
  // 80 000 keys, one of them given again at the end.
  const std::string many = Keys("", "k", 0, 80000) + "k123: x\n";
  OnBothRoots([&](JexValue* root) {
    ASSERT_FALSE(ReadYaml(root, many));
    EXPECT_EQ(root->Count(), 80000);
    EXPECT_EQ(root->KeyNameByIndex(123), "k123");
    EXPECT_EQ(root->StringByName("k123", ""), "x");
    EXPECT_EQ(root->DoubleByName("k79999", 0), 79999);
  });
}

TEST(YamlReader, ParsersArePooled) {
  auto p = newyamParser();
  EXPECT_GE(p->fParsingValues.capacity(), 32u);
  EXPECT_GE(p->useageValues.capacity(), 32u);
  JexRef root = NewObject(true);
  p->root = root;
  p->fparentCache = root->ValueCache();
  p->parseData = "a: &x 1\nb: 2\n";
  p->fParsingValues.push_back({false, -1, root});
  ASSERT_FALSE(p->parse());
  yamlParser* raw = p.get();
  freeyamlParser(std::move(p));
  // The same record comes back, emptied, with its room.
  p = newyamParser();
  EXPECT_EQ(p.get(), raw);
  EXPECT_FALSE(p->root);
  EXPECT_TRUE(p->parseData.empty());
  EXPECT_TRUE(p->fParsingValues.empty());
  EXPECT_TRUE(p->useageValues.empty());
  EXPECT_GE(p->fParsingValues.capacity(), 32u);
  freeyamlParser(std::move(p));
  // Several threads read at once, each with a parser of its own.
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([] {
      for (int i = 0; i < 200; i++) {
        JexRef r = NewObject(true);
        ASSERT_FALSE(ReadYaml(r.get(), "a: &x\n  k: 1\nb: *x\n"));
        ASSERT_EQ(J(r.get()), R"({"a":{"k":1},"b":{"k":1}})");
      }
    });
  }
  for (auto& t : ts) t.join();
}

}  // namespace
