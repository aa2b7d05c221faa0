// The station status handler on its queued texts: registries whose reloads
// never run, sinks that keep the texts, a follow-up lane run by hand.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "clock.h"
#include "registry.h"
#include "status_handler.h"
#include "table_names.h"
#include "supervalue.h"

namespace tollgate {
namespace {

// Accepts a reload task, discards its callback and returns a default Error. Station records
// therefore keep the state that a test or the handler gave them.
class DropPoster final : public ReloadPoster {
 public:
  utils::Error PostTask(const utils::Key&, std::function<void()>) override { return {}; }
};

// Stores a published message as one string, the topic, a space and then the value's text, so a
// test can match the topic by prefix and search the rest.
class CapturePublisher final : public TopicPublisher {
 public:
  utils::Error PublishMessage(std::string_view topic, const wrapper::SuperValue& v) override {
    frames.push_back(std::string(topic) + " " + v.String());
    return {};
  }
  std::vector<std::string> frames;
};

// The environment holds pointers into the bench and its callbacks capture this, so a Bench must
// stay where it was built and is passed by reference. The clock and the poster are declared before
// regs because regs is constructed from them.
struct Bench {
  utils::ManualClock clock;  // 2023-11-15 06:13:20 at UTC+8
  DropPoster poster;
  Registries regs{clock, &poster};
  CapturePublisher pub;
  std::vector<std::string> logs, mains;
  // Delayed callbacks with the delay asked for. Nothing runs them but the test itself, and they
  // pile up across reports, so later[1] belongs to the second report.
  std::vector<std::pair<utils::Duration, std::function<void()>>> later;
  StatusHandlerEnv env;

