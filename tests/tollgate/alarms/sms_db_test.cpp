// SMS requests against the plug-in stub: the posted bodies, the rows they
// leave in the "logs" tables, what is printed, and the failures.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "app_harness.h"
#include "plugin_stub.h"
#include "process.h"
#include "sms.h"
#include "schema_fixture.h"
#include "test_writes.h"

namespace tollgate {
namespace {

using testsupport::PluginStub;
using testsupport::SchemaDbs;
using testsupport::StubReply;

// Sends fault and warning messages through the real senders to two local HTTP stubs, one for the
// report URL and one for the alarm URL, which shows where each request went. A send posts a JSON
// body, prints to stdout and queues an insert for the "logs" database. The tests run that queue
// themselves and compare the stored row with the body the stub received. The database is built
// once for the suite, so its tables are emptied before each test. Settings and queue are shared by
// the process and are set up afresh as well.
constexpr const char* kPath = "/plug/sms-quarn/do";
// Replies are scripted by the path without its query, while the request target is checked with the
// query included.
constexpr const char* kTarget = "/plug/sms-quarn/do?action=0";

class SmsTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    auto [dbs, err] = SchemaDbs::Build("smsreq");
    // Stored before the error check, so the teardown can still drop a database whose build failed
    // part way.
    dbs_ = dbs;
    ASSERT_FALSE(err) << err.Text();
  }
  static void TearDownTestSuite() {
    // A port of 0 means the build never got as far as a server, and there is nothing to drop.
    if (dbs_.Facts().port) dbs_.Drop();
  }
  void SetUp() override {
    // Comes before the deletes: statements still queued by an earlier test are run now and their
    // rows removed, instead of turning up in this test's counts.
    DrainQueue();
    Logs("DELETE FROM gnss_sub_management_warning");
    Logs("DELETE FROM gnss_sub_management_falut_log");
    SmsSettings s;
    s.reportURL = report_.URL(kTarget);
    s.alarmURL = alarm_.URL(kTarget);
    SetSmsSettings(s);
    report_.Script(kPath, {200, "OK", R"({"code":0})"});
    // This reply differs from the report one by its msg member, which the instant sender's test
    // expects to see printed.
    alarm_.Script(kPath, {200, "OK", R"({"code":0,"msg":"ok"})"});
    // Two numbers in one text. The posted tel has +86 once, in front of the whole text, and not
    // before the second number.
    rec_.receiver = "13900000001,13900000002";
  }

