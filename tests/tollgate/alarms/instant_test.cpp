// Instant alarms: the alarm sequences of a station on a manual clock, what
// the follow-up evaluates, the subscription filter of OnRecv, and a
// delivery through instantAlarmCenter to the SMS stub.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app_harness.h"
#include "plugin_stub.h"
#include "process.h"
#include "instant_alarms.h"
#include "station_alarms.h"
#include "sms.h"
#include "status_handler.h"
#include "supervalue.h"

namespace tollgate {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// One delivered message, as the fields the tests look at.
struct Got {
  std::string kind;  // "warning" / "fault"
  std::string deviceid, project, version, netprovider, msgtype;
  int64_t key = 0;
  std::string signtime;
  Strings texts;  // warning: temptrue, its end; fault: sd, end, sat, end, battery, end, status, end
  // The delivered object itself, null for a warning. It lets a test see whether a message was
  // altered after its dispatch.
  DeviceFaultMsgPtr fault;
};

// Collects what instantAlarmCenter delivers on both channels, in order (one
// subscriber id, so one lane for both).
class Collector {
 public:
  // The callbacks capture the shared state and not the collector, so one still running while the
  // collector is destroyed has a valid mutex and list.
  Collector() : state_(std::make_shared<State>()) {
    for (const char* ch : {"msgtype1", "msgtype2"}) {
      instantAlarmCenter().SubscribeChannel(
          ch, key_,
          [s = state_](const utils::Any&, const std::string&, const utils::Key&, const utils::Any& data,
                       const utils::Any&, bool&) {
            std::lock_guard lk(s->mu);
            // The copied Any holds a pointer to the message, not a copy of its fields, so a later
            // change to the message would be visible here.
            s->got.push_back(data);
            s->cv.notify_all();
            return true;
          });
    }
  }
  // The centre outlives each collector; without this, messages of later tests would still be
  // delivered to the old state.
  ~Collector() {
    for (const char* ch : {"msgtype1", "msgtype2"}) instantAlarmCenter().UnsubscribeChannel(ch, key_);
  }

  // Everything dispatched before the call: a marker is dispatched after it
  // and waited for.
  std::vector<Got> Take() {
    // The marker travels the same lane as the messages under test, so once it has arrived, those
    // dispatched earlier have arrived too. It is recognised by its address, not by its deviceid.
    auto marker = NewDeviceFaultMsg();
    marker->msgtype = "msgtype2";
    marker->deviceid = "#marker";
    WarningManagementEx(DeviceFaultMsgPtr(marker), "msgtype2");
    std::unique_lock lk(state_->mu);
    const bool seen = state_->cv.wait_for(lk, testsupport::Scaled(10s), [&] {
      for (const auto& a : state_->got)
        if (auto* m = std::any_cast<DeviceFaultMsgPtr>(&a); m && m->get() == marker.get()) return true;
      return false;
    });
    EXPECT_TRUE(seen) << "the marker never arrived";
    std::vector<Got> out;
    for (const auto& a : state_->got) {
      if (auto* w = std::any_cast<DeviceWarningMsgPtr>(&a)) {
        const auto& m = **w;
        out.push_back({"warning", m.deviceid, m.project, m.version, m.netprovider, m.msgtype, m.key, m.signtime,
                       {m.temptrue, m.temptrue_endtime}, nullptr});
      } else if (auto* f = std::any_cast<DeviceFaultMsgPtr>(&a)) {
        const auto& m = **f;
        // The marker ends the list and is never returned to the test.
        if (f->get() == marker.get()) break;
        out.push_back({"fault", m.deviceid, m.project, m.version, m.netprovider, m.msgtype, m.key, m.signtime,
                       {m.sdunusual, m.sdunusual_endtime, m.gnssatunusual, m.gnssatunusual_endtime, m.battery,
                        m.battery_endtime, m.status, m.status_endtime},
                       *f});
      } else {
        ADD_FAILURE() << "a message of another type";
      }
    }
    // Drops the marker along with the messages, so the next Take() starts from an empty list.
    state_->got.clear();
    return out;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<utils::Any> got;
  };
  std::shared_ptr<State> state_;
  utils::Key key_{std::string("instant-test-collector")};
};

// A station whose readings all lie in the normal range, so an alarm opens only through what a test
// changes. The clock is manual, which makes the expected time texts exact.
class InstantAlarmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lk = dev_.Lock();
    dev_.id = "17";
    dev_.devicetype = 1;
    dev_.project = "P1";
    dev_.code = "C01";
    dev_.deviceVer = "v1.2";
    dev_.netprovider = "移动";
    dev_.temperV = 40;
    dev_.rawwritedelay = 0.2f;
    dev_.gnsssat = 12;
    dev_.chargeRaw = "chargeyes";
  }
  // The local time text of the clock now, as the alarms write it.
  std::string Now() const { return utils::Now(clock_).Local().Format("2006-01-02 15:04:05"); }
  // Moves the clock on and evaluates the station; the time of the step.
  std::string Step(const std::function<void(GnssDevice&)>& set) {
    // The step gives each evaluation its own time text, so the start and end of a span cannot be
    // confused.
    clock_.Advance(7min);
    {
      // The lock ends with this block, so both checks below are called with the station unlocked.
      auto lk = dev_.Lock();
      set(dev_);
    }
    // Both checks run at each step, warnings first. A temperature test thus also shows that the
    // fault checks stay silent on normal readings.
    DeviceWarning(dev_);
    DeviceFault(dev_);
    // The clock has not moved since the checks ran, so this is the very text they wrote as a start
    // or end time.
    return Now();
  }

  // Declared before dev_, which is constructed with it and must not outlive it; members are
  // destroyed in reverse order.
  utils::ManualClock clock_{utils::Clock::WallTime(std::chrono::seconds(1765000000))};
  GnssDevice dev_{"u-inst", clock_};
  Collector got_;
};