  Bench() {
    env.registries = &regs;
    env.pushLog = [this](std::string s) { logs.push_back(std::move(s)); };
    env.pushMain = [this](std::string s) { mains.push_back(std::move(s)); };
    env.after = [this](utils::Duration d, std::function<void()> fn) { later.emplace_back(d, std::move(fn)); };
    env.publisher = &pub;
    env.clock = &clock;
  }
  // Empties logs and mains before the handler runs, so their indexes refer to the latest report;
  // later and pub.frames are left to grow. A text that doesn't parse ends this function before the
  // clearing, and the earlier texts remain.
  void Report(const std::string& json) {
    auto [v, err] = wrapper::NewSVFromBuf(json);
    ASSERT_TRUE(err.ok()) << json;
    logs.clear();
    mains.clear();
    veycollector(env, *v);
  }
  // The alarm update of gnss_device is the second main text, after the current-state upsert. Any
  // count other than two gives an empty string, which fails a comparison with the expected
  // statement.
  std::string Alarm() const { return mains.size() == 2 ? mains[1] : ""; }
};

bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Every reading normal; "%s" members are added after.
const std::string kNormal =
    R"("uuid":"S1","lastTemperature":45,"lastInputvoltage":"12.1","lastBatteryvoltage":"12.4","mem-free":100,)"
    R"("mem-all":400,"monitor-driver-all":100,"monitor-driver-free":50,"gnss-satn":12,"raw-write-delay":0.2,)"
    R"("t":1700000000,"rssi":"[[-71]]","build-time":"b1","cpu-usage":0.5)";

// kNormal with members replaced or added ("k":v,...; values without commas).
std::string With(const std::string& extra) {
  std::string body = kNormal;
  size_t from = 0;
  while (from < extra.size()) {
    size_t end = extra.find(',', from);
    if (end == std::string::npos) end = extra.size();
    const std::string member = extra.substr(from, end - from);
    // The key keeps its quotes and colon, so "t": finds the whole member name and not the tail of
    // a longer one.
    const std::string key = member.substr(0, member.find(':') + 1);
    size_t at = body.find(key);
    if (at == std::string::npos) {
      body += "," + member;
    } else {
      // The old value ends at the next comma, or at the end of the body for the last member,
      // cpu-usage. Given "lastTemperature":80, the text "lastTemperature":45 is replaced and the
      // comma after it stays.
      size_t stop = body.find(',', at);
      body.replace(at, (stop == std::string::npos ? body.size() : stop) - at, member);
    }
    from = end + 1;
  }
  return "{" + body + "}";
}

// ftype of a status history insert: the value before fver's.
std::string FtypeOf(const std::string& insert) {
  // Finds the comma and quote that open the last text value, then the comma before them. For an
  // ending of 0.000000,0,'b1') the result is 0. This holds while fver is the last column and its
  // text contains no comma followed by a quote.
  size_t p = insert.rfind(",'");
  size_t q = insert.rfind(',', p - 1);
  return insert.substr(q + 1, p - q - 1);
}

// Each case gets a new Bench, so no alarm or voltage trend carries over from the case before. An
// alarm shows up inverted in the two places: falarm is 3 and ftype 0, while a normal report gives
// falarm 0 and ftype 1.
TEST(StatusHandler, ReportTable) {
  struct Case {
    const char* name;
    std::string json;
    // An empty string is not the same as nullptr: a missing temperature still expects falarm 3,
    // with no text to go with it.
    const char* fdesc;  // nullptr: normal (falarm 0, fdesc '')
    // Whether the history insert carries the fmsg column. It doesn't follow the alarm: 80 degrees
    // alarms without it, and an input of 13.5 volts has it without an alarm.
    bool fmsg;
  };
  // The pairs pin the limits. Temperatures 80 and 300 both alarm while 79.9 and 300.1 don't; a
  // write delay of 1 is still normal. With 100 in total, 5 free means 95 used and alarms, and 5.1
  // free means 94.9 and doesn't.
  const std::vector<Case> cases = {
      {"uuid only", R"({"uuid":"S1"})",
       "内存无剩余空间|磁盘无剩余空间|无可用卫星|存储空间超过95%|电池电压异常|外接电压异常|", true},
      {"every reading normal", With(""), nullptr, false},
      {"no temperature", "{" + kNormal.substr(0, kNormal.find(R"("lastTemperature")")) +
                             kNormal.substr(kNormal.find(R"("lastInputvoltage")")) + "}",
       "", true},
      {"temperature 80", With(R"("lastTemperature":80)"), "温度异常,到达80.0度|", false},
      {"temperature 79.9", With(R"("lastTemperature":79.9)"), nullptr, false},
      {"temperature 300", With(R"("lastTemperature":300)"), "温度异常,到达300.0度|", false},
      {"temperature 300.1", With(R"("lastTemperature":300.1)"), nullptr, false},
      {"delay 1", With(R"("raw-write-delay":1)"), nullptr, false},
      {"delay 1.01", With(R"("raw-write-delay":1.01)"), "磁盘写入故障|", false},
      {"delay -1", With(R"("raw-write-delay":-1)"), "磁盘未写入|", false},
      {"storage 95 of 100 used", With(R"("monitor-driver-free":5)"), "存储空间超过95%|", false},
      {"storage 94.9 of 100 used", With(R"("monitor-driver-free":5.1)"), nullptr, false},
      {"on battery", With(R"("lastCharge":"chargeno")"), "使用电池供电|", true},
      {"voltage out of range", With(R"("lastInputvoltage":"13.5")"), nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    b.Report(c.json);
    ASSERT_GE(b.logs.size(), 2u);  // and the alarm history of the first transitions
    // A reverse search limited to position 0 matches at the start or not at all, so this is a
    // prefix test.
    EXPECT_EQ(b.logs[0].rfind("INSERT INTO gnss_real_status (", 0), 0u) << b.logs[0];
    // The first 28 characters are "INSERT INTO " (12) and "gnss_real_status" (16). What follows
    // must be the same in the station's own table, columns and values alike.
    EXPECT_EQ(b.logs[1], "INSERT INTO " + DevicemsgHash("S1") + b.logs[0].substr(28));
    ASSERT_EQ(b.mains.size(), 2u);
    EXPECT_EQ(b.mains[0].rfind("INSERT INTO gnss_status (", 0), 0u) << b.mains[0];
    const std::string fdesc = c.fdesc ? c.fdesc : "";
    EXPECT_EQ(b.Alarm(), "UPDATE gnss_device SET falarm=" + std::string(c.fdesc ? "3" : "0") + ",fdesc='" + fdesc +
                             "',fuptime='2023-11-15 06:13:20' WHERE ftid='S1'");
    EXPECT_EQ(FtypeOf(b.logs[0]), c.fdesc ? "0" : "1") << b.logs[0];
    EXPECT_EQ(Has(b.logs[0], "fmsg"), c.fmsg) << b.logs[0];
    // A follow-up is scheduled for normal and alarming reports alike.
    EXPECT_EQ(b.later.size(), 1u);
  }
}

TEST(StatusHandler, HistoryRowValues) {
  Bench b;
  b.Report(R"({"uuid":"S1"})");
  // ftype 0, T/IN/BA 999, the report's own text in fmsg, source time of second 0.
  EXPECT_EQ(b.logs[0],
            "INSERT INTO gnss_real_status (fbatteryVRaw,fbatteryflag,fbatteryflag_cnt,fbatteryvoltage,fcpu,fgnsssat,"
            "fhigh,fid,finputVRaw,finputfilterV,finputvoltage,flat,flng,fmemall,fmonitor,fmonitorall,fmsg,fram,"
            "frawwritedelay,frecvbyte,frssi,frun,frxspeed,fsendbyte,fstatuscnt,ftemp,ftime,ftime2,ftxspeed,ftype,"
            "fver) VALUES(999.000000,0,0,0.000000,0.000000,0,0.000000,'S1',999.000000,0.000000,0.000000,0.000000,"
            "0.000000,0.000000,0.000000,0.000000,'{\r\n  \"uuid\":\"S1\"\r\n}',0.000000,0.000000,0.000000,'',"
            "0.000000,0.000000,0.000000,1,999.000000,'1970-01-01 08:00:00','2023-11-15 06:13:20',0.000000,0,'')");

  Bench n;
  n.Report(With(""));
  EXPECT_TRUE(Has(n.logs[0], "'-71'")) << n.logs[0];
  // The report's t equals the bench clock, so source time and receive time print the same text.
  EXPECT_TRUE(Has(n.logs[0], "'2023-11-15 06:13:20','2023-11-15 06:13:20'")) << n.logs[0];
  EXPECT_TRUE(Has(n.logs[0], "12.100000,0.000000,12.100000")) << n.logs[0];  // finputVRaw, filter, accepted
}

TEST(StatusHandler, CurrentStateIsOneUpsertByFid) {
  Bench b;
  b.Report(With(""));
  // A reference into b.mains, which holds because b gets no further report.
  const std::string& up = b.mains[0];
  EXPECT_TRUE(Has(up, " ON DUPLICATE KEY UPDATE fbatteryVRaw=VALUES(fbatteryVRaw),")) << up;
  EXPECT_TRUE(Has(up, "fver=VALUES(fver)")) << up;
  EXPECT_FALSE(Has(up, "fid=VALUES(fid)")) << up;
  for (const char* absent : {"ftype", "fbatteryflag_cnt", "fmsg"}) EXPECT_FALSE(Has(up, absent)) << absent;

  // Whatever the load found, the same text.
  for (int flag : {1, -1}) {
    Bench o;
    {
      // The inner block releases the record's lock before the report runs.
      auto dev = o.regs.CheckGetDevice("S1");
      auto lk = dev->Lock();
      dev->loadflag = flag;
    }
    o.Report(With(""));
    EXPECT_EQ(o.mains[0], up);
  }

  // A test station writes its raw voltages there, the history its accepted ones.
  Bench t;
  {
    auto dev = t.regs.CheckGetDevice("S1");
    auto lk = dev->Lock();
    dev->devicetype = DeviceTest;
  }
  t.Report(R"({"uuid":"S1","lastInputvoltage":"13.5"})");
  // This insert has no fbatteryflag_cnt, so its third value is already the battery voltage, here
  // the raw 999. In the history the third value is the count and the fourth the accepted voltage,
  // 0.
  EXPECT_TRUE(Has(t.mains[0], "VALUES(999.000000,0,999.000000,")) << t.mains[0];
  EXPECT_TRUE(Has(t.mains[0], "'S1',13.500000,0.000000,13.500000,")) << t.mains[0];
  EXPECT_TRUE(Has(t.logs[0], "VALUES(999.000000,0,0,0.000000,")) << t.logs[0];
  EXPECT_TRUE(Has(t.logs[0], "'S1',13.500000,0.000000,0.000000,")) << t.logs[0];
}

TEST(StatusHandler, AlarmHistoryTransitions) {
  struct Step {
    std::string json;
    const char* history;  // "": no alarm-history insert
  };
  // The steps share one bench and depend on their order. 85 raises the temperature alarm, 90 and
  // 999 add nothing, and 70 ends it. A delay going from -1 to 2 stays within one write fault and
  // is silent, but 2 after a normal 1 is reported anew.
  const std::vector<Step> steps = {
      {With(R"("lastTemperature":85)"), "温度异常,温度到达85.0度|"},
      {With(R"("lastTemperature":90)"), ""},
      {With(R"("lastTemperature":999)"), ""},
      {With(R"("lastTemperature":70)"), "温度恢复正常|"},
      {With(R"("raw-write-delay":-1)"), "磁盘未写入|"},
      {With(R"("raw-write-delay":2)"), ""},
      {With(R"("raw-write-delay":1)"), "磁盘写入正常|"},
      {With(R"("raw-write-delay":2)"), "磁盘写入故障|"},
      {R"({"uuid":"S1"})", "无可用卫星|内存无剩余空间|存储空间超过95%|磁盘写入正常|磁盘无剩余空间|"},
      {With(R"("lastCharge":"chargeno")"),
       "使用电池供电|卫星数量恢复正常|内存恢复正常|存储空间恢复正常|磁盘空间恢复正常|"},
      {With(R"("lastCharge":"chargeyes")"), "外接电源恢复|"},
  };
  Bench b;
  auto warn = b.regs.CheckWarningDevice("S1");
  for (size_t i = 0; i < steps.size(); i++) {
    SCOPED_TRACE(i);
    b.Report(steps[i].json);
    const std::string want = steps[i].history;
    if (want.empty()) {
      // Two texts are the two history inserts; a third would be the alarm history.
      EXPECT_EQ(b.logs.size(), 2u) << (b.logs.size() > 2 ? b.logs[2] : "");
    } else {
      ASSERT_EQ(b.logs.size(), 3u);
      EXPECT_EQ(b.logs[2], "INSERT INTO gnss_alarm_history (fmsg,fname,ftime) VALUES('" + want +
                               "','S1','2023-11-15 06:13:20')");
    }
    auto lk = warn->Lock();
    EXPECT_EQ(warn->loadflag, 1);
  }
}

// 23 inputs whose block means fall from 12.50 to 12.45: the 23rd switches
// the trend to battery.
void FallingTrend(Bench& b, const std::string& charge) {
  // Eleven inputs of 12.50 are followed by twelve of 12.45.
  for (int j = 1; j <= 23; j++) {
    const char* v = j < 12 ? "12.50" : "12.45";
    b.Report(With(std::string(R"("lastInputvoltage":")") + v + "\"" + charge));
  }
}

TEST(StatusHandler, FmsgPrefixOfAPowerSwitch) {
  Bench down;
  FallingTrend(down, "");
  // Report clears the texts, so this is the insert of the 23rd input alone.
  const std::string& d = down.logs[0];
  EXPECT_TRUE(Has(d, "'输入电压开始下降:{\r\n")) << d;

  Bench up;  // the trend says battery, the charge text says otherwise
  FallingTrend(up, R"(,"lastCharge":"chargeyes")");
  EXPECT_TRUE(Has(up.logs[0], "'输入电压开始上升:{\r\n")) << up.logs[0];
}

TEST(StatusHandler, FollowUpPublishesThePosition) {
  Bench b;
  auto dev = b.regs.CheckGetDevice("S1");
  {
    auto lk = dev->Lock();
    dev->mountpoint = "MP1";
    dev->id = "7";
  }
  b.Report(With(R"("lng":120.5,"lat":30.25,"h":12)"));
  ASSERT_EQ(b.later.size(), 1u);
  EXPECT_EQ(b.later[0].first, utils::Second);
  // The report itself publishes nothing; the frame comes from the delayed callback run below.
  EXPECT_TRUE(b.pub.frames.empty());
  b.later[0].second();
  ASSERT_EQ(b.pub.frames.size(), 1u);
  EXPECT_EQ(b.pub.frames[0].rfind("/status/device/update ", 0), 0u);
  EXPECT_TRUE(Has(b.pub.frames[0], "120.5")) << b.pub.frames[0];
  // Within 60 s: no second frame.
  b.Report(With(R"("lng":120.5,"lat":30.25,"h":12)"));
  // The manual clock hasn't moved since the first frame, so the elapsed time is zero. The callback
  // runs but adds no frame.
  b.later[1].second();
  EXPECT_EQ(b.pub.frames.size(), 1u);
}

TEST(StatusHandler, EmptyBuilderHasNoUpsert) {
  dbutils::RecUpdateUpbuilder b;
  b.SetValues("ftemp", 1.0);
  // A value without fid gives no statement, since there is no key for the row.
  EXPECT_EQ(BuildGnssStatusUpsert(b), "");
  // The quote in the key must come out doubled. fid leads the column list although it was set
  // last, and it is missing from the update list.
  b.SetValues("fid", "a'b");
  EXPECT_EQ(BuildGnssStatusUpsert(b),
            "INSERT INTO gnss_status (fid,ftemp) VALUES('a''b',1.000000) ON DUPLICATE KEY UPDATE ftemp=VALUES(ftemp)");
}

}  // namespace
}  // namespace tollgate
