/*
 * Checks how handles are made, parsed into, navigated, extended by path and written out as text or
 * files. Documents go in as JSON and the outcome is compared as exact text, so member order,
 * number form and escaping all count. Several tests overwrite the input or drop the root handle
 * before reading again, to show that nodes own their text and that a handle keeps its node alive.
 * Others compare node pointers, since two handles on one node must see each other's changes.
 */
#include "supervalue.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "temp_dir.h"

using namespace wrapper;
using jexsvalue::TypeArray;
using jexsvalue::TypeObject;
using jexsvalue::TypeRawString;
using jexsvalue::TypeString;

namespace {

// A failed parse is recorded but does not stop the test; the caller then works on a default-made
// handle.
SuperValue Parse(std::string_view json) {
  auto [sv, err] = NewSVFromBuf(json);
  EXPECT_FALSE(err) << err.Text() << " in " << json;
  return sv ? *sv : SuperValue();
}

std::string Compact(const SuperValue& sv) { return sv.AsJSONString(true); }

// Binary mode keeps CRLF and the byte order mark as they are on disk; the file checks depend on
// both.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(SuperValueMake, FromBytesFilesAndFallbacks) {
  // Empty input, blanks, a second value after the first, a cut-off array and a bare word are all
  // refused. The strict maker returns no value with its error, while the fallback maker returns an
  // empty object.
  for (std::string_view bad : {"", "  ", "{\"a\":1} {}", "[1,2", "nope"}) {
    auto [sv, err] = NewSVFromBuf(bad);
    EXPECT_TRUE(err) << bad;
    EXPECT_FALSE(sv.has_value()) << bad;
    EXPECT_TRUE(NewSVObjectFromBufIfErrThenNew(bad).IsObject()) << bad;
    EXPECT_EQ(NewSVObjectFromBufIfErrThenNew(bad).Length(), 0) << bad;
  }
  // The fallback applies to refused text alone: a valid array stays an array and is not turned
  // into an object.
  SuperValue arr = NewSVObjectFromBufIfErrThenNew("[1, 2]");
  EXPECT_TRUE(arr.IsArray());
  EXPECT_EQ(arr.Length(), 2);
  EXPECT_EQ(Parse(" 7 ").Int(), 7);
  EXPECT_EQ(Parse("7").Int(), 7);

  testsupport::TempDir dir;
  const std::string path = dir.File("bom.json");
  {
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is read below.
    std::ofstream(path, std::ios::binary) << "\xEF\xBB\xBF{\"k\":\"v\"}";
  }
  auto [sv, err] = NewSVFromFile(path);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(sv->StringByName("k", ""), "v");
  auto [none, ferr] = NewSVFromFile(dir.File("missing.json"));
  EXPECT_TRUE(ferr);
  EXPECT_FALSE(none.has_value());

  // Parsing into an existing node: refused text leaves it as it was; a
  // byte order mark is not skipped there.
  SuperValue into = Parse("{\"keep\":1}");
  EXPECT_TRUE(into.JsonParserFromByte("{\"x\":"));
  EXPECT_TRUE(into.JsonParserFromByte("[1] [2]"));
  EXPECT_TRUE(into.JsonParserFromFile(path));
  EXPECT_EQ(Compact(into), "{\"keep\":1}");
  // A successful parse may change the kind of the node, here from object to array.
  EXPECT_FALSE(into.JsonParserFromByte("[1,\"two\"]"));
  EXPECT_EQ(Compact(into), "[1,\"two\"]");
  EXPECT_FALSE(into.JsonParserFromByte2("{\"n\":{\"m\":3}}", false, false));
  EXPECT_EQ(into.IntByPath("n.m", 0), 3);
}

