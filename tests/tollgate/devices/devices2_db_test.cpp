// Configuration records, the station's fetch, the machine readings, the
// firmware and version commands, the strategy routes and both polls against
// the application tables, with the hand-shake clock driven by hand; and each
// of them refusing a database that cannot be reached.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_harness.h"
#include "datasource.h"
#include "daohelper.h"
#include "db_facts.h"
#include "db_text.h"
#include "dbrows.h"
#include "eventually.h"
#include "httprec.h"
#include "log_capture.h"
#include "process.h"
#include "sql_queues.h"
#include "dbcomm_service.h"
#include "config_builder.h"
#include "records.h"
#include "upgrade.h"
#include "command_publish.h"
#include "registry.h"
#include "schema_fixture.h"
#include "wshttpclt.h"
#include "ws_relay.h"
#include "test_writes.h"

namespace tollgate {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::SchemaDbs;
using Rows = std::vector<std::vector<std::string>>;

// Calls the HTTP handlers directly, one Exchange per request, and compares the reply with what the
// handler left behind: rows in the main and logs databases, the records in deviceVerMap and
// deviceStrategyMap, and the frames that reached the relay. Data sources, log queues and the
// hand-shake clock are set once for the suite; the relay and its client are new for each test.
// Tables, maps and clock_ carry over between tests, so each test uses its own id prefix. Rows that
// go through a queue arrive later and are awaited with Becomes or Eventually.
class Devices2Test : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    auto [dbs, err] = SchemaDbs::Build("devices2");
    // Kept before the check, so that the tear-down can still drop what a failed build left.
    dbs_ = dbs;
    ASSERT_FALSE(err) << err.Text();
    PrjConf::ConfigDatasourceAll("main", dbs_.MainConn(), "mysql", "mysql", "", "");
    PrjConf::ConfigDatasourceAll("logs", dbs_.LogsConn(), "mysql", "mysql", "", "");
    logsDbExecQueue().ConfigWorkNum(1, 2);
    logsDbExecQueue().StartDBExecQueueService("logs");
    // This queue runs on the system clock, so queued rows arrive in real time while the hand-shake
    // clock stands still.
    StartSqlTextQueue(logDbQueue(), "logs", utils::SystemClock::Instance(), 20 * utils::Millisecond);
    // The handlers take their time from clock_ from here on, which lets the tests compare stored
    // times to the second.
    SetHandshakeClock(&clock_);
  }
  static void TearDownTestSuite() {
    SetHandshakeClock(nullptr);
    // The publisher holds the client of the last test. TearDown leaves it in place because the
    // next SetUp replaces it.
    SetCommandPublisher(nullptr);
    PrjConf::RemoveDatasource("main");
    PrjConf::RemoveDatasource("logs");
    if (dbs_.Facts().port) dbs_.Drop();
  }

 protected:
  void SetUp() override {
    clt_ = PrjHttpWs::NewWsHttpClt(relay_.Url("/ws/cmd/service"), "");
    // The client runs on its own thread, because Start returns only after Stop. The lambda copies
    // the shared pointer, so the client lives as long as the thread uses it.
    runner_ = std::thread([c = clt_] { c->Start(); });
    // The publisher is set only once the connection stands; a command sent earlier would have no
    // connection to go out on.
    ASSERT_TRUE(Eventually([&] { return clt_->IsConnected(); }));
    SetCommandPublisher([c = clt_](std::string_view topic, std::string_view text) {
      return c->PublishMessage(topic, text);
    });
    main_ = dbs_.OpenMain();
    logs_ = dbs_.OpenLogs();
    ASSERT_TRUE(main_ && logs_);
  }
  void TearDown() override {
    // Stop has to come first: join waits for Start to return, and a thread destroyed without a
    // join ends the process.
    clt_->Stop();
    runner_.join();
  }
  void Exec(dbutils::DBConn& c, const std::string& sql) {
    auto [r, err] = dbtest::W(c).Exec(sql);
    // A fatal assertion in a helper leaves just the helper. The test itself runs on, with the
    // failure recorded.
    ASSERT_FALSE(err) << sql << ": " << err.Text();
  }
  Rows Query(dbutils::DBConn& c, const std::string& sql) {
    auto [rows, err] = testsupport::QueryTexts(c, sql);
    EXPECT_FALSE(err) << err.Text();
    return rows;
  }
  // Rows written through a queue: true once the query gives want.
  bool Becomes(dbutils::DBConn& c, const std::string& sql, const Rows& want) {
    // Compares the whole result, so a surplus row keeps this waiting just as a missing one does,
    // until the time runs out.
    if (Eventually([&] { return Query(c, sql) == want; })) return true;
    ADD_FAILURE() << sql << " gave " << testing::PrintToString(Query(c, sql));
    return false;
  }
  // Picks the relay's frames by their "__topic" member, in the order the relay lists them. The
  // relay is new for each test, so the counts start at zero.
  std::vector<std::string> FramesOn(const std::string& topic) {
    std::vector<std::string> out;
    for (const auto& f : relay_.Frames()) {
      if (testsupport::JsonStringMember(f, "__topic") == topic) out.push_back(f);
    }
    return out;
  }
  // The hand-shake clock's present time in the form the tables store. Until a test advances the
  // clock, two calls give the same text.
  static std::string NowText() { return utils::Now(clock_).Local().Format("2006-01-02 15:04:05"); }

  // One request with its response. The response and the request are declared before rec, which is
  // built on them, and so are destroyed after it.
  struct Exchange {
    PrjHttpUtils::ResponseWriter w;
    PrjHttpUtils::HttpRequest r;
    std::unique_ptr<PrjHttpUtils::HttpRec> rec;
    explicit Exchange(const std::string& body, const std::string& query = "", const std::string& method = "POST") {
      r.Method = method;
      r.RawQuery = query;
      r.Path = "/x";
      r.RequestURI = "/x" + (query.empty() ? "" : "?" + query);
      rec = PrjHttpUtils::NewHttpRec(w, r);
      // The body is parsed straight into the request object, so no body stream has to be set up.
      rec->Req = wrapper::NewSVObjectFromBufIfErrThenNew(body);
    }
  };

  static SchemaDbs dbs_;
  static utils::ManualClock clock_;
  testsupport::WsRelay relay_;
  PrjHttpWs::WsHttpClt::Ptr clt_;
  std::thread runner_;
  dbutils::DBConnPtr main_;
  dbutils::DBConnPtr logs_;
};

