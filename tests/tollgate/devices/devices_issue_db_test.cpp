// Command publication against the test relay and the batch strategy issue
// against the application tables: the frames, the history rows (masked
// passwords, the failed batch row keyed by its operation) and the issue's
// console lines, rows and pushes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "datasource.h"
#include "daohelper.h"
#include "dbrows.h"
#include "eventually.h"
#include "httprec.h"
#include "process.h"
#include "sql_queues.h"
#include "config_builder.h"
#include "machine_manage.h"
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

// The databases are static and last for the whole suite, while gtest builds a new fixture object,
// and so a new relay and client, for each test. Frames therefore start empty in each test, but
// table rows stay, which is why the tests work with their own device ids, batch keys and
// configuration ids.
class DevicesIssueTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    auto [dbs, err] = SchemaDbs::Build("devices_issue");
    dbs_ = dbs;
    // dbs_ is assigned before this check, so TearDownTestSuite can still look at its Facts() when
    // the build failed.
    ASSERT_FALSE(err) << err.Text();
    PrjConf::ConfigDatasourceAll("main", dbs_.MainConn(), "mysql", "mysql", "", "");
    PrjConf::ConfigDatasourceAll("logs", dbs_.LogsConn(), "mysql", "mysql", "", "");
    logsDbExecQueue().ConfigWorkNum(1, 2);
    logsDbExecQueue().StartDBExecQueueService("logs");
    StartSqlTextQueue(logDbQueue(), "logs", utils::SystemClock::Instance(), 20 * utils::Millisecond);
  }
  static void TearDownTestSuite() {
    // The last Connected() call leaves a lambda that holds a client pointer. Clearing the
    // publisher releases it before the datasources are removed.
    SetCommandPublisher(nullptr);
    PrjConf::RemoveDatasource("main");
    PrjConf::RemoveDatasource("logs");
    if (dbs_.Facts().port) dbs_.Drop();
  }

 protected:
  void SetUp() override {
    clt_ = PrjHttpWs::NewWsHttpClt(relay_.Url("/ws/cmd/service"), "");
    // Start runs on its own thread with its own copy of the pointer, and the wait below keeps a
    // test from publishing before the connection is open.
    runner_ = std::thread([c = clt_] { c->Start(); });
    ASSERT_TRUE(Eventually([&] { return clt_->IsConnected(); }));
    Connected(true);
    main_ = dbs_.OpenMain();
    logs_ = dbs_.OpenLogs();
    ASSERT_TRUE(main_ && logs_);
  }
  void TearDown() override {
    // Stop has to come before join, because the thread ends only when Start returns. gtest calls
    // TearDown even after a fatal failure in SetUp, so a started thread is still joined before
    // runner_ is destroyed.
    clt_->Stop();
    runner_.join();
  }
  // Publishes through the connected client, or through one never connected.
  void Connected(bool on) {
    // The chosen client is captured by value, so a publisher already installed keeps its target.
    // Switching to the idle client leaves the connected one and the relay running.
    auto target = on ? clt_ : idle_;
    SetCommandPublisher([target](std::string_view topic, std::string_view text) {
      return target->PublishMessage(topic, text);
    });
  }
  void Exec(dbutils::DBConn& c, const std::string& sql) {
    auto [r, err] = dbtest::W(c).Exec(sql);
    ASSERT_FALSE(err) << sql << ": " << err.Text();
  }
  // SQL NULL becomes the text NULL, so an expected row can tell a column that was not set from one
  // holding an empty string. A failed query marks the test as failed but does not stop it.
  std::vector<std::vector<std::string>> Rows(dbutils::DBConn& c, const std::string& sql) {
    auto [rows, err] = dbutils::GetRowList(c, sql);
    EXPECT_FALSE(err) << err.Text();
    std::vector<std::vector<std::string>> out;
    for (const auto& r : rows) {
      std::vector<std::string> row;
      for (const auto& v : r) row.push_back(v.IsNull() ? "NULL" : v.AsString(""));
      out.push_back(row);
    }
    return out;
  }
  // History rows are written through queues, so they may appear after the call that caused them.
  // This returns once at least n rows exist; a test that needs the exact number compares the rows
  // afterwards.
  bool WaitRows(dbutils::DBConn& c, const std::string& sql, size_t n) {
    return Eventually([&] { return Rows(c, sql).size() >= n; });
  }
  // Matches on the frame's own __topic member and keeps the order of Frames(), so front and back
  // are the earliest and latest frame on that topic.
  std::vector<std::string> FramesOn(const std::string& topic) {
    std::vector<std::string> out;
    for (const auto& f : relay_.Frames()) {
      if (testsupport::JsonStringMember(f, "__topic") == topic) out.push_back(f);
    }
    return out;
  }

  // The handler writes its reply through rec into w, and a test may still change r after
  // construction, as the OPTIONS case does. Both must outlive rec, so they are declared before it
  // and destroyed after it.
  struct Exchange {
    PrjHttpUtils::ResponseWriter w;
    PrjHttpUtils::HttpRequest r;
    std::unique_ptr<PrjHttpUtils::HttpRec> rec;
    Exchange(const std::string& body, const std::string& query = "") {
      r.Method = "POST";
      r.RawQuery = query;
      r.RequestURI = "/vey-robot/batchlssue" + (query.empty() ? "" : "?" + query);
      r.Path = "/vey-robot/batchlssue";
      rec = PrjHttpUtils::NewHttpRec(w, r);
      rec->Req = wrapper::NewSVObjectFromBufIfErrThenNew(body);
    }
  };

  static SchemaDbs dbs_;
  testsupport::WsRelay relay_;
  PrjHttpWs::WsHttpClt::Ptr clt_;
  // Start is never called on this client, so publishing through it gives the not-connected
  // failure.
  PrjHttpWs::WsHttpClt::Ptr idle_ = PrjHttpWs::NewWsHttpClt("ws://127.0.0.1:1/ws", "");
  std::thread runner_;
  dbutils::DBConnPtr main_;
  dbutils::DBConnPtr logs_;
};