// An empty object or array is read into directly: a refused text gives the
// error NewSVFromBuf gives and leaves it empty, of its kind; the content read
// afterwards stands on its own.
TEST(SuperValueMake, ParsingIntoAnEmptyNode) {
  const std::string doc = R"({"a":[1,{"k":"a text long enough to leave the inline buffer"}],"b":"x"})";
  for (bool second : {false, true}) {
    SCOPED_TRACE(second ? "JsonParserFromByte2" : "JsonParserFromByte");
    auto parse = [&](SuperValue& sv, std::string_view in) {
      return second ? sv.JsonParserFromByte2(in, false, false) : sv.JsonParserFromByte(in);
    };
    // A pooled root, a pooled array root, a standalone object, an empty
    // member of a pooled tree, a settled pooled root.
    for (int target = 0; target < 5; target++) {
      SCOPED_TRACE(target);
      // Only target 3 uses this tree: its empty member n is parsed into, and old must stay
      // untouched beside it.
      SuperValue root = Parse(R"({"old":1,"n":{}})");
      SuperValue sv = target == 0   ? NewSVObject()
                      : target == 1 ? SuperValue(jexsvalue::NewArray(true))
                      : target == 2 ? SuperValue(jexsvalue::NewObject())
                      : target == 3 ? *root.ValueByName("n")
                                    : NewSVObject();
      // Target 4 differs from target 0 only by being settled first. The IsSettled check further
      // down shows that parsing keeps that state and does not bring it about in the others.
      if (target == 4) sv.Settle();
      const std::string empty = target == 1 ? "[]" : "{}";
      // Some of these fail late: "[1,{\"k\":[tru]}]" and "{\"k\":\"v\"} x" break after content has
      // already been read. As the node is read into directly, that content has to be taken out
      // again for it to compare as empty.
      for (std::string_view bad : {"", "  ", "{\"x\":", "[1] [2]", "[1,{\"k\":[tru]}]", "{\"k\":\"v\"} x", "nope"}) {
        utils::Error err = parse(sv, bad);
        ASSERT_TRUE(err) << bad;
        EXPECT_EQ(err.Text(), NewSVFromBuf(bad).second.Text()) << bad;
        EXPECT_EQ(Compact(sv), empty) << bad;
      }
      {
        std::string in = doc;
        ASSERT_FALSE(parse(sv, in));
        // Overwriting the buffer exposes any text still pointing into the input, which would then
        // read as x's.
        in.assign(in.size(), 'x');
      }
      EXPECT_EQ(Compact(sv), doc);
      EXPECT_EQ(sv.IsSettled(), target == 4);
      if (target == 3) {
        EXPECT_EQ(Compact(root), R"({"old":1,"n":)" + doc + "}");
      }
      // The handle on the child is taken before the other two are dropped, so it alone must keep
      // the long text readable. The path 1.k goes to the second element, then to its key k.
      SuperValue a = *sv.ValueByName("a");
      root = SuperValue();
      sv = SuperValue();
      EXPECT_EQ(a.StringByPath("1.k", ""), "a text long enough to leave the inline buffer");
    }
  }
}

TEST(SuperValueMake, ParsedTextOutlivesTheInputBytes) {
  std::optional<SuperValue> sv;
  SuperValue child;
  {
    std::string input = "{\"name\":\"a text long enough to leave the inline buffer\",\"n\":{\"k\":1}}";
    sv = NewSVFromBuf(input).first;
    child = *sv->ValueByName("n");
    SuperValue target = NewSVObject();
    // The same bytes are parsed twice, into a new tree and into an existing object, so that both
    // ways are covered when the buffer is overwritten.
    ASSERT_FALSE(target.JsonParserFromByte(input));
    input.assign(input.size(), 'x');
    EXPECT_EQ(target.StringByName("name", ""), "a text long enough to leave the inline buffer");
  }
  EXPECT_EQ(sv->StringByName("name", ""), "a text long enough to leave the inline buffer");
  sv.reset();  // the handle on the child keeps its node alive
  EXPECT_EQ(child.IntByName("k", 0), 1);
}

