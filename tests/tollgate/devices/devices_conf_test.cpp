// The station configuration builder: module lists built from forms, the
// receiver command text, the IO list, the merge by module id, the filling
// of station ids and the masking of passwords.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_builder.h"
#include "command_publish.h"
#include "supervalue.h"

namespace tollgate {
namespace {

// Decoding the JSON once halves the backslashes, leaving the four characters \r\n as plain text
// and not a real line break.
const std::string kCrlf = "\\\\r\\\\n";  // the six characters \\r\\n

std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + kCrlf;
  return out;
}

const std::vector<std::string> kHead = {"unlogall",          "CONFIG PSRSMOOTH DISABLE", "CONFIG UNDULATION 0.0",
                                        "config msm 64",     "CONFIG BD3 Enable",        "config rtcmb1cb2a enable"};

// The ids of a module list, in order; fails the test when it is not JSON.
std::vector<std::string> Ids(const std::string& list) {
  auto [v, err] = wrapper::NewSVFromBuf(list);
  EXPECT_FALSE(err) << err.Text() << "\n" << list;
  std::vector<std::string> ids;
  // EXPECT_FALSE does not end the function, so a list that failed to parse has to leave here
  // before v is dereferenced.
  if (!v) return ids;
  for (int64_t i = 0; i < v->Length(); ++i) ids.push_back(v->ValueByIndex(i).StringByName("id", ""));
  return ids;
}

// Returns the first module with this id, so a duplicate further on goes unnoticed. A list that
// does not parse ends in the same "no module" failure, and the empty object lets the caller's
// chained lookups fall back to their defaults instead of dereferencing null.
wrapper::SuperValue Module(const std::string& list, const std::string& id) {
  auto [v, err] = wrapper::NewSVFromBuf(list);
  for (int64_t i = 0; v && i < v->Length(); ++i) {
    if (v->ValueByIndex(i).StringByName("id", "") == id) return v->ValueByIndex(i);
  }
  ADD_FAILURE() << "no module " << id;
  return wrapper::NewSVObject();
}

const std::vector<std::string> kNoneIO = {"IO-1", "IO-2", "IO-3", "IO-4"};

TEST(DevicesConf, ReceiverCommandText) {
  // All blocks off, eph 0: head and trailer only.
  EXPECT_EQ(ReceiverCommandText(0, -1, -1, -1, -1, -1), Lines([] {
              auto v = kHead;
              v.push_back("log COM2 gpgga ontime 10");
              return v;
            }()));
  // Block order BeiDou, GPS, GLONASS, station, Galileo; eph in the ephemeris lines.
  std::vector<std::string> all = kHead;
  for (std::string l : {"log COM2 rtcm1127 ontime 2", "log COM2 rtcm1042 ontime 300", "log COM2 igmas29 ontime 300",
                        "log COM2 igmas30 ontime 300", "log COM2 igmas31 ontime 300", "log COM2 igmas32 ontime 300",
                        "log COM2 rtcm1077 ontime 3", "log COM2 rtcm1019 ontime 300", "log COM2 igmas33 ontime 300",
                        "log COM2 rtcm1087 ontime 5", "log COM2 rtcm1020 ontime 300", "log COM2 rtcm1005 ontime 7",
                        "log rtcm1006 ontime 7", "log COM2 rtcm1033 ontime 7", "log COM2 rtcm1097 ontime 1",
                        "log COM2 rtcm1045 ontime 300", "log COM2 rtcm1046 ontime 300",
                        "log COM2 igmas34 ontime 300", "log COM2 gpgga ontime 10"}) {
    all.push_back(l);
  }
  // The arguments do not follow the order of the output blocks. After eph come BeiDou 2, GLONASS
  // 5, GPS 3, Galileo 1 and station 7, while GPS is printed before GLONASS and the station before
  // Galileo. The values all differ, so a swapped pair would show up. The closing gpgga line keeps
  // its own 10.
  EXPECT_EQ(ReceiverCommandText(300, 2, 5, 3, 1, 7), Lines(all));
  // Inside gnss-data the text decodes to lines ending in backslash-r backslash-n.
  auto [v, err] = wrapper::NewSVFromBuf(Datarate(0, -1, -1, -1, -1, -1));
  ASSERT_FALSE(err);
  // Twelve characters are the eight of "unlogall" plus the four of the decoded line ending.
  EXPECT_EQ(v->StringByPath("conf.writestr", "").substr(0, 12), "unlogall\\r\\n");
}

struct FormCase {
  const char* name;
  std::string form;
  std::vector<std::string> ids;  // empty: the build is refused
};

TEST(DevicesConf, ModuleListTable) {
  const std::vector<std::string> base = {"local-logger", "fatal-log", "net-logger", "ex", "rawfile", "gnss-rtcm"};
  // Wraps the modules that depend on the form between the six fixed ones in front and the two
  // fixed ones at the end, so each case lists only what its form changes.
  auto with = [&](std::vector<std::string> mid) {
    auto v = base;
    v.insert(v.end(), mid.begin(), mid.end());
    v.push_back("distribution-sign");
    v.push_back("local-filesvr");
    return v;
  };
  auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // A form may sit in an array or under a key of an object. A missing data_rate counts as zeros
  // and yields gnss-data, while eph -1 drops it. An incomplete collector or IO entry is left out
  // quietly, but an interval that is not a number refuses the whole build. The IO id comes from
  // the type and not the slot: io_3 with ntripsvr becomes IO-1 and io_1 with tcpsvr becomes IO-4,
  // then the unused IO-2 and IO-3 follow as NONE forms.
  const std::vector<FormCase> cases = {
      {"empty form: gnss-data from zeros, NONE IO forms", "[{}]", with(plus({"gnss-data"}, kNoneIO))},
      {"eph -1: no gnss-data", R"([{"data_rate":{"eph":-1}}])", with(kNoneIO)},
      {"collector with all three", R"({"a":{"vey_collector":{"addr":"h","port":"1","interval":"5"},"data_rate":{"eph":-1}}})",
       with(plus({"core_vey_wsclt", "vey-collector"}, kNoneIO))},
      {"collector without port", R"([{"vey_collector":{"addr":"h","port":"","interval":"5"},"data_rate":{"eph":-1}}])",
       with(kNoneIO)},
      {"interval not a number", R"([{"vey_collector":{"addr":"h","port":"1","interval":"5,\"x\":1"}}])", {}},
      {"interval 1.5 is a number", R"([{"vey_collector":{"addr":"h","port":"1","interval":"1.5"},"data_rate":{"eph":-1}}])",
       with(plus({"core_vey_wsclt", "vey-collector"}, kNoneIO))},
      {"interval 1.5.1", R"([{"vey_collector":{"addr":"h","port":"1","interval":"1.5.1"}}])", {}},
      {"io_0 and io_5 ignored",
       R"([{"data_rate":{"eph":-1},"io":{"io_0":{"type":"tcpclt","addr":"a"},"io_5":{"type":"tcpclt","addr":"b"}}}])",
       with(kNoneIO)},
      {"io_2 tcpclt without addr",
       R"([{"data_rate":{"eph":-1},"io":{"io_2":{"type":"tcpclt","addr":""}}}])", with(kNoneIO)},
      {"type decides the id; NONE forms after",
       R"([{"data_rate":{"eph":-1},"io":{"io_3":{"type":"ntripsvr","addr":"a"},"io_1":{"type":"tcpsvr","addr":"b"}}}])",
       with({"IO-1", "IO-4", "IO-2", "IO-3"})},
      {"addr holding IO-3 and a quote",
       R"([{"data_rate":{"eph":-1},"io":{"io_2":{"type":"tcpclt","addr":"IO-3 \"x"}}}])",
       with({"IO-2", "IO-1", "IO-3", "IO-4"})},
      {"not JSON", "[{", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [list, err] = BuildModuleList(c.form);
    if (c.ids.empty()) {
      EXPECT_TRUE(err);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(Ids(list), c.ids);
    // A module that is left out must not leave its separator behind. The raw text is searched, so
    // the check does not depend on how strict the parser is.
    EXPECT_EQ(list.find(", ,"), std::string::npos);
    EXPECT_EQ(list.find("[,"), std::string::npos);
  }
}