SchemaDbs DevicesIssueTest::dbs_;

TEST_F(DevicesIssueTest, FramesAndStatusRows) {
  const std::string list = R"({"list":[{"id":"IO-1","conf":{"pass":"pw1","addr":"a"}}]})";
  Exchange ex("{}");
  WsHttp(list, "dev-1", *ex.rec, "k", "cap", kOpStrategyIssue);
  EXPECT_EQ(ex.w.Body(), R"({"code":0})");
  // The second reply of one exchange is dropped.
  WsHttp("x", "dev-1", *ex.rec, "k", "cap", kOpStrategyIssue);
  EXPECT_EQ(ex.w.Body(), R"({"code":0})");
  Exchange ex2("{}");
  // A text that already carries a __topic goes out unchanged on that topic and not on /cmd/dev-2.
  // An empty text sends no frame but still gets a success row, and neither call writes a reply.
  WsHttp2(R"({"__topic":"/other","v":1})", "dev-2", *ex2.rec);
  WsHttp2("", "dev-3", *ex2.rec);
  EXPECT_EQ(ex2.w.Body(), "");
  ASSERT_TRUE(Eventually([&] { return FramesOn("/cmd/dev-1").size() >= 2 && !FramesOn("/other").empty(); }));
  // A JSON object gets the topic spliced in after its opening brace, with the password still
  // readable on the wire. Plain text such as x is wrapped as __msg instead.
  EXPECT_EQ(FramesOn("/cmd/dev-1"),
            (std::vector<std::string>{R"({"__topic":"/cmd/dev-1", "list":[{"id":"IO-1","conf":{"pass":"pw1","addr":"a"}}]})",
                                      R"({"__topic":"/cmd/dev-1","__msg":"x"})"}));
  EXPECT_EQ(FramesOn("/other"), (std::vector<std::string>{R"({"__topic":"/other","v":1})"}));
  EXPECT_TRUE(FramesOn("/cmd/dev-3").empty());

  const std::string q = "SELECT fname, fmsg, fstatus, ferrmsg FROM gnss_strategy_status_log WHERE fname LIKE 'dev-%'"
                        " ORDER BY fname, fmsg";
  // Four calls give four rows: two for dev-1 and one each for dev-2 and dev-3. The indexes below
  // also rely on a collation that sorts x before an opening brace.
  ASSERT_TRUE(WaitRows(*logs_, q, 4));
  auto rows = Rows(*logs_, q);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"dev-1", "x", "成功", "NULL"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{
                         "dev-1", R"({"list":[{"id":"IO-1","conf":{"pass":"***","addr":"a"}}]})", "成功", "NULL"}));
  EXPECT_EQ(rows[3], (std::vector<std::string>{"dev-3", "", "成功", "NULL"}));
}