SchemaDbs Devices2Test::dbs_;
utils::ManualClock Devices2Test::clock_;

TEST_F(Devices2Test, ConfigureStoresAndRebuilds) {
  // The backslashes are part of the text: the form is placed inside a JSON string of the request,
  // and parsing that request turns it into [{"data_rate":{"eph":-1}}].
  const std::string form = R"([{\"data_rate\":{\"eph\":-1}}])";
  Exec(*main_, "INSERT INTO sys_users (fid, fname, fpassword) VALUES ('cfg-u', 'U', 'pw')");
  // One resource has no $update part and has to be refused; the other names the table and the key
  // for an update.
  RegisterDBResStr("dev2.noupdate", R"({"$sel":{"table":"sys_conf"}})");
  RegisterDBResStr("dev2.conf", R"({"$update":{"table":"sys_conf","keyfields":"fid"}})");
  struct Case {
    std::string body, query;
    int errcode;
    std::string reply;  // the body, or the error's text
  };
  // The order matters: the first case inserts cfg1, the second updates it and the last collides
  // with it. Type 2 inserts and type 1 updates, while a missing type behaves as an update, which
  // finds no cfg9 and reports 0 rows.
  const std::vector<Case> cases = {
      {R"({"table":"sys_conf","data":{"fid":"cfg1","fcaption":"cap1","fconfshow":")" + form + R"("}})", "__type=2", 0,
       R"({"code":0,"upcnt":1,"affect":1})"},
      // Update through a resource, the form's caption rebuilt again.
      {R"({"id":"dev2.conf","__type":1,"data":{"fid":"cfg1","fcaption":"cap1","fconf":"x"}})", "", 0, R"({"code":0,"upcnt":1,"affect":1})"},
      {R"({"table":"sys_conf","__type":1,"data":{"fid":"cfg1","fcaption":"cap1"}})", "", 20000, "缺少指定更新主键!!!"},
      {R"({"table":"sys_conf","keyfields":"fid","data":{"fid":"cfg9","fcaption":"c9"}})", "", 0,
       R"({"code":0,"upcnt":0,"affect":0})"},
      {R"({"table":"sys_conf","keyfields":"fid","data":{"fid":"cfg9"}})", "__type=3", 0, R"({"code":0,"upcnt":0,"affect":0})"},
      {R"({"id":"nope","__type":2,"data":{"fid":"cfg9"}})", "", 503, "无法找到对应的数据资源[nope]"},
      {R"({"id":"dev2.noupdate","__type":2,"data":{"fid":"cfg9"}})", "", 503, "对应的数据资源[dev2.noupdate], $update配置不完整"},
      {R"({"table":"sys_users","keyfields":"fid","__type":1,"data":{"fid":"cfg-u","fpassword":"x"}})", "", 503,
       "不允许访问数据表[sys_users]"},
      {R"({"table":"GNSS_Developer","__type":2,"data":{"fkey":"k"}})", "", 503, "不允许访问数据表[GNSS_Developer]"},
      // A name with a backquote stays one identifier: the insert fails, the reply is empty.
      {R"({"table":"sys_conf` (fid) VALUES ('z');#","__type":2,"data":{"fid":"cfg9"}})", "", 0, ""},
      // A duplicate key: logged, empty reply.
      {R"({"table":"sys_conf","__type":2,"data":{"fid":"cfg1"}})", "", 0, ""},
  };
  for (const auto& c : cases) {
    Exchange ex(c.body, c.query);
    auto [code, err] = OnHttpconfigure(nullptr, *ex.rec);
    EXPECT_EQ(code, c.errcode) << c.body;
    // With an error code the expected text is that of the error, otherwise it is the body. Two
    // cases expect code 0 with an empty body.
    EXPECT_EQ(c.errcode ? err.Text() : ex.w.Body(), c.reply) << c.body;
  }
  // The second case sent fconf "x", yet the stored list is still the one built from the form. A
  // row with fid z would mean that the backquoted table name had broken out of its quotes.
  EXPECT_EQ(Query(*main_, "SELECT fid, fcaption, fconf FROM sys_conf WHERE fid LIKE 'cfg%' OR fid = 'z'"),
            (Rows{{"cfg1", "cap1", BuildModuleList(R"([{"data_rate":{"eph":-1}}])").first}}));
  // The refused update of the user table must not have touched the password.
  EXPECT_EQ(Query(*main_, "SELECT fpassword FROM sys_users WHERE fid = 'cfg-u'"), (Rows{{"pw"}}));
  // The table name was sent in mixed case, so the refusal does not depend on spelling it in lower
  // case.
  EXPECT_EQ(Query(*main_, "SELECT COUNT(*) FROM gnss_developer"), (Rows{{"0"}}));
}

TEST_F(Devices2Test, FetchFillsMergesMarksAndLogs) {
  // Four configurations: f1 has placeholders, f2 has a list of necessary modules to merge, f3 has
  // a broken list, and f4 has a good list with a broken necessary one.
  Exec(*main_,
       "INSERT INTO sys_conf (fid, fcaption, fconf, fnecessaryconf) VALUES "
       "('f1', 'one', '[{\"id\":\"IO-1\",\"conf\":{\"mp\":\"$mp$\"}},{\"id\":\"IO-3\",\"conf\":{\"topic\":\"$topic$\","
       "\"u\":\"$appuuid$\"}}]', ''), "
       "('f2', 'two', '[{\"id\":\"a\"}]', '[{\"id\":\"a\",\"v\":2},{\"id\":\"n\"}]'), "
       "('f3', 'three', '[{\"id\":', ''), "
       "('f4', 'four', '[{\"id\":\"a\"}]', '{bad')");
  // The quote in MP"1 tests that a filled-in value is escaped for JSON. fs-4 names a configuration
  // that does not exist.
  Exec(*main_, "INSERT INTO gnss_device (ftid, fmap, fconfid) VALUES ('fs-1', 'MP\"1', 'f1'), ('fs-2', 'MP2', 'f2'), "
               "('fs-3', 'MP3', 'f3'), ('fs-4', 'MP4', 'none'), ('fs-5', 'MP5', 'f4')");
  // Only these three stations have a record. fs-2 and fs-5 are fetched without one, so a fetch
  // must not depend on it.
  for (const char* id : {"fs-1", "fs-3", "fs-4"}) {
    auto v = std::make_shared<devicever>(id);
    v->num = 2;
    deviceVerMap().Store(id, v);
  }
  // Moves away from times set earlier, so an aftertime equal to now can only come from this fetch.
  clock_.Advance(1h);
  auto fetch = [](const std::string& id, std::string* body, std::string* type) {
    Exchange ex("{}", "appuuid=" + id);
    auto r = OnHttpDefaultsetting(nullptr, *ex.rec);
    *body = ex.w.Body();
    *type = ex.w.GetHeader("Content-Type");
    return r;
  };
  std::string body, type;

  EXPECT_EQ(fetch("fs-1", &body, &type).first, 0);
  // $mp$ becomes the station's map name with its quote escaped and $topic$ becomes the station id,
  // while $appuuid$ is left as it stands.
  EXPECT_EQ(body, R"([{"id":"IO-1","conf":{"mp":"MP\"1"}},{"id":"IO-3","conf":{"topic":"fs-1","u":"$appuuid$"}}])");
  EXPECT_EQ(type, "application/json");
  {
    // The lock is held for this block alone, so that it is released before the next fetch.
    auto v = deviceVerMap().Get("fs-1", nullptr);
    auto lk = v->Lock();
    EXPECT_EQ(v->aftersign, 1);
    // The count was 2 before the fetch, and one fetch adds one.
    EXPECT_EQ(v->num, 3);
    EXPECT_EQ(v->aftertime.Sub(utils::Now(clock_)), utils::Duration());
  }
  const std::string at = NowText();
  EXPECT_TRUE(Becomes(*logs_, "SELECT fname, ftime, fmsg FROM gnss_restart_history",
                      Rows{{"fs-1", at, "fs-1重启时间是" + at}}));

  // Necessary modules merged by id and sent indented.
  EXPECT_EQ(fetch("fs-2", &body, &type).first, 0);
  EXPECT_NE(body.find("\r\n"), std::string::npos) << body;
  auto [list, perr] = wrapper::NewSVFromBuf(body);
  ASSERT_FALSE(perr) << body;
  ASSERT_EQ(list->Length(), 2);
  // Both lists hold an entry "a", and the station's own wins: the merged "a" lacks the v of the
  // necessary one. From [a] and [a, n] the reply is [a, n], two entries.
  EXPECT_EQ(list->ValueByIndex(0).StringByName("v", "none"), "none");
  EXPECT_EQ(list->ValueByIndex(1).StringByName("id", ""), "n");

  // Unreadable lists: errcode -1 with the parser's text; the mark is made all the same.
  auto [c3, e3] = fetch("fs-3", &body, &type);
  EXPECT_EQ(c3, -1);
  EXPECT_FALSE(e3.Text().empty());
  EXPECT_EQ(deviceVerMap().Get("fs-3", nullptr)->num, 3);
  // Here the station's own list is readable and only the necessary list is broken, which is enough
  // to fail the fetch.
  EXPECT_EQ(fetch("fs-5", &body, &type).first, -1);

  // No configuration row: {"code":-1}, marked, no history row.
  EXPECT_EQ(fetch("fs-4", &body, &type).first, 0);
  EXPECT_EQ(body, R"({"code":-1})");
  EXPECT_EQ(deviceVerMap().Get("fs-4", nullptr)->aftersign, 1);
  // Just the two successful fetches leave a history row. fs-3 and fs-5 failed on their lists, and
  // fs-4 had no configuration.
  EXPECT_TRUE(Becomes(*logs_, "SELECT fname FROM gnss_restart_history ORDER BY fname", Rows{{"fs-1"}, {"fs-2"}}));
}

TEST_F(Devices2Test, MachineReadingsFromStatusTablesOnly) {
  Exec(*main_, "INSERT INTO gnss_status (fid, ftime, fram, ftemp) VALUES ('mm-1', '2026-01-02 03:04:05', 512, 40.5)");
  Exchange ok("{}", "id=mm-1&table=gnss_status");
  OnHttpMachincemsg(nullptr, *ok.rec);
  auto [v, err] = wrapper::NewSVFromBuf(ok.w.Body());
  ASSERT_FALSE(err) << ok.w.Body();
  EXPECT_EQ(v->IntByName("code", 9), 0);
  auto row = v->ValueByName("list")->ValueByIndex(0);
  EXPECT_EQ(row.StringByName("fid", ""), "mm-1");
  EXPECT_EQ(row.IntByName("fram", 0), 512);

  Exchange none("{}", "id=mm-2&table=gnss_status");
  OnHttpMachincemsg(nullptr, *none.rec);
  // An unknown id in a permitted table gives the code without a message; the refusals below carry
  // one.
  EXPECT_EQ(none.w.Body(), R"({"code":-1})");

  // Refused are a user table, a device table, a name with SQL behind a backquote, the empty name,
  // and a monthly name whose month has one digit. The same pattern with month 12 is accepted at
  // the end.
  for (const std::string t : {"sys_users", "gnss_device", "gnss_status` WHERE 1=1 #", "", "gnss_real_2026_1_0_status"}) {
    Exchange ex(R"({"id":"mm-1"})", "");
    // Set in the request object, since a name with blanks and quotes would first need encoding in
    // a query string.
    ex.rec->Req->SetKeyValue("table", t);
    OnHttpMachincemsg(nullptr, *ex.rec);
    // The message repeats the refused name, so parsing the reply also checks that the name was
    // escaped.
    auto [r, rerr] = wrapper::NewSVFromBuf(ex.w.Body());
    ASSERT_FALSE(rerr) << ex.w.Body();
    EXPECT_EQ(r->IntByName("code", 0), -1) << t;
    EXPECT_EQ(r->StringByName("msg", ""), "不允许访问数据表[" + t + "]") << t;
  }
  EXPECT_TRUE(MachineMsgTableAllowed("gnss_real_2026_12_3_status"));
}

TEST_F(Devices2Test, FirmwareCommand) {
  // The placeholder stands twice, which shows that every occurrence is replaced and not just the
  // first.
  Exec(*main_, "INSERT INTO sys_conf (fid, ftype, fconf) VALUES ('fw', 5, '{\"get\":\"$filename$\",\"as\":\"$filename$\"}')");
  Exchange ex("{}", "id=fw-st&name=fw-1.2_b.bin");
  OnHttpFirmwareupdate(nullptr, *ex.rec);
  EXPECT_EQ(ex.w.Body(), R"({"code":0})");
  // Frames pass through the client's connection to the relay, so their arrival has to be awaited.
  ASSERT_TRUE(Eventually([&] { return !FramesOn("/cmd/fw-st").empty(); }));
  EXPECT_EQ(FramesOn("/cmd/fw-st")[0], R"({"__topic":"/cmd/fw-st", "get":"fw-1.2_b.bin","as":"fw-1.2_b.bin"})");
  // Read at once without waiting, so the row has to be stored before the handler returns.
  EXPECT_EQ(Query(*main_, "SELECT fid, fname, ftime FROM gnss_firmware_update"),
            (Rows{{"fw-st", "fw-1.2_b.bin", NowText()}}));

  // Each name breaks one rule: a path, two dots in a row, a blank, nothing at all, quotes, 129
  // characters, and a letter outside ASCII. The length limit is 128, which is accepted below.
  for (const std::string& name : std::vector<std::string>{"../x.bin", "a..b", "a b", "", "x\";\"y", std::string(129, 'a'), "名.bin"}) {
    Exchange bad("{}", "id=fw-st");
    bad.rec->Req->SetKeyValue("name", name);
    OnHttpFirmwareupdate(nullptr, *bad.rec);
    auto [v, err] = wrapper::NewSVFromBuf(bad.w.Body());
    ASSERT_FALSE(err) << bad.w.Body();
    EXPECT_EQ(v->IntByName("code", 0), -1) << name;
    EXPECT_FALSE(v->StringByName("msg", "").empty());
  }
  EXPECT_TRUE(FirmwareNameAllowed(std::string(128, 'a')));
  // Still the single row of the first command, so a refused name is not recorded.
  EXPECT_EQ(Query(*main_, "SELECT COUNT(*) FROM gnss_firmware_update"), (Rows{{"1"}}));

  // Without the stored command the handler replies -1 and the number of frames stays at one.
  Exec(*main_, "DELETE FROM sys_conf WHERE ftype = 5");
  Exchange missing("{}", "id=fw-st&name=f.bin");
  OnHttpFirmwareupdate(nullptr, *missing.rec);
  EXPECT_EQ(missing.w.Body(), R"({"code":-1})");
  EXPECT_EQ(FramesOn("/cmd/fw-st").size(), 1u);
}

TEST_F(Devices2Test, StationListAndDistributionSign) {
  // sl-0 has status 0 and is still listed, while sl-x names a configuration that does not exist
  // and is left out.
  Exec(*main_, "INSERT INTO sys_conf (fid, fcaption) VALUES ('sl-c', 'plan sl')");
  Exec(*main_, "INSERT INTO gnss_device (ftid, fconfid, fstatus) VALUES ('sl-0', 'sl-c', 0), ('sl-1', 'sl-c', 1), "
               "('sl-x', 'sl-none', 1)");
  Exchange ex("{}");
  OnHttpstrategyname(nullptr, *ex.rec);
  EXPECT_EQ(ex.w.Body().rfind(R"({"code":0,"list":[{)", 0), 0u) << ex.w.Body();
  auto [v, err] = wrapper::NewSVFromBuf(ex.w.Body());
  ASSERT_FALSE(err) << ex.w.Body();
  EXPECT_EQ(v->IntByName("code", 9), 0);
  std::vector<std::string> got;
  auto list = v->ValueByName("list");
  for (int64_t i = 0; i < list->Length(); ++i) {
    auto it = list->ValueByIndex(i);
    // Other tests leave stations in the table, so only this test's prefix counts. The result is
    // sorted because the order of the reply is not part of the check.
    if (it.StringByName("ftid", "").rfind("sl-", 0) == 0) {
      got.push_back(it.StringByName("ftid", "") + ":" + it.StringByName("fcaption", ""));
    }
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"sl-0:plan sl", "sl-1:plan sl"}));

  auto loaded = std::make_shared<devidestrategy>("ds-1");
  // A record counts a sign only when it is loaded: ds-1 has flag 1 and is marked, ds-0 has -1 and
  // stays as it was. The reply is the same for both.
  loaded->loadflag = 1;
  deviceStrategyMap().Store("ds-1", loaded);
  auto unloaded = std::make_shared<devidestrategy>("ds-0");
  unloaded->loadflag = -1;
  deviceStrategyMap().Store("ds-0", unloaded);
  testing::internal::CaptureStdout();
  for (const char* id : {"ds-1", "ds-1", "ds-0", "ds-none"}) {
    Exchange s("{}", std::string("appuuid=") + id);
    OnHttpDistributionsign(nullptr, *s.rec);
    EXPECT_EQ(s.w.Body(), R"({"code":0})");
  }
  // Two calls for the loaded station give two lines; the unloaded and the unknown station print
  // nothing.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ds-1策略接口已被调用\nds-1策略接口已被调用\n");
  // sign is a mark and stays at 1 after two calls, while num counts them and reaches 2.
  EXPECT_EQ(loaded->sign, 1);
  EXPECT_EQ(loaded->num, 2);
  EXPECT_EQ(unloaded->sign, 0);
  EXPECT_EQ(unloaded->num, 0);
  // Asking for an unknown station must not create a record for it.
  EXPECT_FALSE(deviceStrategyMap().Get("ds-none", nullptr));
}