// An alarm opens on a reading above 70 and below 300, and closes at 70 or less. A reading of 300
// or more changes nothing, whether the alarm is open or closed. While it stays open, no further
// message is sent.
TEST_F(InstantAlarmTest, TemperatureSequences) {
  struct Case {
    const char* name;
    std::vector<double> temps;
    Strings texts;      // temptrue of each message
    bool recoverySpan;  // the last message is a recovery spanning from the first
    bool openAfter;
  };
  // In "bounds", 70 does not open the alarm, 299.94 opens it and prints as 299.9, and 69.96 closes
  // it and prints as 70.0. The limits apply to the raw value, the rounding only to the text. In
  // the second case 70.01 is still above the limit, so the alarm stays open without a message.
  const Case cases[] = {
      {"alarm then recovery", {65, 75, 80, 70}, {"温度超过70度,当前温度是75.0", "温度恢复正常,当前温度是70.0"}, true,
       false},
      {"missing reading keeps it open", {75, 999, 300, 70.01}, {"温度超过70度,当前温度是75.0"}, false, true},
      {"300 and more never open", {999, 300, 70}, {}, false, false},
      {"bounds", {70, 299.94, 69.96}, {"温度超过70度,当前温度是299.9", "温度恢复正常,当前温度是70.0"}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> opened;  // step times at which an alarm opened
    bool wasOpen = false;
    std::string last;
    for (double t : c.temps) {
      last = Step([&](GnssDevice& d) { d.temperV = t; });
      auto lk = dev_.Lock();
      // Notes the step only when the flag goes from closed to open, so a second high reading adds
      // nothing.
      if (dev_.lastTemperaturesign && !wasOpen) opened.push_back(last);
      wasOpen = dev_.lastTemperaturesign;
    }
    auto msgs = got_.Take();
    Strings texts;
    for (const auto& m : msgs) {
      EXPECT_EQ(m.kind, "warning");
      EXPECT_EQ(m.msgtype, "msgtype1");
      EXPECT_EQ(m.deviceid, "C01");
      EXPECT_EQ(m.project, "P1");
      EXPECT_EQ(m.version, "v1.2");
      EXPECT_EQ(m.netprovider, "移动");
      EXPECT_EQ(m.key, 0);
      EXPECT_EQ(m.signtime, "");
      texts.push_back(m.texts[0]);
    }
    EXPECT_EQ(texts, c.texts);
    if (!msgs.empty()) {
      EXPECT_EQ(msgs[0].texts[1], "") << "an alarm has no end time";
    }
    if (c.recoverySpan) {
      ASSERT_EQ(opened.size(), 1u);
      // In the first case the alarm opens at the second step and closes at the fourth, so the span
      // covers 14 minutes. It starts at the opening, not at the later reading of 80.
      EXPECT_EQ(msgs.back().texts[1], opened[0] + "-" + last);
    }
    auto lk = dev_.Lock();
    EXPECT_EQ(dev_.lastTemperaturesign, c.openAfter);
    // An open alarm keeps the time of its first step; a closed one has an empty start time.
    EXPECT_EQ(dev_.temptrue_starttime, c.openAfter ? opened.at(0) : "");
    // Back to closed for the next case.
    dev_.lastTemperaturesign = false;
    dev_.temptrue_starttime.clear();
  }
}

// A delay of exactly 60 changes nothing in either direction. Here 61 opens the alarm, 60 keeps it
// open, 59 closes it and the last 60 does not open it again, which leaves two messages for four
// steps.
TEST_F(InstantAlarmTest, SdCardOpensAbove60AndClosesBelow) {
  const std::string t61 = Step([](GnssDevice& d) { d.rawwritedelay = 61; });
  {
    auto lk = dev_.Lock();
    EXPECT_TRUE(dev_.rawsign);
    EXPECT_EQ(dev_.sdunusual_starttime, t61);
  }
  Step([](GnssDevice& d) { d.rawwritedelay = 60; });
  const std::string t59 = Step([](GnssDevice& d) { d.rawwritedelay = 59; });
  Step([](GnssDevice& d) { d.rawwritedelay = 60; });
  auto msgs = got_.Take();
  ASSERT_EQ(msgs.size(), 2u);
  for (const auto& m : msgs) {
    EXPECT_EQ(m.kind, "fault");
    EXPECT_EQ(m.msgtype, "msgtype2");
    EXPECT_EQ(m.deviceid, "C01");
    EXPECT_EQ(m.version, "v1.2");
    EXPECT_EQ(m.netprovider, "移动");
  }
  EXPECT_EQ(msgs[0].texts, (Strings{"SD卡异常", "", "", "", "", "", "", ""}));
  EXPECT_EQ(msgs[1].texts, (Strings{"SD卡恢复正常", t61 + "-" + t59, "", "", "", "", "", ""}));
  auto lk = dev_.Lock();
  EXPECT_FALSE(dev_.rawsign);
  EXPECT_EQ(dev_.sdunusual_starttime, "");
}

// Two checks firing in one evaluation: the second message carries both
// texts, the first stays as it was dispatched.
TEST_F(InstantAlarmTest, OneEvaluationCollectsTextsIntoCopies) {
  // No satellites and no external power: two of the fault checks fire in the same call to
  // DeviceFault.
  const std::string t1 = Step([](GnssDevice& d) {
    d.gnsssat = 0;
    d.chargeRaw = "chargeno";
  });
  auto msgs = got_.Take();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].texts, (Strings{"", "", "搜星异常", "", "", "", "", ""}));
  EXPECT_EQ(msgs[1].texts, (Strings{"", "", "搜星异常", "", "使用电池", "", "", ""}));
  // Reads the delivered object again, so a text added to it in place by the second check would
  // show here.
  EXPECT_EQ(msgs[0].fault->battery, "") << "the first message was changed after its dispatch";

  // Nothing new while both hold; then both recover in one evaluation.
  Step([](GnssDevice&) {});
  EXPECT_TRUE(got_.Take().empty());
  // The third step, 14 minutes after t1. The quiet step between them must not move the start of
  // either span.
  const std::string t3 = Step([](GnssDevice& d) {
    d.gnsssat = 5;
    d.chargeRaw = "chargeyes";
  });
  msgs = got_.Take();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].texts, (Strings{"", "", "搜星恢复正常", t1 + "-" + t3, "", "", "", ""}));
  // Recoveries collect like alarms: the second message repeats the satellite recovery with its
  // span and adds the power recovery with its own.
  EXPECT_EQ(msgs[1].texts, (Strings{"", "", "搜星恢复正常", t1 + "-" + t3, "外接电源恢复", t1 + "-" + t3, "", ""}));
  auto lk = dev_.Lock();
  EXPECT_FALSE(dev_.gnsssatsign || dev_.voltagesign);
  // The joined text is empty only if both start times were cleared.
  EXPECT_EQ(dev_.gnssatunusual_starttime + dev_.battery_starttime, "");
}