TEST_F(DevicesIssueTest, FailedPublicationMarksThatOperationsRowOnly) {
  // Both rows share device and key and differ only in fmode, so an update that left the operation
  // out of its condition would change the second one too.
  Exec(*logs_, "INSERT INTO gnss_batch_log (ftid, fsign, fmode, finformation, fcode) VALUES "
               "('dev-f', 'kf', '策略下发', '等待', 0), ('dev-f', 'kf', '版本升级', '等待', 0)");
  Connected(false);
  Exchange ex("{}");
  testing::internal::CaptureStdout();
  WsHttp("{\"list\":[]}", "dev-f", *ex.rec, "kf", "caption-f", kOpStrategyIssue);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("dev-f错误!"), std::string::npos);
  EXPECT_EQ(ex.w.Body(), R"({"code":-1})");
  // A device without a row of that batch gets one.
  Exchange ex2("{}");
  WsHttp("m", "dev-g", *ex2.rec, "kg", "caption-g", "版本升级");

  // One of the two failed rows is the updated dev-f row, the other is inserted for dev-g. In the
  // result the upgrade row of dev-f keeps code 0 and a NULL ftime, which shows it was not touched.
  ASSERT_TRUE(WaitRows(*logs_, "SELECT 1 FROM gnss_batch_log WHERE fcode = -1", 2));
  EXPECT_EQ(Rows(*logs_, "SELECT ftid, fmode, finformation, fcode, fmsg, ftime IS NOT NULL FROM gnss_batch_log"
                         " WHERE ftid IN ('dev-f', 'dev-g') ORDER BY ftid, fmode"),
            (std::vector<std::vector<std::string>>{{"dev-f", "版本升级", "等待", "0", "NULL", "0"},
                                                   {"dev-f", "策略下发", "失败", "-1", "caption-f", "1"},
                                                   {"dev-g", "版本升级", "失败", "-1", "caption-g", "1"}}));
  const std::string q = "SELECT fstatus, ferrmsg FROM gnss_strategy_status_log WHERE fname IN ('dev-f', 'dev-g')";
  ASSERT_TRUE(WaitRows(*logs_, q, 2));
  for (const auto& r : Rows(*logs_, q)) {
    EXPECT_EQ(r[0], "失败");
    EXPECT_NE(r[1].find("尚未建立连接"), std::string::npos) << r[1];
  }
  EXPECT_TRUE(FramesOn("/cmd/dev-f").empty());
}

