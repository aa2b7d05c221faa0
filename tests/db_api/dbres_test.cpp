// Resource registry: the file forms, replacement and cleaning by kind and
// group, whole-set reloads that keep the old set on a bad file, the host's
// resolution hook and the "check" conditions with their refusal replies.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <thread>

#include "dbcomm_types.h"
#include "dbres.h"
#include "fileutil.h"
#include "temp_dir.h"

namespace PrjHttpServ {
namespace {

// As the loops below feed many texts through here, a text that does not parse is named in the
// failure and the case goes on with an empty handle.
SuperValue Obj(std::string_view json) {
  auto [sv, err] = wrapper::NewSVFromBuf(json);
  EXPECT_FALSE(err) << err.Text() << " in " << json;
  return sv ? *sv : SuperValue();
}

// Renders the definition as text, so one comparison covers its whole content. An id with no
// definition gives "none", which no JSON object could render to.
std::string Def(const std::string& id) {
  auto d = GetDBRes(id);
  return d ? d->AsJSONBytes(true) : std::string("none");
}

// The registry belongs to the process and not to a test, so what one test registers would be
// visible to the next.
class DBResTest : public ::testing::Test {
 protected:
  // Covers kinds 0 to 2 with no group and with group "g". A test that registers under another kind
  // or group has to have it added here, as cleaning works on exact pairs.
  void SetUp() override {
    for (int t = 0; t < 3; ++t) {
      DBResCleanEx(t, "");
      DBResCleanEx(t, "g");
    }
  }
};

// In the first case three entries give a count of 2, and "p.b", which came without a "conf", still
// reads as "none". A "list" hides its sibling keys, so "z" is not registered, and an inner "id"
// replaces the key: "m" is stored as "n".
TEST_F(DBResTest, FileFormsAndEntries) {
  struct Case {
    const char* json;
    const char* prefix;
    int count;
    std::vector<std::pair<const char*, const char*>> want;  // id -> definition, "none"
  } cases[] = {
      {R"([{"id":"a","conf":{"x":1}},{"conf":{"y":2}},{"id":"b"}])", "p.", 2,
       {{"p.a", R"({"x":1})"}, {"p.b", "none"}}},
      {R"({"list":[{"id":"a","conf":{}}],"x":{"id":"z","conf":{}}})", "", 1, {{"a", "{}"}, {"z", "none"}}},
      {R"({"plugins":{"m":{"$sel":{}}}})", "", 1, {{"m", R"({"$sel":{}})"}}},
      {R"({"m":{"id":"n","conf":{"c":1}},"k":{"$update":{}}})", "", 2,
       {{"n", R"({"c":1})"}, {"k", R"({"$update":{}})"}, {"m", "none"}}},
      {"[]", "", 0, {}},
      {"{}", "", 0, {}},
      {"5", "", 0, {}},
      {R"({"list":7})", "", 0, {}},
  };
  for (const auto& c : cases) {
    // Empties the registry before each case; otherwise an id expected to be "none" could still be
    // there from an earlier one.
    SetUp();
    auto [n, err] = RegisterDBResFromJson(c.prefix, Obj(c.json), 1, "");
    // A form with nothing to register, even a bare number, is a count of 0 and not an error.
    EXPECT_FALSE(err);
    EXPECT_EQ(n, c.count) << c.json;
    for (const auto& [id, def] : c.want) EXPECT_EQ(Def(id), def) << c.json << " " << id;
  }
}

// An id has one owner. Registering "a" again under kind 2 replaces the definition and moves it to
// that kind.
TEST_F(DBResTest, ReplaceAndCleanByKindAndGroup) {
  RegisterDBResEx("a", Obj(R"({"v":1})"), 1, "");
  RegisterDBResEx("a", Obj(R"({"v":2})"), 2, "");
  EXPECT_EQ(Def("a"), R"({"v":2})");
  RegisterDBResEx("b", Obj("{}"), 1, "g");
  RegisterDBResEx("c", Obj("{}"), 1, "");
  // Removes "a" altogether; the first definition does not come back.
  DBResCleanEx(2, "");
  EXPECT_EQ(Def("a"), "none");  // the second kind took the id over
  // An empty group is a group of its own and no wildcard: "c" goes, while "b" of the same kind
  // stays because it belongs to "g".
  DBResCleanEx(1, "");
  EXPECT_EQ(Def("b"), "{}");
  EXPECT_EQ(Def("c"), "none");
  ASSERT_TRUE(GetDBResRec("b"));
  EXPECT_EQ(GetDBResRec("b")->groupid, "g");
}

TEST_F(DBResTest, FilesLoadSettledAndBadFilesChangeNothing) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/app.res";
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the next line reads it.
  std::ofstream(path) << R"({"r1":{"$sel":{"sql":"select \u0031"}},"r2":{"$update":{}}})";
  // Registered under another kind, so it must outlive each reload of kind 1 below.
  RegisterDBResEx("other", Obj("{}"), 2, "");
  auto [n, err] = ReloadDBResFromFile("", path, 1, "");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(n, 2);
  ASSERT_TRUE(GetDBRes("r1"));
  EXPECT_TRUE(GetDBRes("r1")->IsSettled());
  EXPECT_EQ(GetDBRes("r1")->StringByPath("$sel.sql", ""), "select 1");