// A recovery whose start time is unknown carries no span.
TEST_F(InstantAlarmTest, RecoveryWithoutStartTimeHasNoSpan) {
  {
    auto lk = dev_.Lock();
    // Marks the alarm as open while sdunusual_starttime stays empty. The delay of 0.2 from SetUp
    // then closes it at the next step.
    dev_.rawsign = true;
  }
  Step([](GnssDevice&) {});
  auto msgs = got_.Take();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].texts, (Strings{"SD卡恢复正常", "", "", "", "", "", "", ""}));
}

// Accepts each message, drops it and reports no error, since StatusFollowUp needs a publisher but
// these cases look only at the alarms.
class NoPublisher final : public TopicPublisher {
 public:
  utils::Error PublishMessage(std::string_view, const wrapper::SuperValue&) override { return {}; }
};

TEST_F(InstantAlarmTest, FollowUpEvaluatesRegisteredActiveStationsOnly) {
  struct Case {
    const char* id;
    int devicetype;
    size_t messages;
  };
  // The readings are the same in each case and break two limits, so zero messages can only come
  // from the filter: an empty id or a devicetype of 0. Type 4 passes and yields one warning and
  // one fault.
  const Case cases[] = {{"", 1, 0}, {"17", 0, 0}, {"17", 4, 2}};
  NoPublisher pub;
  auto msg = wrapper::NewSVObject();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + "/" + std::to_string(c.devicetype));
    // A new station for each case, so no alarm left open by an earlier one can suppress a message.
    auto dev = std::make_shared<GnssDevice>("u-follow", clock_);
    {
      auto lk = dev->Lock();
      dev->id = c.id;
      dev->devicetype = c.devicetype;
      dev->temperV = 75;
      dev->gnsssat = 0;
    }
    StatusFollowUp(dev, msg, pub);
    auto msgs = got_.Take();
    ASSERT_EQ(msgs.size(), c.messages);
    if (c.messages) {
      EXPECT_EQ(msgs[0].texts[0], "温度超过70度,当前温度是75.0");  // warnings first
      EXPECT_EQ(msgs[1].texts[2], "搜星异常");
    }
  }
}