TEST_F(Devices2Test, VersionUpgradeCommand) {
  Exec(*main_, "INSERT INTO sys_conf (fid, ftype, fcaption, fconf) VALUES "
               "('up', 0, 'vey-versionupdata', '{ \"cmd\" : \"upgrade\", \"n\" : [1, 2] }')");
  // The record looks like that of a station that has already fetched, so every field the command
  // resets starts with another value.
  auto ver = std::make_shared<devicever>("vu-1");
  ver->tempver = "t1";
  ver->num = 4;
  ver->aftersign = 1;
  ver->aftertime = utils::Now(clock_);
  deviceVerMap().Store("vu-1", ver);
  // Sets the command's time apart from aftertime, so signtime has to come from the command itself.
  clock_.Advance(5s);

  // The list has an empty entry and a station without a record. Both are published to, the empty
  // one on "/cmd/", but only vu-1 has a record to reset and a row to write.
  Exchange ex(R"({"data":{"ftid":"vu-1,,vu-2","key":"VK1"}})");
  testing::internal::CaptureStdout();
  OnHttpversionupgrade(nullptr, *ex.rec);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("vu-1,,vu-2访问了版本升级接口\nvu-1访问了版本升级接口,升级前的版本号是t1\n"), std::string::npos)
      << out;
  EXPECT_EQ(ex.w.Body(), R"({"code":0})");
  {
    auto lk = ver->Lock();
    // The command starts a new hand-shake: the current version becomes the one to compare with,
    // the key is kept, and the marks and the count of earlier fetches are cleared.
    EXPECT_EQ(ver->beforever, "t1");
    EXPECT_EQ(ver->randnum, "VK1");
    EXPECT_EQ(ver->signtime.Sub(utils::Now(clock_)), utils::Duration());
    EXPECT_EQ(ver->aftersign, 0);
    EXPECT_TRUE(ver->aftertime.IsZero());
    EXPECT_EQ(ver->num, 0);
  }
  // The known station's "等待" row is queued; every id is published to.
  EXPECT_TRUE(Becomes(*logs_, "SELECT ftid, fmode, fmsg, finformation, fdesc, ftime FROM gnss_batch_log WHERE fsign = 'VK1'",
                      Rows{{"vu-1", "版本升级", "vey-versionupdata", "等待", "", NowText()}}));
  ASSERT_TRUE(Eventually([&] { return !FramesOn("/cmd/vu-2").empty() && !FramesOn("/cmd/").empty(); }));
  // The stored command is written anew without its blanks, with the topic placed in front.
  EXPECT_EQ(FramesOn("/cmd/vu-1"), (std::vector<std::string>{R"({"__topic":"/cmd/vu-1", "cmd":"upgrade","n":[1,2]})"}));

  // OPTIONS, no "data", and a stored command that is not JSON: no publication.
  Exchange opt(R"({"data":{"ftid":"vu-1","key":"VK2"}})", "", "OPTIONS");
  OnHttpversionupgrade(nullptr, *opt.rec);
  Exchange nodata(R"({"ftid":"vu-1","key":"VK2"})");
  OnHttpversionupgrade(nullptr, *nodata.rec);
  // Breaks the stored command to show the order of steps: record and waiting row are made first,
  // and only the publication is dropped.
  Exec(*main_, "UPDATE sys_conf SET fconf = '{bad' WHERE fid = 'up'");
  Exchange bad(R"({"data":{"ftid":"vu-1","key":"VK3"}})");
  OnHttpversionupgrade(nullptr, *bad.rec);
  EXPECT_EQ(opt.w.Body() + nodata.w.Body() + bad.w.Body(), "");
  // VK2 is missing because the OPTIONS request and the one without "data" stop before writing
  // anything. VK3 is there although its command could not be read.
  EXPECT_TRUE(Becomes(*logs_, "SELECT fsign FROM gnss_batch_log WHERE fsign LIKE 'VK%' ORDER BY fsign",
                      Rows{{"VK1"}, {"VK3"}}));
  EXPECT_EQ(ver->randnum, "VK3");
  EXPECT_EQ(FramesOn("/cmd/vu-1").size(), 1u);
}