  std::ofstream(path) << R"({"r3":{})";  // not JSON
  auto [n2, err2] = ReloadDBResFromFile("", path, 1, "");
  EXPECT_TRUE(err2);
  EXPECT_EQ(n2, 0);
  EXPECT_NE(Def("r1"), "none");  // the loaded set stays
  // A file that cannot be opened fails in the same way as one that cannot be parsed: an error and
  // a count of 0.
  auto [n3, err3] = RegisterDBResFromFile("", dir.path() + "/missing.res", 1, "");
  EXPECT_TRUE(err3);
  EXPECT_EQ(n3, 0);

  // The new file no longer names "r1", and a reload replaces the whole set of its kind and group,
  // so "r1" must disappear and not just be left alone.
  std::ofstream(path) << R"({"r3":{"$sel":{}}})";
  auto [n4, err4] = ReloadDBResFromFile("", path, 1, "");
  ASSERT_FALSE(err4);
  EXPECT_EQ(n4, 1);
  EXPECT_EQ(Def("r1"), "none");  // replaced in one swap
  EXPECT_EQ(Def("r3"), R"({"$sel":{}})");
  EXPECT_EQ(Def("other"), "{}");
}

// What may replace a resource file: the file forms holding resources with
// their definitions, not the plug-in's error reply nor any other JSON; a
// reload of such a file keeps the loaded set.
TEST_F(DBResTest, OnlyResourceListsReplaceTheFile) {
  struct Case {
    const char* json;
    const char* err;  // "" none
  } cases[] = {
      {R"({"r1":{"$sel":{}},"r2":{"__datasource":"logs","check":{},"$update":{}}})", ""},
      {R"([{"id":"a","conf":{"$sel":{}}},{"id":"b","conf":{"$update":{}}}])", ""},
      {R"({"code":0,"list":[{"id":"a","conf":{"$sel":{}}}]})", ""},
      {R"({"plugins":{"m":{"$update":{}}}})", ""},
      {R"({"m":{"id":"n","conf":{"$sel":{}}}})", ""},
      {R"({"code":{"$sel":{}}})", ""},  // a resource named "code"
      // replies of other shapes: objects read as resources without a definition
      {R"({"error":{"message":"maintenance"}})",
       R"(not a resource list: entry "error" has neither "$sel" nor "$update")"},
      {R"({"data":{"items":[]}})", R"(not a resource list: entry "data" has neither "$sel" nor "$update")"},
      {R"({"r1":{"$sel":{}},"r2":{}})", R"(not a resource list: entry "r2" has neither "$sel" nor "$update")"},
      {R"({"list":[{"id":"a","conf":{}}]})", R"(not a resource list: entry "0" has neither "$sel" nor "$update")"},
      {R"([{"id":"a","conf":{"$sel":{}}},{"id":"b"}])", R"(not a resource list: entry "1" has no "conf")"},
      {R"([{"conf":{"$sel":{}}}])", R"(not a resource list: entry "0" has no "id")"},
      {R"({"r":{"$sel":[]}})", R"(not a resource list: "$sel" of entry "r" is not an object)"},
      {R"({"r":{"$update":{},"check":"x"}})", R"(not a resource list: "check" of entry "r" is not an object)"},
      {R"({"r":{"$sel":{},"__datasource":1}})", R"(not a resource list: "__datasource" of entry "r" is not a text)"},
      // no resource: a file of these would leave every resource missing
      {"[]", "not a resource list: no resource"},
      {"{}", "not a resource list: no resource"},
      {R"({"list":[]})", "not a resource list: no resource"},
      {R"({"list":{}})", "not a resource list: no resource"},
      {R"({"code":-1,"msg":"plug-in busy"})", "plug-in busy"},
      {R"({"code":"7","list":[]})", "plug-in service answered code 7"},
      {R"({"code":0})", R"(not a resource list: entry "code" is not an object)"},
      {R"({"ok":true,"r1":{}})", R"(not a resource list: entry "ok" is not an object)"},
      {R"([{"id":"a","conf":{"$sel":{}}},3])", R"(not a resource list: entry "1" is not an object)"},
      {R"([{"id":"a","conf":"x"}])", R"(not a resource list: "conf" of entry "0" is not an object)"},
      {R"({"list":7})", "not a resource list: no list of entries"},
      {R"("busy")", "not a resource list: neither an object nor an array"},
      {"5", "not a resource list: neither an object nor an array"},
  };
  // The full message is compared, as it has to name the entry: by its key in an object, by its
  // index in an array, so the second element is entry "1". A nonzero "code" is taken as a failure
  // reply, and its "msg", if there is one, becomes the error text.
  for (const auto& c : cases) EXPECT_EQ(CheckResList(Obj(c.json)).Text(), c.err) << c.json;

  // The bytes of a package: the reader's bound and parse first.
  const std::string res = R"({"r1":{"$sel":{}}})";
  // Spaces after the value are valid JSON, so the padding brings the text to exactly the limit
  // without changing its meaning. One byte more is refused, by size.
  std::string atBound = res + std::string(utils::kConfigFileMaxBytes - res.size(), ' ');
  EXPECT_FALSE(CheckResPackage(atBound));
  // The three bytes in front are the UTF-8 byte order mark, which must not count as broken JSON.
  EXPECT_FALSE(CheckResPackage("\xEF\xBB\xBF" + res));
  EXPECT_EQ(CheckResPackage(atBound + " ").Text(), "package larger than 4194304 bytes");
  EXPECT_TRUE(CheckResPackage(R"({"r1":)"));
  EXPECT_TRUE(CheckResPackage(""));
  EXPECT_EQ(CheckResPackage(R"({"list":[]})").Text(), "not a resource list: no resource");

  testsupport::TempDir dir;
  const std::string path = dir.path() + "/app.res";
  std::ofstream(path) << R"({"r1":{"$sel":{}}})";
  ASSERT_FALSE(ReloadDBResFromFile("", path, 1, "").second);
  // This reply is well-formed JSON, so parsing alone would let it through. Its own message becomes
  // the error, "r1" keeps its definition, and "msg" does not turn into a resource.
  std::ofstream(path) << R"({"code":-1,"msg":"plug-in busy"})";
  auto [n, err] = ReloadDBResFromFile("", path, 1, "");
  EXPECT_EQ(n, 0);
  EXPECT_EQ(err.Text(), "plug-in busy");
  EXPECT_EQ(Def("r1"), R"({"$sel":{}})");
  EXPECT_EQ(Def("msg"), "none");
}

// A package is written only over a regular file or where nothing is yet:
// the kind of what the name (its links followed) stands for decides.
TEST_F(DBResTest, PackagesReplaceOnlyRegularFiles) {
  testsupport::TempDir dir;
  // Nobody reads from this pipe, and opening a FIFO for writing normally waits for a reader. A
  // check that opened its target in that way would hang here.
  const std::string fifo = dir.File("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(dir.File("plain")) << "{}";
  ASSERT_EQ(::mkdir(dir.File("sub").c_str(), 0700), 0);
  struct Case {
    std::string name;
    // A relative target is resolved from the directory that holds the link, so the bare names
    // point to the entries made above.
    const char* linkTo;  // nullptr: no link
    const char* kind;    // "" taken
  } cases[] = {
      {"plain", nullptr, ""},
      {"missing", nullptr, ""},
      {"to-plain", "plain", ""},
      {"dangling", "nowhere", ""},
      {"pipe", nullptr, "a FIFO"},
      {"to-pipe", "pipe", "a FIFO"},
      {"to-to-pipe", "to-pipe", "a FIFO"},
      {"to-null", "/dev/null", "a character device"},
      {"sub", nullptr, "a directory"},
  };
  // The order of the table matters: "to-to-pipe" points to a link that the case before it creates,
  // and it has to exist when the target is looked up.
  for (const auto& c : cases) {
    const std::string path = dir.File(c.name);
    if (c.linkTo) {
      ASSERT_EQ(::symlink(c.linkTo, path.c_str()), 0) << c.name;
    }
    const utils::Error err = CheckResFileTarget(path);
    // An empty kind means the name may be written. That includes a link whose target does not
    // exist, as nothing is there to be replaced.
    if (!*c.kind) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      // The message quotes the path as it was given, not what its links lead to, and adds the kind
      // found at their end.
      EXPECT_EQ(err.Text(), utils::Sprintf("resource file %q is not a regular file (%s): not replaced", path, c.kind))
          << c.name;
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  // The refusals must also have left the pipe itself in place.
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Readers never see the file's set half loaded while reloads swap it.
TEST_F(DBResTest, ReadersSeeWholeSets) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/app.res";
  {
    // The inner block closes the stream, so the whole file is on disk before the first load.
    std::ofstream f(path);
    f << "{";
    // Each text repeats the number of its id, "r12" with "s12", so a reader can check any entry
    // without knowing which reload it came from.
    for (int i = 0; i < 200; ++i) f << (i ? "," : "") << "\"r" << i << "\":{\"$sel\":{\"sql\":\"s" << i << "\"}}";
    f << "}";
  }
  ASSERT_FALSE(ReloadDBResFromFile("", path, 1, "").second);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  // Three parties: the two readers and the main thread. The reloads begin only when both readers
  // are ready to read.
  std::latch start(3);
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&, t] {
      start.arrive_and_wait();
      while (!stop) {
        // The readers start at 0 and 1 and go in steps of 7, so they look at different ids spread
        // over the whole set.
        for (int i = t; i < 200; i += 7) {
          auto d = GetDBRes("r" + std::to_string(i));
          // The file does not change, so each id must be found at any moment. A reload that
          // cleared the old set before filling the new one would show as a missing entry.
          if (!d || d->StringByPath("$sel.sql", "") != "s" + std::to_string(i)) ++torn;
        }
      }
    });
  }
  start.arrive_and_wait();
  for (int k = 0; k < 30; ++k) ASSERT_FALSE(ReloadDBResFromFile("", path, 1, "").second);
  // The readers loop until this is set, so it has to come before the joins.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
}