// ---- OnRecv -------------------------------------------------------------

constexpr const char* kPath = "/plug/sms-quarn/do";
// The stub is scripted by the path alone, while the request's target includes the query.
constexpr const char* kTarget = "/plug/sms-quarn/do?action=0";

class OnRecvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SmsSettings s;
    s.alarmURL = stub_.URL(kTarget);
    // Not the stub's address: a message sent to the report port by mistake would be missing from
    // the stub's count.
    s.reportURL = "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + kTarget;
    SetSmsSettings(s);
    stub_.Script(kPath, {200, "OK", R"({"code":0})"});
  }
  void TearDown() override {
    // The queue is shared by the whole process, so log rows queued by one test are removed before
    // another can find them.
    SqlTexts t;
    while (logDbQueue().PopTaskArg(t)) {
    }
  }
  // The fields are handed over as one constant object, so a record's settings are replaced as a
  // whole.
  static WarningRecPtr Rec(WarningFields f) {
    auto r = NewWarningRec("9");
    r->SetFields(std::make_shared<const WarningFields>(std::move(f)));
    return r;
  }
  testsupport::PluginStub stub_;
};

TEST_F(OnRecvTest, SendsOnlyWhatConcernsTheSubscription) {
  struct Case {
    const char* name;
    std::string project, devices;
    int warningtype;
    std::string receiver, msgtype;
    std::string msgMsgtype;  // of the message
    bool warning;            // a DeviceWarningMsg instead of a fault
    bool sends;
  };
  // The message is always about device C01 of project P2. List entries must match exactly: " P2"
  // after a comma and blank, "P22" and "c01" all fail. An empty device list means the same as "*".
  // The channel, the message's own msgtype and its kind must also agree, so a fault marked
  // msgtype1 is not sent.
  const Case cases[] = {
      {"all devices", "P0,P2", "*", 4, "139", "msgtype2", "msgtype2", false, true},
      {"empty device list", "P2", "", 4, "139", "msgtype2", "msgtype2", false, true},
      {"listed code", "P2", "C0,C01", 4, "139", "msgtype2", "msgtype2", false, true},
      {"temperature channel", "P2", "C01", 4, "139", "msgtype1", "msgtype1", true, true},
      {"code not listed", "P2", "C0,C02", 4, "139", "msgtype2", "msgtype2", false, false},
      {"no trimming", "P2", "C0, C01", 4, "139", "msgtype2", "msgtype2", false, false},
      {"case counts", "P2", "c01", 4, "139", "msgtype2", "msgtype2", false, false},
      {"another project", "P22,P3", "*", 4, "139", "msgtype2", "msgtype2", false, false},
      {"project list with blank", "P0, P2", "*", 4, "139", "msgtype2", "msgtype2", false, false},
      {"warningtype 3", "P2", "*", 3, "139", "msgtype2", "msgtype2", false, false},
      {"no phones", "P2", "*", 4, "", "msgtype2", "msgtype2", false, false},
      {"message of another channel", "P2", "*", 4, "139", "msgtype2", "msgtype1", false, false},
      {"message of the other kind", "P2", "*", 4, "139", "msgtype1", "msgtype1", false, false},
      {"category 0", "P2", "*", 4, "139", "msgtype0", "msgtype2", false, false},
  };
  // The stub keeps the requests of earlier cases, so the expected count runs on. A case that must
  // not send has to leave it unchanged.
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WarningFields f;
    f.project = c.project;
    f.devices = c.devices;
    f.warningtype = c.warningtype;
    f.receiver = c.receiver;
    f.msgtype = c.msgtype;
    auto rec = Rec(f);
    utils::Any data;
    if (c.warning) {
      auto m = NewDeviceWarningMsg();
      m->deviceid = "C01";
      m->project = "P2";
      m->msgtype = c.msgMsgtype;
      m->temptrue = "温度超过70度,当前温度是75.0";
      // any_cast finds a value only under its exact type, so the pointer is converted to the
      // message pointer type before it is stored.
      data = DeviceWarningMsgPtr(m);
    } else {
      auto m = NewDeviceFaultMsg();
      m->deviceid = "C01";
      m->project = "P2";
      m->msgtype = c.msgMsgtype;
      m->sdunusual = "SD卡异常";
      data = DeviceFaultMsgPtr(m);
    }
    testing::internal::CaptureStdout();
    // The result is true whether or not an SMS goes out, so only the stub's count tells the cases
    // apart. The count is read right after the call, which relies on the request being finished by
    // then.
    EXPECT_TRUE(OnRecv(rec, c.msgtype, data));
    testing::internal::GetCapturedStdout();
    if (c.sends) sent++;
    ASSERT_EQ(stub_.Requests().size(), sent);
    if (c.sends) {
      auto body = testsupport::Json(stub_.Requests().back().body);
      EXPECT_EQ(body.StringByName("tel", ""), "+86" + c.receiver);
    }
  }
}