  static void Logs(const std::string& sql) {
    auto [res, err] = dbtest::W(dbs_.OpenLogs()).Exec(sql);
    ASSERT_FALSE(err) << sql << ": " << err.Text();
  }
  // Runs what the senders queued for "logs".
  static void DrainQueue() {
    SqlTexts t;
    // A task is a list of statements, run in order on the calling thread, so the rows are in place
    // on return.
    while (logDbQueue().PopTaskArg(t))
      for (auto& sql : t) Logs(sql);
  }
  // fname|fproject|fmsg of each row of a table, in insertion order.
  static std::vector<std::string> Rows(const std::string& table) {
    // A send leaves its insert in the queue, so without this the newest rows would be absent from
    // the query.
    DrainQueue();
    std::vector<std::string> out;
    auto [rows, err] = dbs_.OpenLogs()->Query("SELECT fname, fproject, fmsg, ftime FROM " + table + " ORDER BY fid");
    EXPECT_FALSE(err) << err.Text();
    while (rows && rows->Next()) {
      auto s = [&](size_t i) {
        auto* v = std::get_if<std::string>(&rows->Value(i));
        // A value that isn't text becomes "?", which fails the caller's comparison instead of
        // dereferencing null.
        return v ? *v : std::string("?");
      };
      // The time varies from run to run, so it is checked for not being NULL and left out of the
      // returned text.
      EXPECT_TRUE(!std::holds_alternative<std::monostate>(rows->Value(3))) << "ftime";
      out.push_back(s(0) + "|" + s(1) + "|" + s(2));
    }
    return out;
  }
  // The decoded body of a request, checked for the fixed members.
  static std::vector<std::string> Args(const testsupport::StubRequest& r, const std::string& tel) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, kTarget);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    auto v = testsupport::Json(r.body);
    // Members are looked up by index because their order in the body is part of the check.
    EXPECT_EQ(v.KeyNameByIndex(0), "id");
    EXPECT_EQ(v.KeyNameByIndex(1), "tel");
    EXPECT_EQ(v.KeyNameByIndex(2), "args");
    EXPECT_TRUE(std::regex_match(v.StringByName("id", ""), std::regex("^[0-9A-Z]{8}$"))) << r.body;
    EXPECT_EQ(v.StringByName("tel", ""), tel);
    // The indented form, as String of the value writes it.
    EXPECT_EQ(v.String(), r.body);
    EXPECT_NE(r.body.find("\r\n  \"args\":[\r\n    \""), std::string::npos) << r.body;
    std::vector<std::string> out;
    auto a = v.ValueByName("args");
    // A body without args yields an empty list, so the caller's comparison fails without a null
    // access.
    for (int64_t i = 0; a && i < a->Length(); ++i) out.push_back(a->ValueByIndex(i).String());
    return out;
  }

  static SchemaDbs dbs_;
  PluginStub report_;
  PluginStub alarm_;
  WarningFields rec_;
};
SchemaDbs SmsTest::dbs_;

using Strings = std::vector<std::string>;

TEST_F(SmsTest, ReportRequestsPostedStoredAndPrinted) {
  DeviceFaultMsg f;
  f.deviceid = "1:A01-新增,2:A02";
  f.project = "p1,p2";
  f.msgtype = "msgtype2";
  f.signtime = "2026-12-15 08:00:00";
  f.gnssatunusual = "搜星异常";
  testing::internal::CaptureStdout();
  SendMsgReportSMS(rec_, f);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(report_.Requests().size(), 1u);
  auto r = report_.Requests()[0];
  // The report sender passes the numbered device list and signtime on unchanged, as the second and
  // third arguments.
  EXPECT_EQ(Args(r, "+8613900000001,13900000002"),
            (Strings{"设备故障", "1:A01-新增,2:A02", "2026-12-15 08:00:00", "搜星异常"}));
  // Just the request is printed on success; the instant sender prints the reply after it.
  EXPECT_EQ(out, r.body + "\n");
  // The row's message is the exact body posted, so the generated id in it matches too.
  EXPECT_EQ(Rows("gnss_sub_management_falut_log"), Strings{"1:A01-新增,2:A02|p1,p2|" + r.body});

  DeviceWarningMsg w;
  w.deviceid = "1:B01";
  w.project = "p3";
  w.msgtype = "msgtype1";
  w.signtime = "2026-12-15 12:00:00";
  w.temptrue = "温度超过70度";
  testing::internal::CaptureStdout();
  SendMsgReportSMS(rec_, w);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(report_.Requests().size(), 2u);
  r = report_.Requests()[1];
  EXPECT_EQ(Args(r, "+8613900000001,13900000002"),
            (Strings{"设备告警", "1:B01", "2026-12-15 12:00:00", "温度超过70度"}));
  EXPECT_EQ(Rows("gnss_sub_management_warning"), Strings{"1:B01|p3|" + r.body});
  EXPECT_TRUE(alarm_.Requests().empty());
}