TEST(SuperValueMake, ParsingIntoANodeTakesTheParsedContent) {
  // The document has an escaped key and the key d twice. The expected text comes from a fresh
  // parse, so parsing into a node must treat both exactly as NewSVFromBuf does.
  const std::string doc =
      R"({"a\u0041":1,"d":[1,{"k":"a text long enough to leave the inline buffer"}],"d":2,"e":null})";
  const std::string want = Compact(Parse(doc));
  for (bool second : {false, true}) {
    SCOPED_TRACE(second ? "JsonParserFromByte2" : "JsonParserFromByte");
    auto parse = [&](SuperValue& sv, std::string_view in) {
      return second ? sv.JsonParserFromByte2(in, false, false) : sv.JsonParserFromByte(in);
    };
    // A pooled root with content, a member of a pooled tree, a standalone root.
    for (int target = 0; target < 3; target++) {
      SCOPED_TRACE(target);
      SuperValue root = Parse(R"({"old":1,"n":{"x":true}})");
      // For target 0, sv and root are handles on the same node. For target 1 the new content must
      // also show through root, in the place where n was.
      SuperValue sv = target == 0 ? root : target == 1 ? *root.ValueByName("n") : SuperValue(jexsvalue::NewObject());
      {
        std::string in = doc;
        ASSERT_FALSE(parse(sv, in));
        in.assign(in.size(), 'x');
      }
      EXPECT_EQ(Compact(sv), want);
      if (target == 1) {
        EXPECT_EQ(Compact(root), R"({"old":1,"n":)" + want + "}");
      }
      EXPECT_EQ(sv.IntByName("aA", 0), 1);
      // With d present twice, lookup finds the first one: the second is the number 2 and has no
      // element 1.
      EXPECT_EQ(sv.StringByPath("d.1.k", ""), "a text long enough to leave the inline buffer");
      // Arrays and scalars replace the content as well.
      ASSERT_FALSE(parse(sv, " [1,[2],{}] "));
      EXPECT_EQ(Compact(sv), "[1,[2],{}]");
      ASSERT_FALSE(parse(sv, "\"s\""));
      EXPECT_EQ(sv.String(), "s");
      // After a refused text the earlier string "s" must still be there.
      EXPECT_TRUE(parse(sv, "[1,"));
      EXPECT_EQ(sv.String(), "s");
      // The parsed records outlive the tree they came from.
      ASSERT_FALSE(parse(sv, doc));
      SuperValue d = *sv.ValueByName("d");
      root = SuperValue();
      sv = SuperValue();
      EXPECT_EQ(d.StringByPath("1.k", ""), "a text long enough to leave the inline buffer");
    }
  }
}

// ValueByIndex and AsRecord return a handle that may be empty, while ValueByName returns an
// optional. Callers must test the first with IsEmptyHandle and the second with has_value.
TEST(SuperValueNavigation, NoneVersusEmptyHandle) {
  SuperValue arr = Parse("[10,20]");
  SuperValue out = arr.ValueByIndex(5);
  EXPECT_TRUE(out.IsEmptyHandle());
  EXPECT_TRUE(arr.AsRecord(-1).IsEmptyHandle());
  EXPECT_EQ(arr.ValueByIndex(1).Int(), 20);
  EXPECT_FALSE(arr.ValueByName("5").has_value());
  // A name made of digits works as an index into an array; "5" is out of range and "-1" is no
  // index.
  ASSERT_TRUE(arr.ValueByName("1").has_value());
  EXPECT_EQ(arr.ValueByName("1")->Int(), 20);
  EXPECT_FALSE(arr.Exists("-1"));
  EXPECT_TRUE(arr.Exists("0"));
  // Array elements have no key, so their name is empty text.
  EXPECT_EQ(arr.KeyNameByIndex(0), "");
  EXPECT_TRUE(Parse("5").ValueByIndex(0).IsEmptyHandle());

  // Path operations on an empty handle find nothing.
  EXPECT_FALSE(out.ValueByPath("a").has_value());
  EXPECT_FALSE(out.ValueByPathEx().has_value());
  EXPECT_FALSE(out.ExistsByPath(""));
  EXPECT_EQ(out.StringByPath("a", "def"), "def");
  EXPECT_EQ(out.Length(), 0);
}