// A record with no real exchange behind it: replies land in the writer.
struct Exchange {
  PrjHttpUtils::ResponseWriter w;
  PrjHttpUtils::HttpRequest r;
  // Members are initialised in the order they are declared, so the writer and the request have to
  // stand above the record that is built from them.
  HttpRec rec{w, r};
};

TEST_F(DBResTest, ResolutionAsksTheHostFirst) {
  RegisterDBResEx("res", Obj(R"({"v":1})"), 1, "");
  Exchange ex;
  // With no hook set, the registry alone answers.
  EXPECT_EQ(ResolveDBRes(ex.rec, "res")->AsJSONBytes(true), R"({"v":1})");
  // The hook gives three kinds of answer: handled with an empty definition, handled with its own,
  // and not handled.
  ex.rec.OnActionEx = [](int code, const std::vector<std::any>& args) -> std::pair<bool, std::any> {
    EXPECT_EQ(code, ActGetResConf);
    const auto id = std::any_cast<std::string>(args.at(0));
    if (id == "res") return {true, std::any(SuperValue())};  // an empty handle: missing
    if (id == "host") return {true, std::any(Obj(R"({"h":1})"))};
    return {false, std::any()};
  };
  // A handled answer is final, even an empty one: the registered "res" is not used as a fallback.
  EXPECT_FALSE(ResolveDBRes(ex.rec, "res").has_value());
  EXPECT_EQ(ResolveDBRes(ex.rec, "host")->AsJSONBytes(true), R"({"h":1})");
  RegisterDBResEx("other", Obj("{}"), 1, "");
  // The hook does not handle this id, so the lookup goes on to the registry.
  EXPECT_TRUE(ResolveDBRes(ex.rec, "other").has_value());
}