TEST_F(SmsTest, InstantRequestsUseStationTextAndFaultTimes) {
  // Times taken from the real clock can be checked for their form alone.
  const std::regex now(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$)");
  DeviceFaultMsg rec;
  rec.deviceid = "A01";
  rec.version = "v2.1";
  rec.netprovider = "移动";
  rec.project = "p1";
  rec.msgtype = "msgtype2";
  rec.sdunusual = "SD卡恢复正常";
  rec.sdunusual_endtime = "2026-12-15 08:00:00-2026-12-15 09:00:00";
  testing::internal::CaptureStdout();
  SendMsgSMS(rec_, rec);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(alarm_.Requests().size(), 1u);
  auto r = alarm_.Requests()[0];
  // The station text joins device, version and provider with slashes, and the fault's end time,
  // here a range, fills the time argument.
  EXPECT_EQ(Args(r, "+8613900000001,13900000002"),
            (Strings{"设备故障", "A01/v2.1/移动", "2026-12-15 08:00:00-2026-12-15 09:00:00", "SD卡恢复正常"}));
  // The reply is printed in the indented form that String gives, not as the bytes received.
  EXPECT_EQ(out, r.body + "\n" + testsupport::Json(R"({"code":0,"msg":"ok"})").String() + "\n");

  // SD card and satellites: both texts, SD card first, after the time of
  // the satellite text (now, as it has no end time).
  DeviceFaultMsg both = rec;
  // The copy keeps the station fields of rec. The SD card's 07:00:00 must not appear in the
  // request, as the satellite text decides the time.
  both.sdunusual = "SD卡异常";
  both.sdunusual_endtime = "2026-12-15 07:00:00";
  both.gnssatunusual = "搜星异常";
  testing::internal::CaptureStdout();
  SendMsgSMS(rec_, both);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(alarm_.Requests().size(), 2u);
  auto args = Args(alarm_.Requests()[1], "+8613900000001,13900000002");
  // Two fault texts make five arguments instead of four, each text having its own place at the
  // end.
  ASSERT_EQ(args.size(), 5u);
  EXPECT_TRUE(std::regex_match(args[2], now)) << args[2];
  EXPECT_EQ(Strings(args.begin() + 3, args.end()), (Strings{"SD卡异常", "搜星异常"}));

  DeviceWarningMsg w;
  w.deviceid = "A02";
  w.project = "p9";
  w.msgtype = "msgtype1";
  w.temptrue = "温度超过70度";
  testing::internal::CaptureStdout();
  SendMsgSMS(rec_, w);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(alarm_.Requests().size(), 3u);
  args = Args(alarm_.Requests()[2], "+8613900000001,13900000002");
  ASSERT_EQ(args.size(), 4u);
  // Version and provider are unset here, yet both slashes stay.
  EXPECT_EQ(args[1], "A02//");
  EXPECT_TRUE(std::regex_match(args[2], now)) << args[2];
  EXPECT_EQ(args[3], "温度超过70度");

  // Two fault sends and one warning send were made, and each kind went to its own table.
  EXPECT_EQ(Rows("gnss_sub_management_falut_log").size(), 2u);
  EXPECT_EQ(Rows("gnss_sub_management_warning"), Strings{"A02|p9|" + alarm_.Requests()[2].body});
  EXPECT_TRUE(report_.Requests().empty());
}