TEST(SuperValueNavigation, PathForms) {
  // Every dot splits the path, and an empty piece names the member whose key is empty. So "" is
  // one empty piece and finds {"":7}, "." is two and reaches 7, and "m..z" passes through the
  // empty key of m to 2.
  SuperValue withEmpty = Parse(R"({"":{"":7},"a":[{"b":"x"}],"c":{"d.e":1},"m":{"":{"z":2}}})");
  struct Case {
    std::string_view path;
    std::optional<std::string> want;  // compact text of the node found
  } cases[] = {
      {"", R"({"":7})"},
      {".", "7"},
      {"a.0.b", "\"x\""},
      {"a.1.b", std::nullopt},
      {"a.-1", std::nullopt},
      {"a.b", std::nullopt},
      {"c.d.e", std::nullopt},  // a dot inside a key cannot be named
      {"m..z", "2"},
      {"a.0.b.", std::nullopt},
      {"zz", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = withEmpty.ValueByPath(c.path);
    // This has to be a fatal check, because the optionals are dereferenced below on the strength
    // of it.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.path;
    if (got) {
      EXPECT_EQ(Compact(*got), *c.want) << c.path;
    }
    EXPECT_EQ(withEmpty.ExistsByPath(c.path), c.want.has_value()) << c.path;
  }
  EXPECT_FALSE(Parse(R"({"a":1})").ValueByPath("").has_value());
  // Passing the pieces separately avoids the split, so a key containing a dot can be reached. With
  // no pieces at all the node itself is returned.
  EXPECT_EQ(Compact(*withEmpty.ValueByPathEx("c", "d.e")), "1");
  EXPECT_EQ(withEmpty.ValueByPathEx()->Val(), withEmpty.Val());

  // Keys still in escaped form are found by their text.
  SuperValue esc = Parse(R"({"a\"b":{"\u4e2d":1}})");
  EXPECT_EQ(esc.IntByPath("a\"b.中", 0), 1);
}

TEST(SuperValueNavigation, HandlesShareTheNode) {
  SuperValue root = NewSVObject();
  SuperValue a = root.ForceByPath("a");
  // Copying a handle copies no content: b refers to the node of a, so the member made through b
  // appears under root.
  SuperValue b = a;
  b.ForceByPath("x");
  EXPECT_EQ(Compact(root), R"({"a":{"x":{}}})");
  EXPECT_EQ(root.ValueByName("a")->Val(), a.Val());
}

TEST(SuperValueForce, ObjectPaths) {
  SuperValue root = NewSVObject();
  SuperValue inner = root.ForceByPath("a.b");
  EXPECT_EQ(Compact(root), R"({"a":{"b":{}}})");
  EXPECT_TRUE(inner.IsObject());
  EXPECT_EQ(root.ValueByPath("a.b")->Val(), inner.Val());
  // Forcing a path that already leads to an object returns the same node, so repeated calls add
  // nothing.
  EXPECT_EQ(root.ForceByPath("a.b").Val(), inner.Val());
  EXPECT_EQ(Compact(root), R"({"a":{"b":{}}})");

  // A node of the wanted kind is kept with its content, and one of another kind is replaced by an
  // empty one. An index past the end appends: list.7 on an empty list gives one element, not
  // eight. A piece that is no index turns the array into an object, as list.x.k shows.
  struct Case {
    std::string_view json, path;
    bool array;
    std::string_view want;
  } cases[] = {
      {R"({"a":5})", "a", false, R"({"a":{}})"},
      {R"({"a":{"k":1}})", "a", false, R"({"a":{"k":1}})"},
      {R"({"a":[1,2]})", "a", false, R"({"a":{}})"},
      {R"({"a":null})", "a", false, R"({"a":{}})"},
      {R"({"a":{"k":1}})", "a", true, R"({"a":[]})"},
      {R"({"a":[1,2]})", "a", true, R"({"a":[1,2]})"},
      {R"({"list":[]})", "list.7", false, R"({"list":[{}]})"},
      {R"({"list":[1,2]})", "list.0", false, R"({"list":[{},2]})"},
      {R"({"list":[1,2]})", "list.0.k", false, R"({"list":[{"k":{}},2]})"},
      {R"({"list":[1,2]})", "list.x.k", false, R"({"list":{"x":{"k":{}}}})"},
      {R"({"s":"text"})", "s.t", true, R"({"s":{"t":[]}})"},
      {R"({"a":true})", "a.b", false, R"({"a":{"b":{}}})"},
  };
  for (const Case& c : cases) {
    SuperValue v = Parse(c.json);
    SuperValue got = c.array ? v.ForceArrayByPath(c.path) : v.ForceByPath(c.path);
    EXPECT_EQ(Compact(v), c.want) << c.json << " " << c.path;
    EXPECT_EQ(got.IsArray(), c.array) << c.json << " " << c.path;
  }
  // The shared literal nodes are never changed by forcing through them.
  SuperValue t = *Parse(R"({"a":true})").ValueByName("a");
  t.ForceByPath("x");
  // If forcing had changed the shared node for true, this unrelated document would no longer read
  // as "true".
  EXPECT_EQ(Parse(R"({"b":true})").StringByName("b", ""), "true");
}