// A subscription on the centre, a station's SD card alarm and recovery: the
// recovery's request carries the station text and the span of the fault.
TEST_F(OnRecvTest, SdRecoveryReachesTheAlarmPort) {
  utils::ManualClock clock{utils::Clock::WallTime(std::chrono::seconds(1765000000))};
  GnssDevice dev("u-sms", clock);
  {
    auto lk = dev.Lock();
    dev.project = "P5";
    dev.code = "C05";
    dev.deviceVer = "v3";
    dev.netprovider = "联通";
    dev.gnsssat = 9;
    // Satellites and external power are normal, so the SD card alone accounts for the two requests
    // expected below.
    dev.chargeRaw = "chargeyes";
    dev.rawwritedelay = 61;
  }
  WarningFields f;
  f.project = "P5";
  f.devices = "C05";
  f.warningtype = 4;
  f.receiver = "13900000001,13900000002";
  f.msgtype = "msgtype2";
  auto rec = Rec(f);
  // The callback holds its own reference to the record, which keeps it alive for as long as the
  // subscription exists.
  instantAlarmCenter().SubscribeChannel(
      "msgtype2", rec->SubscriberId(),
      [rec](const utils::Any&, const std::string& ch, const utils::Key&, const utils::Any& data, const utils::Any&,
            bool&) { return OnRecv(rec, ch, data); });
  auto text = [&] { return utils::Now(clock).Local().Format("2006-01-02 15:04:05"); };

  testing::internal::CaptureStdout();
  DeviceFault(dev);
  // Read after the check, yet equal to the start time it stored, because the manual clock moves
  // only through Advance().
  const std::string start = text();
  clock.Advance(90min);
  {
    auto lk = dev.Lock();
    dev.rawwritedelay = 3;
  }
  DeviceFault(dev);
  const std::string end = text();
  // The result is kept and asserted only after the capture has ended and the channel is
  // unsubscribed; an earlier exit would leave both active for later tests.
  const bool both = stub_.WaitRequests(2);
  testing::internal::GetCapturedStdout();
  instantAlarmCenter().UnsubscribeChannel("msgtype2", rec->SubscriberId());
  ASSERT_TRUE(both);

  auto args = [&](size_t i) {
    auto r = stub_.Requests()[i];
    EXPECT_EQ(r.target, kTarget);
    auto v = testsupport::Json(r.body);
    // The prefix stands once before the whole list, not before each number.
    EXPECT_EQ(v.StringByName("tel", ""), "+8613900000001,13900000002");
    Strings out;
    auto a = v.ValueByName("args");
    for (int64_t k = 0; a && k < a->Length(); ++k) out.push_back(a->ValueByIndex(k).String());
    return out;
  };
  auto first = args(0);
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first[3], "SD卡异常");
  // The arguments are title, station, time and text. The time is a span of 90 minutes here, and
  // the title is that of the fault channel, where temperature messages have "设备告警".
  EXPECT_EQ(args(1), (Strings{"设备故障", "C05/v3/联通", start + "-" + end, "SD卡恢复正常"}));
}

}  // namespace
}  // namespace tollgate