TEST_F(DevicesIssueTest, BatchIssue) {
  Exec(*main_,
       "INSERT INTO sys_conf (fid, fcaption, fconf, fotherconf, fnecessaryconf) VALUES "
       "('c1', 'plan one', '[{\"id\":\"IO-1\",\"conf\":{\"mountpoint\":\"$mp$\",\"topic\":\"$topic$\"}}]', '', ''), "
       "('c2', 'plan two', '[{\"id\":\"a\"}]', '[]', '[{\"id\":\"n\"}]'), "
       "('c3', 'plan three', '[{\"id\":\"a\"}]', '[{\"id\":\"a\",\"v\":2},{\"id\":\"o\"}]', '[{\"id\":\"n\"},{\"id\":\"o\",\"v\":3}]')");
  Exec(*main_, "INSERT INTO gnss_device (ftid, fmap, fconfid) VALUES ('st-a', 'MPA', 'c0'), ('st-b', 'MPB', 'c0')");
  // Only st-a counts as loaded. The sign starts at 5 so that a reset to 0 can be told from a
  // record left alone.
  for (const char* id : {"st-a", "st-b"}) {
    auto rec = std::make_shared<devidestrategy>(id);
    rec->loadflag = std::string(id) == "st-a" ? 1 : 0;
    rec->sign = 5;
    deviceStrategyMap().Store(id, rec);
  }

  {  // An unknown id, then a known one.
    Exchange ex(R"({"data":{"ftid":"unknown,st-a","fconfid":"c1","key":"K1"}})");
    testing::internal::CaptureStdout();
    EXPECT_EQ(OnHttpBatchLssue(nullptr, *ex.rec).first, 0);
    // The lines are matched as one block, which pins their order. The unknown id is counted as
    // number 1 but gets no success line, and it does not stop st-a from being issued.
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("1-uid:unknown\n2-uid:st-a\n进入gnss_batch_log\n进入ds-0\n进入sqlmysql\nst-a成功!\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(ex.w.Body(), R"({"code":0})");
    ASSERT_TRUE(Eventually([&] { return !FramesOn("/cmd/st-a").empty(); }));
    // The placeholders are filled per device: $mp$ becomes the device's fmap, MPA, and $topic$
    // becomes its id, st-a.
    EXPECT_EQ(FramesOn("/cmd/st-a")[0],
              R"({"__topic":"/cmd/st-a", "list":[{"id":"IO-1","conf":{"mountpoint":"MPA","topic":"st-a"}}]})");
    auto rec = deviceStrategyMap().Get("st-a", nullptr);
    // The record is shared with the handlers, so its fields are read under its lock, held to the
    // end of this block.
    auto lk = rec->Lock();
    EXPECT_EQ(rec->randnum, "K1");
    EXPECT_EQ(rec->sign, 0);
  }
  ASSERT_TRUE(WaitRows(*logs_, "SELECT 1 FROM gnss_batch_log WHERE fsign = 'K1'", 1));
  EXPECT_EQ(Rows(*logs_, "SELECT ftid, fsign, fmode, fmsg, finformation, fdesc FROM gnss_batch_log WHERE fsign = 'K1'"),
            (std::vector<std::vector<std::string>>{{"st-a", "K1", "策略下发", "plan one", "等待", ""}}));

  {  // defaultsetting 2: rows and resets only (st-b is not loaded: no reset).
    // Here defaultsetting arrives in the query string; the next block passes it in the body as a
    // number.
    Exchange ex(R"({"data":{"ftid":"st-a,st-b","fconfid":"c1","key":"K2"}})", "defaultsetting=2");
    EXPECT_EQ(OnHttpBatchLssue(nullptr, *ex.rec).first, 0);
    EXPECT_EQ(ex.w.Body(), "");
    ASSERT_TRUE(WaitRows(*logs_, "SELECT 1 FROM gnss_batch_log WHERE fsign = 'K2'", 2));
    EXPECT_EQ(Rows(*logs_, "SELECT ftid FROM gnss_batch_log WHERE fsign = 'K2' ORDER BY ftid"),
              (std::vector<std::vector<std::string>>{{"st-a"}, {"st-b"}}));
    EXPECT_EQ(deviceStrategyMap().Get("st-a", nullptr)->randnum, "K2");
    EXPECT_EQ(deviceStrategyMap().Get("st-b", nullptr)->sign, 5);
  }

  {  // fotherconf "[]": nothing merged into fconf, sent indented; defaultsetting 1 sets fconfid.
    Exchange ex(R"({"defaultsetting":1,"data":{"ftid":"st-b","fconfid":"c2","key":"K3"}})");
    EXPECT_EQ(OnHttpBatchLssue(nullptr, *ex.rec).first, 0);
    EXPECT_EQ(Rows(*main_, "SELECT fconfid FROM gnss_device WHERE ftid = 'st-b'"),
              (std::vector<std::vector<std::string>>{{"c2"}}));
    // K1 did not name st-b and K2 published nothing, so this is the first frame on its topic. The
    // K4 block counts on that when it waits for two.
    ASSERT_TRUE(Eventually([&] { return !FramesOn("/cmd/st-b").empty(); }));
    const std::string f = FramesOn("/cmd/st-b").back();
    EXPECT_EQ(f.rfind(R"({"__topic":"/cmd/st-b", "list":[)", 0), 0u) << f;
    EXPECT_NE(f.find("\r\n"), std::string::npos);
    // With fotherconf empty, the n entry of fnecessaryconf is left out as well.
    EXPECT_EQ(f.find("\"n\""), std::string::npos) << f;
  }

  {  // fconf over fotherconf over fnecessaryconf.
    Exchange ex(R"({"data":{"ftid":"st-b","fconfid":"c3","key":"K4"}})");
    EXPECT_EQ(OnHttpBatchLssue(nullptr, *ex.rec).first, 0);
    ASSERT_TRUE(Eventually([&] { return FramesOn("/cmd/st-b").size() >= 2; }));
    const std::string f = FramesOn("/cmd/st-b").back();
    auto [v, err] = wrapper::NewSVFromBuf(f);
    ASSERT_FALSE(err) << f;
    auto l = v->ValueByName("list");
    ASSERT_TRUE(l);
    std::vector<std::string> got;
    for (int64_t i = 0; i < l->Length(); ++i) {
      got.push_back(l->ValueByIndex(i).StringByName("id", "") + ":" + l->ValueByIndex(i).StringByName("v", ""));
    }
    // Each id is taken from the first list that has it. The a entry comes from fconf, so the v of
    // 2 in fotherconf is lost; o comes from fotherconf, so the v of 3 in fnecessaryconf is lost; n
    // exists only in the last list.
    EXPECT_EQ(got, (std::vector<std::string>{"a:", "o:", "n:"}));
  }

  {  // OPTIONS and an unknown configuration: nothing at all.
    Exchange ex(R"({"data":{"ftid":"st-a","fconfid":"c1","key":"K5"}})");
    // The body would be a valid issue for st-a, so the method alone is what stops it.
    ex.r.Method = "OPTIONS";
    OnHttpBatchLssue(nullptr, *ex.rec);
    Exchange ex2(R"({"data":{"ftid":"st-a","fconfid":"nope","key":"K5"}})");
    OnHttpBatchLssue(nullptr, *ex2.rec);
    EXPECT_EQ(ex.w.Body() + ex2.w.Body(), "");
    EXPECT_TRUE(Rows(*logs_, "SELECT 1 FROM gnss_batch_log WHERE fsign = 'K5'").empty());
  }
}

TEST_F(DevicesIssueTest, ModuleListStoredIntoSysConfByCaption) {
  Exec(*main_, "CREATE TABLE conf_forms (fcaption varchar(255), fconfshow mediumtext)");
  // The p-bad text passes two layers of escaping: C++ and then MySQL each strip backslashes,
  // leaving an interval whose JSON string value is 5,"x":1. That form is valid JSON, yet nothing
  // may be stored for it.
  Exec(*main_,
       "INSERT INTO conf_forms VALUES ('p-ok', '[{\"data_rate\":{\"eph\":-1}}]'), "
       "('p-bad', '[{\"vey_collector\":{\"addr\":\"h\",\"port\":\"1\",\"interval\":\"5,\\\\\"x\\\\\":1\"}}]'), "
       "('p-nojson', '[{')");
  // Two records share the caption p-ok, so one call must update both and report 2.
  Exec(*main_, "INSERT INTO sys_conf (fid, fcaption, fconf) VALUES ('q1', 'p-ok', 'old'), ('q2', 'p-ok', 'old'), "
               "('q3', 'p-bad', 'old'), ('q4', 'p-nojson', 'old')");
  auto dao = PrjDBUtils::NewDAOHelper("main");
  struct Case {
    const char* caption;
    const char* table;
    int64_t stored;
    bool failed;
  } cases[] = {
      {"p-ok", "conf_forms", 2, false},
      {"p-bad", "conf_forms", 0, false},
      {"p-nojson", "conf_forms", 0, false},
      {"missing", "conf_forms", 0, false},
      // The form cannot be read: a failure, never "nothing to store".
      {"p-ok", "no`such", 0, true},
  };
  // The connection has to be prepared before the writer is built on dao->DBConn.
  ASSERT_FALSE(dao->PrepareDBConn());
  dbutils::Writer w = dbtest::W(dao->DBConn);
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    auto [n, err] = StoreModuleList(c.caption, c.table, *dao, w);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(n, c.stored) << c.caption << " " << c.table;
    EXPECT_EQ(static_cast<bool>(err), c.failed) << c.caption << " " << c.table << ": " << err.Text();
    // Broken JSON is reported on the console only; the returned error stays empty and the count is
    // 0.
    if (std::string(c.caption) == "p-nojson") {
      EXPECT_FALSE(out.empty());
    }
  }
  auto rows = Rows(*main_, "SELECT fid, fconf FROM sys_conf WHERE fid LIKE 'q%' ORDER BY fid");
  ASSERT_EQ(rows.size(), 4u);
  // The expected text comes from BuildModuleList itself, so this checks that its result is what
  // gets stored, not how the list is laid out.
  EXPECT_EQ(rows[0][1], BuildModuleList(R"([{"data_rate":{"eph":-1}}])").first);
  EXPECT_EQ(rows[1][1], rows[0][1]);
  EXPECT_EQ(rows[2][1], "old");
  EXPECT_EQ(rows[3][1], "old");
}

}  // namespace
}  // namespace tollgate