// Every failure: the row is there, one attempt was made, the error is
// printed and the request is not printed as sent.
TEST_F(SmsTest, FailedPostsKeepTheRowAndPrintTheError) {
  struct Case {
    const char* name;
    StubReply reply;
    bool closedPort;
    std::string error;  // the printed text; empty: any non-empty text
  };
  // The first three get a complete reply that still counts as a failure: a bad status despite code
  // 0, a non-zero code despite status 200, and a body that can't be parsed. In the long envelope
  // the text alone is 65536 bytes and the JSON around it adds 19, so 65555 bytes pass the bound
  // though the code is 0.
  const Case cases[] = {
      {"status 500", {500, "Internal Server Error", R"({"code":0})"}, false, "500 Internal Server Error"},
      {"code -1", {200, "OK", R"({"code":-1,"msg":"余额不足"})"}, false, "余额不足"},
      {"not JSON", {200, "OK", "<html>busy</html>", "text/html"}, false, ""},
      {"closed port", {}, true, ""},
      // a reply past the bound is ended there, announced or endless
      {"long envelope",
       {200, "OK", R"({"code":0,"msg":")" + std::string(kSmsReplyMaxBytes, 'x') + "\"}"},
       false,
       "reply larger than 65536 bytes"},
      {"endless", {200, "OK", std::string(1 << 20, ' '), "application/json", -2, true}, false,
       "reply larger than 65536 bytes"},
  };
  int rows = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PluginStub stub;
    stub.Script(kPath, c.reply);
    SmsSettings s;
    // For the closed port the URL names a free port with no stub on it; the stub made above then
    // serves to show that it got no request.
    s.reportURL = c.closedPort ? "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + kTarget
                               : stub.URL(kTarget);
    // Both senders share one stub, so its count runs on: 1 after the report send, 2 after the
    // instant send. A retry would show up as a higher number.
    s.alarmURL = s.reportURL;
    SetSmsSettings(s);
    DeviceFaultMsg m;
    m.deviceid = "1:A01";
    m.project = "p";
    m.msgtype = "msgtype2";
    m.status = "离线";

    testing::internal::CaptureStdout();
    SendMsgReportSMS(rec_, m);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(stub.Requests().size(), c.closedPort ? 0u : 1u);
    if (!c.error.empty()) {
      EXPECT_EQ(out, c.error);
    }
    EXPECT_FALSE(out.empty());
    // The request body always holds "args", so its absence shows that the failed request wasn't
    // printed.
    EXPECT_EQ(out.find("\"args\""), std::string::npos) << out;
    // Error text ends without a line break, unlike a printed request.
    EXPECT_NE(out.back(), '\n');
    // The table isn't emptied between cases, so the expected count grows by two per case and
    // reaches 12 after the six.
    EXPECT_EQ(Rows("gnss_sub_management_falut_log").size(), static_cast<size_t>(++rows));

    // The instant sender prints the request, then the same error.
    testing::internal::CaptureStdout();
    SendMsgSMS(rec_, m);
    const std::string out2 = testing::internal::GetCapturedStdout();
    EXPECT_EQ(stub.Requests().size(), c.closedPort ? 0u : 2u);
    if (!c.closedPort) {
      EXPECT_EQ(out2, stub.Requests().back().body + "\n" + out);
    } else {
      // With no stub to record the body, its text is unknown here; the check is that a JSON object
      // comes first and the same error last.
      EXPECT_EQ(out2.substr(0, 1), "{");
      EXPECT_TRUE(out2.ends_with("\n" + out)) << out2;
    }
    EXPECT_EQ(Rows("gnss_sub_management_falut_log").size(), static_cast<size_t>(++rows));
  }
}

TEST(SmsSettingsTest, ConfigReadsUrlsAndSeconds) {
  // Settings outlive the test that made them, so the defaults are put back before the config is
  // applied.
  SetSmsSettings({});
  auto [conf, err] = wrapper::NewSVFromBuf(
      R"({"smsReportURL":"http://h:1/r","smsConnectTimeout":2,"smsTimeout":0.5,"smsAlarmURL":""})");
  ASSERT_TRUE(conf);
  ConfigSmsSettings(*conf);
  auto s = GetSmsSettings();
  EXPECT_EQ(s.reportURL, "http://h:1/r");
  EXPECT_EQ(s.alarmURL, SmsSettings().alarmURL);
  // Config seconds are kept as milliseconds, and fractions count: 2 gives 2000 and 0.5 gives 500.
  EXPECT_EQ(s.connectTimeout.count(), 2000);
  EXPECT_EQ(s.totalTimeout.count(), 500);
  // A fresh SmsSettings still has the defaults of 5 s and 15 s: the config changed the stored
  // settings, not these.
  EXPECT_EQ(SmsSettings().connectTimeout.count(), 5000);
  EXPECT_EQ(SmsSettings().totalTimeout.count(), 15000);
}

}  // namespace
}  // namespace tollgate