// The value is a list split at commas, and one whole element has to match: "ab" fails against
// "a,b", and "a b" is a single element that "a" does not match. A trailing comma adds an empty
// element, so "a," accepts an empty variable. The refusal adds "code" -1 and leaves out an
// "errcode" of 0.
TEST_F(DBResTest, CheckConditions) {
  struct Case {
    const char* check;
    const char* userid;  // nullptr: the host does not know the variable
    bool pass;
    const char* reply;
  } cases[] = {
      {R"({"userid":{"value":"a,b","errcode":10002,"msg":"m"}})", "b", true, ""},
      {R"({"userid":{"value":"a,b","errcode":10002,"msg":"m"}})", "ab", false,
       R"({"errcode":10002,"msg":"m","code":-1})"},
      {R"({"userid":{"value":"a,b"}})", "", false, R"({"code":-1})"},
      {R"({"userid":{"value":"b"}})", "b", true, ""},
      {R"({"userid":{"value":"a b","msg":"x"}})", "a", false, R"({"msg":"x","code":-1})"},
      {R"({"userid":{"value":"$$NOTEMPTY$$"}})", "u", true, ""},
      {R"({"userid":{"value":"$$NOTEMPTY$$","errcode":0}})", "", false, R"({"code":-1})"},
      {R"({"userid":{"value":"a,"}})", "", true, ""},
      {R"({"other":{"value":"","errcode":7}})", nullptr, false, R"({"errcode":7,"code":-1})"},
      // the first failing condition replies; later ones are not asked
      {R"({"userid":{"value":"z","errcode":1},"other":{"value":"","errcode":2}})", "u", false,
       R"({"errcode":1,"code":-1})"},
  };
  for (const auto& c : cases) {
    Exchange ex;
    std::vector<std::string> asked;
    ex.rec.OnActionEx = [&](int code, const std::vector<std::any>& args) -> std::pair<bool, std::any> {
      EXPECT_EQ(code, ActCheckVar);
      const auto name = std::any_cast<std::string>(args.at(0));
      asked.push_back(name);
      // A null in the table makes the hook decline, so the variable is unknown, which is a
      // different case from one that is known and empty.
      if (name == "userid" && c.userid) return {true, std::any(std::string(c.userid))};
      return {false, std::any()};
    };
    EXPECT_EQ(checkVarByResConf(Obj(c.check), ex.rec), c.pass) << c.check << " " << (c.userid ? c.userid : "-");
    // A passed check writes nothing, which leaves the reply free for the request that follows it.
    EXPECT_EQ(ex.w.Body(), c.reply) << c.check;
  }
  Exchange noHook;
  // Without a hook no variable can be known, so the condition fails. A definition with no
  // conditions at all passes.
  EXPECT_FALSE(checkVarByResConf(Obj(R"({"userid":{"value":""}})"), noHook.rec));
  EXPECT_TRUE(checkVarByResConf(std::nullopt, noHook.rec));
}

}  // namespace
}  // namespace PrjHttpServ