TEST(SuperValueText, CompactIndentedAndTextForms) {
  SuperValue v = NewSVObject();
  v.Val()->SetKeyString("msg", "成功😀\"\n");
  EXPECT_EQ(v.AsJSONString(true), R"({"msg":"\u6210\u529F\uD83D\uDE00\"\n"})");
  EXPECT_EQ(v.AsJSONString(false), "{\r\n  \"msg\":\"成功😀\\\"\\n\"\r\n}");
  EXPECT_EQ(v.ToString(), v.AsJSONString(false));
  // Empty containers still get both line breaks in the indented form, which leaves a blank line
  // between the brackets.
  EXPECT_EQ(NewSVObject().AsJSONString(false), "{\r\n\r\n}");
  EXPECT_EQ(Parse("[]").AsJSONString(false), "[\r\n\r\n]");

  // Date-times: "/Date(ms)/" in JSON, local time as text.
  SuperValue d = NewSVObject();
  d.Val()->SetKeyTime("t", utils::Time::FromUnix(1600000000, 123000000, utils::Location::Local()));
  // The milliseconds are dropped: 1600000000.123 seconds is written as 1600000000000. The text
  // form below needs a local zone of UTC+8, as that moment is 12:26:40 in UTC.
  EXPECT_EQ(d.AsJSONString(true), R"({"t":"/Date(1600000000000)/"})");
  EXPECT_EQ(d.ValueByName("t")->String(), "2020-09-13 20:26:40");

  SuperValue f = NewSVObject();
  f.Val()->SetKeyFloat("f", 0.1f);
  // 0.1f is widened to 64 bits before printing, which shows the rounding of the 32-bit value.
  EXPECT_EQ(f.ValueByName("f")->String(), "0.10000000149011612");

  SuperValue raw = Parse(R"({"s":"a\"b"})");
  SuperValue s = *raw.ValueByName("s");
  // The type has to be checked before the text is read. An escaped string stays raw after parsing,
  // and the first String() call decodes it in place and changes its type; writing it out
  // afterwards escapes it again.
  EXPECT_EQ(s.Val()->Type(), TypeRawString);
  EXPECT_EQ(s.String(), "a\"b");
  EXPECT_EQ(s.Val()->Type(), TypeString);
  EXPECT_EQ(raw.String(), "{\r\n  \"s\":\"a\\\"b\"\r\n}");
}

TEST(SuperValueText, Files) {
  testsupport::TempDir dir;
  SuperValue v = NewSVObject();
  v.Val()->SetKeyString("名", "值");
  v.Val()->SetKeyInt("n", 1);

  ASSERT_FALSE(v.SaveFile(dir.File("a.json"), true));
  EXPECT_EQ(ReadAll(dir.File("a.json")), "{\"名\":\"值\",\"n\":1}");
  ASSERT_FALSE(v.SaveFile2(dir.File("b.json"), false, true));
  EXPECT_EQ(ReadAll(dir.File("b.json")), R"({"\u540D":"\u503C","n":1})");
  ASSERT_FALSE(Value2File(v.Val(), dir.File("c.json"), true, false, true));
  EXPECT_EQ(ReadAll(dir.File("c.json")), "\xEF\xBB\xBF{\r\n  \"名\":\"值\",\r\n  \"n\":1\r\n}");
  // A shorter value truncates the file; it reads back with the mark skipped.
  ASSERT_FALSE(Value2File(Parse("[1]").Val(), dir.File("c.json"), true, false, false));
  EXPECT_EQ(NewSVFromFile(dir.File("c.json")).first->AsJSONString(true), "[1]");

  // Missing directories are not created; the save returns an error.
  EXPECT_TRUE(v.SaveFile(dir.File("no/such/dir/x.json"), false));
}

}  // namespace