TEST(DevicesConf, ModuleValuesAndLayout) {
  // The base URL is shared state that is read while the list is built. It is put back right after
  // the build and before the first assertion, so a failure here cannot carry the test address into
  // other tests.
  SetPublicBaseURL("http://example.test:6109");
  const std::string form =
      R"([{"local_log":{"file":"a.log"},"net_log":{"net_file":"10.0.0.1:80"},"data_storage":{"path":"/d"},)"
      R"("vey_collector":{"addr":"h","port":"9","interval":30},"data_rate":{"eph":-1},)"
      R"("io":{"io_1":{"type":"ntripsvr","addr":"c:2101","pass":"p\"w"},"io_3":{"type":"ntripclt","addr":"d","user":"u","pass":"q"}}}])";
  auto [list, err] = BuildModuleList(form);
  SetPublicBaseURL(kDefaultPublicBaseURL);
  ASSERT_FALSE(err) << err.Text();
  // ", " between builders, "," inside one.
  EXPECT_NE(list.find(R"("filename":"a.log"}}, {"id":"net-logger")"), std::string::npos) << list;
  EXPECT_NE(list.find(R"("maxfilesize":"50M"}},{"id":"fatal-log")"), std::string::npos) << list;
  EXPECT_EQ(Module(list, "local-logger").StringByPath("conf.format", ""), "%s");
  EXPECT_EQ(Module(list, "net-logger").StringByPath("conf.url", ""), "http://10.0.0.1:80");
  EXPECT_EQ(Module(list, "core_vey_wsclt").StringByPath("conf.url", ""), "ws://h:9/ws/cmd/service");
  EXPECT_EQ(Module(list, "vey-collector").IntByPath("conf.status_o.interval", 0), 30);
  EXPECT_EQ(Module(list, "IO-1").StringByPath("conf.pass", ""), "p\"w");
  // The build leaves the placeholders in place: the ntripsvr entry keeps $mp$ and the ntripclt
  // entry $topic$. FillStationIds replaces them later, so one built list can serve many stations.
  EXPECT_EQ(Module(list, "IO-1").StringByPath("conf.mountpoint", ""), "$mp$");
  EXPECT_EQ(Module(list, "IO-3").StringByPath("conf.mountpoint", ""), "$topic$");
  EXPECT_EQ(Module(list, "distribution-sign").StringByPath("conf.url", ""),
            "http://example.test:6109/vey-robot/distribution/sign?appuuid=$appuuid$");
  // The two configured IO modules come first, then the NONE forms for the ids still free. With eph
  // -1 there is no gnss-data.
  EXPECT_EQ(Ids(list), (std::vector<std::string>{"local-logger", "fatal-log", "net-logger", "ex", "rawfile",
                                                 "gnss-rtcm", "core_vey_wsclt", "vey-collector", "IO-1", "IO-3",
                                                 "IO-2", "IO-4", "distribution-sign", "local-filesvr"}));
  // The filled station ids are escaped too.
  const std::string filled = FillStationIds(list, "st\"1", "MP\\1");
  // Module parses the filled text again, so an unescaped quote or backslash in a station id would
  // break the JSON and fail the lookup.
  EXPECT_EQ(Module(filled, "IO-1").StringByPath("conf.mountpoint", ""), "MP\\1");
  EXPECT_EQ(Module(filled, "IO-3").StringByPath("conf.output.topic", ""), "st\"1");
}