// Every write of a batch row, in the order the database applied them.
void RecordBatchWrites(dbutils::DBConn& c) {
  // IF NOT EXISTS lets both poll tests call this. The triggers note inserts and updates alike, so
  // a batch row that was first inserted and then changed shows as two writes.
  for (const char* sql :
       {"CREATE TABLE IF NOT EXISTS dev2_writes (n int AUTO_INCREMENT PRIMARY KEY, ftid varchar(64), "
        "finformation varchar(32))",
        "CREATE TRIGGER IF NOT EXISTS dev2_ins AFTER INSERT ON gnss_batch_log FOR EACH ROW "
        "INSERT INTO dev2_writes (ftid, finformation) VALUES (NEW.ftid, NEW.finformation)",
        "CREATE TRIGGER IF NOT EXISTS dev2_upd AFTER UPDATE ON gnss_batch_log FOR EACH ROW "
        "INSERT INTO dev2_writes (ftid, finformation) VALUES (NEW.ftid, NEW.finformation)"}) {
    auto [r, err] = dbtest::W(c).Exec(sql);
    ASSERT_FALSE(err) << sql << ": " << err.Text();
  }
}

TEST_F(Devices2Test, VersionPollRules) {
  RecordBatchWrites(*logs_);
  struct Case {
    std::string id;
    int status, num, aftersign;
    // Counts as a disk fault above 1.0, not at it: 1.0 gives no row and 1.01 does.
    float delay;
    std::string before, after;
    int elapsed;  // seconds since signtime
    std::string row;      // "fcode|finformation|fmsg|fdesc", "" for none
    std::string failure;  // fstatus of the failure log, "" for none
    // The count after the poll: 1 becomes 0 on success, while waiting and failing leave it
    // unchanged.
    int numAfter;
  };
  // The cases sit on either side of each limit. With no fetch, 179 seconds give nothing and 180
  // give a failure. A station with status 0 fails when it has not fetched, but not after 2
  // fetches, and status 2 gives nothing even after 500 seconds.
  const std::vector<Case> cases = {
      {"vp-offline", 0, 0, 0, 0, "v1", "v1", 0, "-1|失败|vey-versionupdata|离线", "离线", 0},
      {"vp-179", 1, 0, 1, 0, "v1", "v1", 179, "", "", 0},
      {"vp-180", 1, 0, 1, 0, "v1", "v1", 180, "-1|失败|vey-versionupdata|接口访问了0次", "接口访问失败", 0},
      {"vp-180-nover", 1, 0, 1, 0, "", "", 180, "-1|失败|vey-versionupdata|接口访问了0次", "接口访问失败", 0},
      {"vp-disk-1.0", 1, 0, 0, 1.0f, "v1", "v1", 10, "", "", 0},
      {"vp-disk-1.01", 1, 0, 0, 1.01f, "v1", "v1", 10, "-1|失败|NULL|磁盘写入故障", "磁盘写入故障", 0},
      {"vp-waiting", 1, 1, 1, 0, "v1", "v1", 10, "0|等待|vey-versionupdata|接口访问了1次", "", 1},
      // Fetched once and a new version: one row, success; offline after the reset is not tried.
      {"vp-success", 0, 1, 1, 0, "v1", "v2", 10, "0|成功|vey-versionupdata|", "", 0},
      {"vp-wait-disk", 1, 1, 0, 2.0f, "v1", "v1", 10, "-1|失败|vey-versionupdata|磁盘写入故障", "磁盘写入故障", 1},
      {"vp-status2", 2, 0, 0, 0, "v1", "v1", 500, "", "", 0},
      {"vp-offline-fetched", 0, 2, 1, 0, "v1", "v1", 500, "", "", 2},
  };
  // The clock is not moved in this test, so t0 is also the time of every poll and of every stored
  // row.
  const utils::Time t0 = utils::Now(clock_);
  for (const auto& c : cases) {
    auto v = std::make_shared<devicever>(c.id);
    v->loadflag = 1;
    v->status = c.status;
    v->num = c.num;
    v->aftersign = c.aftersign;
    v->rawwritedelay = c.delay;
    v->beforever = c.before;
    v->tempver = c.after;
    // The record's key differs from the polled one, and the rows are still written, under the key
    // of the poll.
    v->randnum = "other-key";
    v->signtime = t0.Add(-c.elapsed * utils::Second);
    v->aftertime = t0;
    deviceVerMap().Store(c.id, v);
    Exchange ex("{}", "ftid=" + c.id + "&key=PK");
    OnHttpVerupgrade(nullptr, *ex.rec);
    EXPECT_EQ(ex.w.Body(), "");
    EXPECT_EQ(v->num, c.numAfter) << c.id;
  }
  // A poll without a record, and OPTIONS: nothing.
  Exchange none("{}", "ftid=vp-none&key=PK");
  OnHttpVerupgrade(nullptr, *none.rec);
  Exchange opt("{}", "ftid=vp-offline&key=PK-opt", "OPTIONS");
  OnHttpVerupgrade(nullptr, *opt.rec);

  // The number of rows to wait for comes from the table of cases, so a new case needs no change
  // here.
  const size_t rows = std::count_if(cases.begin(), cases.end(), [](const Case& c) { return !c.row.empty(); });
  const size_t fails = std::count_if(cases.begin(), cases.end(), [](const Case& c) { return !c.failure.empty(); });
  // All expected rows have to be in before the cases without a row are checked, or an empty result
  // might just mean that the queue was not done.
  ASSERT_TRUE(Eventually([&] {
    return Query(*logs_, "SELECT 1 FROM gnss_batch_log WHERE fsign = 'PK'").size() >= rows &&
           Query(*logs_, "SELECT 1 FROM gnss_strategy_status_fail_log WHERE fname LIKE 'vp-%'").size() >= fails;
  }));
  for (const auto& c : cases) {
    // CONCAT_WS skips NULL values, which would shift the parts, so a NULL message is spelled out.
    // The vp-disk-1.01 case expects one.
    auto got = Query(*logs_, "SELECT CONCAT_WS('|', fcode, finformation, IFNULL(fmsg, 'NULL'), fdesc), ftime "
                             "FROM gnss_batch_log WHERE fsign = 'PK' AND fmode = '版本升级' AND ftid = '" + c.id + "'");
    if (c.row.empty()) {
      EXPECT_TRUE(got.empty()) << c.id;
    } else {
      EXPECT_EQ(got, (Rows{{c.row, NowText()}})) << c.id;
      // One write, not merely one row: vp-wait-disk is both waiting and failing, and has to be
      // stored once with its final state.
      EXPECT_EQ(Query(*logs_, "SELECT COUNT(*) FROM dev2_writes WHERE ftid = '" + c.id + "'"), (Rows{{"1"}})) << c.id;
    }
    auto fail = Query(*logs_, "SELECT fstatus, fbeforever, fafterver, fsigntime FROM gnss_strategy_status_fail_log "
                              "WHERE fname = '" + c.id + "'");
    if (c.failure.empty()) {
      EXPECT_TRUE(fail.empty()) << c.id;
    } else {
      // The failure log keeps the time of the command, not of the poll; for vp-180 that is 180
      // seconds before t0.
      const std::string signed_ = t0.Add(-c.elapsed * utils::Second).Local().Format("2006-01-02 15:04:05");
      EXPECT_EQ(fail, (Rows{{c.failure, c.before, c.after, signed_}})) << c.id;
    }
  }
  // The OPTIONS poll used a station that would have failed and a key of its own, so a row it wrote
  // would be seen here.
  EXPECT_TRUE(Query(*logs_, "SELECT 1 FROM gnss_batch_log WHERE fsign = 'PK-opt' OR ftid = 'vp-none'").empty());
}