struct MergeCase {
  const char* name;
  const char* target;
  const char* source;
  const char* want;
};

// Source items are taken in order and compared with the target as it grows. In the second case c
// with v 1 is appended, so c with v 2 then finds its id taken and is dropped. In the third, an
// item without an id counts as having the empty id and blocks the one that spells it out.
TEST(DevicesConf, MergeByIdTable) {
  const std::vector<MergeCase> cases = {
      {"target wins, others appended in order", R"([{"id":"a","v":1},{"id":"b"}])",
       R"([{"id":"c"},{"id":"a","v":2},{"id":"d"}])", R"([{"id":"a","v":1},{"id":"b"},{"id":"c"},{"id":"d"}])"},
      {"appended items compared too", R"([{"id":"a"}])", R"([{"id":"c","v":1},{"id":"c","v":2}])",
       R"([{"id":"a"},{"id":"c","v":1}])"},
      {"missing id is the empty id", R"([{"id":"a"}])", R"([{"v":1},{"id":"","v":2}])", R"([{"id":"a"},{"v":1}])"},
      {"empty target receives nothing", "[]", R"([{"id":"a"}])", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [t, terr] = wrapper::NewSVFromBuf(c.target);
    auto [s, serr] = wrapper::NewSVFromBuf(c.source);
    auto [w, werr] = wrapper::NewSVFromBuf(c.want);
    ASSERT_TRUE(t && s && w);
    // The merge changes the target in place and returns an error value, which must be unset here.
    // The object target further down has to be refused.
    ASSERT_FALSE(MergeModuleList(*t, *s));
    EXPECT_EQ(t->AsJSONBytes(true), w->AsJSONBytes(true));
  }
  auto [obj, oerr] = wrapper::NewSVFromBuf(R"({"id":"a"})");
  auto [arr, aerr] = wrapper::NewSVFromBuf(R"([{"id":"a"}])");
  EXPECT_TRUE(MergeModuleList(*obj, *arr));
  // Written indented with CRLF.
  EXPECT_NE(arr->AsJSONBytes(false).find("\r\n  "), std::string::npos);
}

TEST(DevicesConf, MaskPasswords) {
  // Masking works on the text and keeps its spacing, as the blanks around the second colon show.
  // The escaped quote belongs to the value, so "cret" must not survive, and the number 12 becomes
  // a quoted mask.
  EXPECT_EQ(MaskPasswords(R"({"list":[{"conf":{"pass":"se\"cret","user":"u"}},{"conf":{"pass" : 12}}]})"),
            R"({"list":[{"conf":{"pass":"***","user":"u"}},{"conf":{"pass" : "***"}}]})");
  // Only the exact key "pass" is masked; longer keys that begin with it keep their values.
  EXPECT_EQ(MaskPasswords(R"({"password":"x","passx":"y"})"), R"({"password":"x","passx":"y"})");
  EXPECT_EQ(MaskPasswords("plain text"), "plain text");
}

}  // namespace
}  // namespace tollgate