TEST_F(Devices2Test, VersionPollTraceAfterNinetySeconds) {
  auto v = std::make_shared<devicever>("vt-1");
  v->status = 1;
  v->num = 1;
  v->aftersign = 1;
  // Equal versions keep the upgrade unfinished, so the poll does not reset the record between the
  // two calls.
  v->beforever = "a";
  v->tempver = "a";
  v->signtime = utils::Now(clock_);
  // The fetch lies 89 seconds back, one short of the limit. Advancing the clock by one second
  // makes it 90, and the second line appears.
  v->aftertime = utils::Now(clock_).Add(-89 * utils::Second);
  deviceVerMap().Store("vt-1", v);
  auto poll = [] {
    Exchange ex("{}", "ftid=vt-1&key=TK");
    testing::internal::CaptureStdout();
    OnHttpVerupgrade(nullptr, *ex.rec);
    return testing::internal::GetCapturedStdout();
  };
  EXPECT_EQ(poll(), "vt-1访问了版本升级标识接口\n");
  clock_.Advance(1s);
  EXPECT_EQ(poll(), "vt-1访问了版本升级标识接口\nvt-1进入到版本改变,两次版本是a,a\n");
}

TEST_F(Devices2Test, StrategyPollRules) {
  RecordBatchWrites(*logs_);
  struct Case {
    std::string id;
    int sign, status, num;
    float delay;
    int elapsed;
    std::string row;  // "fcode|finformation|fdesc", "" for none
  };
  // Each failure has its own limit, reached at the exact second: offline at 60, a disk fault at
  // 10, no call at 30. A delay of 1.0 is no disk fault, so those cases wait for the 30 seconds,
  // and one call is enough to prevent that failure.
  const std::vector<Case> cases = {
      {"sp-off-59", 0, 0, 0, 0, 59, ""},
      {"sp-off-60", 0, 0, 0, 0, 60, "-1|失败|离线"},
      {"sp-disk-9", 0, 1, 0, 1.5f, 9, ""},
      {"sp-disk-10", 0, 1, 0, 1.5f, 10, "-1|失败|磁盘写入故障"},
      {"sp-calls-29", 0, 1, 0, 1.0f, 29, ""},
      {"sp-calls-30", 0, 1, 0, 1.0f, 30, "-1|失败|接口访问了0次"},
      {"sp-calls-done", 0, 1, 1, 0, 300, ""},
      {"sp-status2", 0, 2, 0, 0, 300, ""},
  };
  const utils::Time t0 = utils::Now(clock_);
  for (const auto& c : cases) {
    auto s = std::make_shared<devidestrategy>(c.id);
    s->loadflag = 1;
    s->sign = c.sign;
    s->status = c.status;
    s->num = c.num;
    s->rawwritedelay = c.delay;
    // As with the version poll, the record's own key plays no part; the rows carry the key of the
    // request.
    s->randnum = "other-key";
    s->signtime = t0.Add(-c.elapsed * utils::Second);
    deviceStrategyMap().Store(c.id, s);
    Exchange ex("{}", "ftid=" + c.id + "&key=SK");
    OnHttpStrategysign(nullptr, *ex.rec);
    EXPECT_EQ(ex.w.Body(), "");
  }
  // Two signs after the issue: num 2, then the poll's success resets it.
  auto signer = std::make_shared<devidestrategy>("sp-signed");
  signer->loadflag = 1;
  signer->signtime = t0;
  deviceStrategyMap().Store("sp-signed", signer);
  for (int i = 0; i < 2; ++i) {
    Exchange s("{}", "appuuid=sp-signed");
    OnHttpDistributionsign(nullptr, *s.rec);
  }
  EXPECT_EQ(signer->num, 2);
  Exchange poll("{}", "ftid=sp-signed&key=SK");
  OnHttpStrategysign(nullptr, *poll.rec);
  // The count was 2 before this poll, and success puts it back to 0.
  EXPECT_EQ(signer->num, 0);
  Exchange opt("{}", "ftid=sp-off-60&key=SK-opt", "OPTIONS");
  OnHttpStrategysign(nullptr, *opt.rec);

  // One more than the table gives, for the success row of sp-signed.
  const size_t rows = 1 + std::count_if(cases.begin(), cases.end(), [](const Case& c) { return !c.row.empty(); });
  ASSERT_TRUE(Eventually([&] { return Query(*logs_, "SELECT 1 FROM gnss_batch_log WHERE fsign = 'SK'").size() >= rows; }));
  EXPECT_EQ(Query(*logs_, "SELECT CONCAT_WS('|', fcode, finformation, fdesc), fmode, ftime FROM gnss_batch_log "
                          "WHERE ftid = 'sp-signed'"),
            (Rows{{"0|成功|", "策略下发", NowText()}}));
  for (const auto& c : cases) {
    auto got = Query(*logs_, "SELECT CONCAT_WS('|', fcode, finformation, fdesc) FROM gnss_batch_log "
                             "WHERE fsign = 'SK' AND fmode = '策略下发' AND ftid = '" + c.id + "'");
    // Compares the whole result, so a case without a row has to give an empty list and the others
    // exactly one row.
    EXPECT_EQ(got, c.row.empty() ? Rows{} : Rows{{c.row}}) << c.id;
  }
  EXPECT_TRUE(Query(*logs_, "SELECT 1 FROM gnss_batch_log WHERE fsign = 'SK-opt'").empty());
}

// A data source whose server does not answer (a closed port) fails like one
// that cannot be opened: no reply but the failure's, no record marked, no
// command sent, nothing written.
TEST_F(Devices2Test, HandlersRefuseADatabaseThatCannotBeReached) {
  testsupport::DbFacts facts = dbs_.Facts();
  // Only the port differs from the working server; account and schema stay the same, so the
  // connection is the sole reason to fail.
  facts.port = testsupport::FreePort();
  const std::string down = testsupport::ConnString(facts, dbs_.MainDb());
  PrjConf::ConfigDatasourceAll("dev2down", down, "mysql", "mysql", "", "");
  // Commands, configuration and station exist in the working database, so a handler that ignored
  // the outage would find what it needs and leave a trace.
  Exec(*main_, "INSERT INTO sys_conf (fid, ftype, fcaption, fconf) VALUES ('dn-up', 0, 'vey-versionupdata', "
               "'{\"cmd\":\"up\"}'), ('dn-fw', 5, 'fw', '{\"get\":\"$filename$\"}'), ('dn-c', 1, 'dn', '[]')");
  Exec(*main_, "INSERT INTO gnss_device (ftid, fmap, fconfid) VALUES ('dn-v', 'MP', 'dn-c')");
  auto ver = std::make_shared<devicever>("dn-v");
  deviceVerMap().Store("dn-v", ver);
  auto strategy = std::make_shared<devidestrategy>("dn-s");
  deviceStrategyMap().Store("dn-s", strategy);
  using Handler = std::pair<int, utils::Error> (*)(const SysUserRec*, PrjHttpUtils::HttpRec&);
  struct Case {
    const char* name;
    Handler handler;
    std::string body, query;
    bool logsDown;  // "logs" down, the request's data source up
    int errcode;
  };
  // The request names its data source in the query, which lets main be down for one request
  // without changing "main" itself.
  const std::string onDown = "datasourceid=dev2down";
  const std::vector<Case> cases = {
      {"configure", OnHttpconfigure, R"({"table":"sys_conf","data":{"fid":"dn-new","fcaption":"c"}})",
       "__type=2&" + onDown, false, 503},
      {"fetch", OnHttpDefaultsetting, "{}", "appuuid=dn-v&" + onDown, false, 0},
      {"fetch, logs down", OnHttpDefaultsetting, "{}", "appuuid=dn-v", true, 0},
      {"machine readings", OnHttpMachincemsg, "{}", "id=dn-v&table=gnss_status&" + onDown, false, 0},
      {"version command", OnHttpversionupgrade, R"({"data":{"ftid":"dn-v","key":"k"}})", onDown, false, 0},
      {"version command, logs down", OnHttpversionupgrade, R"({"data":{"ftid":"dn-v","key":"k"}})", "", true, 0},
      {"version poll, logs down", OnHttpVerupgrade, "{}", "ftid=dn-v&key=k", true, 0},
      {"firmware", OnHttpFirmwareupdate, "{}", "id=dn-v&name=f.bin&" + onDown, false, 503},
      {"station list", OnHttpstrategyname, "{}", onDown, false, 0},
      {"distribution sign", OnHttpDistributionsign, "{}", "appuuid=dn-s&" + onDown, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Set again for every case, because the handlers share this record. The values betray any
      // change: a fetch would make num 3 and aftersign 1, a version command would set beforever to
      // v2, and a finished poll would set num to 0.
      auto lk = ver->Lock();
      ver->beforever = "v1";
      ver->tempver = "v2";  // a poll would find the upgrade done
      ver->num = 2;
      ver->aftersign = 0;
      ver->status = 1;
      ver->randnum.clear();
    }
    strategy->loadflag = 1;
    strategy->sign = 0;
    strategy->num = 0;
    // Points "logs" at the closed port for this one call. It is put back before the checks, so the
    // next case starts with a working source.
    if (c.logsDown) PrjConf::ConfigDatasourceAll("logs", down, "mysql", "mysql", "", "");
    testsupport::LogCapture log;
    Exchange ex(c.body, c.query);
    // Swallows what the handlers print; the text is not part of this test.
    testing::internal::CaptureStdout();
    auto [code, err] = c.handler(nullptr, *ex.rec);
    (void)testing::internal::GetCapturedStdout();
    if (c.logsDown) PrjConf::ConfigDatasourceAll("logs", dbs_.LogsConn(), "mysql", "mysql", "", "");
    // Configure and firmware report 503, while the others return 0 and show the failure by an
    // empty body.
    EXPECT_EQ(code, c.errcode) << err.Text();
    EXPECT_EQ(ex.w.Body(), "");
    {
      auto lk = ver->Lock();
      EXPECT_EQ(ver->num, 2);
      EXPECT_EQ(ver->aftersign, 0);
      EXPECT_EQ(ver->beforever, "v1");
      EXPECT_TRUE(ver->randnum.empty());
    }
    EXPECT_EQ(strategy->sign, 0);
    EXPECT_EQ(strategy->num, 0);
  }
  // No command may go out for an upgrade or a firmware file that could not be recorded.
  EXPECT_TRUE(FramesOn("/cmd/dn-v").empty());
  // Read over the fixture's own connections, which the closed port does not affect.
  EXPECT_EQ(Query(*main_, "SELECT COUNT(*) FROM sys_conf WHERE fid = 'dn-new'"), (Rows{{"0"}}));
  EXPECT_EQ(Query(*main_, "SELECT COUNT(*) FROM gnss_firmware_update WHERE fid = 'dn-v'"), (Rows{{"0"}}));
  EXPECT_EQ(Query(*logs_, "SELECT COUNT(*) FROM gnss_restart_history WHERE fname = 'dn-v'"), (Rows{{"0"}}));
  EXPECT_EQ(Query(*logs_, "SELECT COUNT(*) FROM gnss_batch_log WHERE ftid = 'dn-v'"), (Rows{{"0"}}));
  PrjConf::RemoveDatasource("dev2down");
  // Records and rows would outlive this test. The ftype 5 row in particular could be taken for the
  // firmware command by another test.
  deviceVerMap().Remove("dn-v");
  deviceStrategyMap().Remove("dn-s");
  Exec(*main_, "DELETE FROM sys_conf WHERE fid IN ('dn-up', 'dn-fw', 'dn-c')");
  Exec(*main_, "DELETE FROM gnss_device WHERE ftid = 'dn-v'");
}

}  // namespace
}  // namespace tollgate
