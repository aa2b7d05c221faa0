// The further topic handlers without a database: which messages write,
// what they write and where.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "clock.h"
#include "registry.h"
#include "table_names.h"
#include "topic_handlers.h"
#include "collector.h"

namespace tollgate {
namespace {

// Reports success and drops the task, so a station's record holds just what the handlers and
// SetCops put there.
class DroppingPoster final : public ReloadPoster {
 public:
  utils::Error PostTask(const utils::Key&, std::function<void()>) override { return {}; }
};

// Collects what a handler hands to its environment. Finished statements go to logs_ or mains_,
// while a write passed as a callback is merely counted. The environment points at members of the
// fixture, and clock_ and poster_ precede regs_ because regs_ is built from them.
class TopicsTest : public ::testing::Test {
 protected:
  TopicsTest() {
    env_.registries = &regs_;
    env_.pushLog = [this](std::string s) { logs_.push_back(std::move(s)); };
    env_.pushMain = [this](std::string s) { mains_.push_back(std::move(s)); };
    // The callback is dropped without being run, so these tests can check that a write was
    // requested and for which row, but not its SQL.
    env_.pushMainExec = [this](std::string rowKey, MainExecFn) {
      ++execs_;
      execKey_ = std::move(rowKey);
    };
    env_.clock = &clock_;
  }

  // Resets the collected texts and the counter, so the checks that follow concern this message
  // alone. execKey_ is not reset and means something only when execs_ is 1.
  void Send(void (*handler)(const TelemetryEnv&, const wrapper::SuperValue&), const std::string& json) {
    auto [v, err] = wrapper::NewSVFromBuf(json);
    ASSERT_TRUE(err.ok()) << json;
    logs_.clear();
    mains_.clear();
    execs_ = 0;
    handler(env_, *v);
  }
  // Creates the station's record if needed and sets the operator text under its lock; the CCID
  // handler's result depends on it.
  void SetCops(const std::string& id, const std::string& cops) {
    auto dev = regs_.CheckGetDevice(id);
    auto lk = dev->Lock();
    dev->cops = cops;
  }

  utils::ManualClock clock_;
  DroppingPoster poster_;
  Registries regs_{clock_, &poster_};
  TelemetryEnv env_;
  std::vector<std::string> logs_, mains_;
  int execs_ = 0;
  std::string execKey_;  // the row of the last callback
};

TEST(TopicTextTest, EveryCollectorTopicHasItsHandler) {
  const TopicHandlers h = DefaultTopicHandlers();
  // The handlers are matched to the topics by position, so the index names the topic that has
  // none.
  for (size_t i = 0; i < h.size(); i++) EXPECT_TRUE(h[i]) << kCollectorTopics[i];
}

TEST(TopicTextTest, FirstDigitRunAndBoardVersion) {
  EXPECT_EQ(FirstDigitRun("AT+GSN\r\n8612 34"), "8612");
  EXPECT_EQ(FirstDigitRun("no digits"), "");
  struct Case {
    const char* data;
    const char* want;  // nullptr: no match
  };
  // The version is the run of letters, digits and dots right after "UB4B0,". It ends at a comma, a
  // dash or a line break. An empty run is passed over for a later match, a space after the comma
  // gives none, and the board name is case sensitive.
  for (const Case& c : {Case{"#VERSION UB4B0,R4.10Build5251,HRPT00 x", "R4.10Build5251"},
                        Case{"UB4B0,,UB4B0,A.1-b", "A.1"}, Case{"UB4B0, 1", nullptr}, Case{"UB4B0", nullptr},
                        Case{"ub4b0,1", nullptr}, Case{"x UB4B0,v2.0\r\nUB4B0,v3", "v2.0"}}) {
    auto got = BoardVersion(c.data);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.data;
    } else {
      ASSERT_TRUE(got) << c.data;
      EXPECT_EQ(*got, c.want) << c.data;
    }
  }
}

TEST_F(TopicsTest, ModemRepliesByGrabText) {
  SetCops("ct1", "CHN-CT");
  SetCops("ct2", "CHN-CT ");
  // 19 and 20 digits, the two lengths on either side of the limits below.
  const std::string d19 = "8986001234567890123";
  const std::string d20 = d19 + "4";
  using Handler = void (*)(const TelemetryEnv&, const wrapper::SuperValue&);
  struct Case {
    Handler handler;
    const char* id;
    std::string text;
    std::string want;  // "column=value" of the write, "" for none
  };
  // An IMEI needs 10 to 19 digits and a CCID at least 20, taken from the first digit run. For a
  // station whose operator is exactly CHN-CT the last CCID digit gives way to a B: 20 digits
  // become 19 and a B, 21 become 20 and a B. The trailing space of ct2 prevents that. Where a COPS
  // reply names both operators, CHN-CT is chosen.
  const Case cases[] = {
      {deviceimeimessage, "m1", "AT+GSN\r\n123456789\r\nOK", ""},
      {deviceimeimessage, "m1", "AT+GSN\r\n1234567890\r\nOK 77", "fimei=1234567890"},
      {deviceimeimessage, "m1", "AT+GSN 861234567890123 OK", "fimei=861234567890123"},
      {deviceimeimessage, "m1", "AT+GSN\r\n" + d19, "fimei=" + d19},
      {deviceimeimessage, "m1", "AT+GSN\r\n" + d20, ""},
      {deviceimeimessage, "m1", "+CGSN 861234567890123", ""},
      {deviceccidmessage, "m2", "AT+ICCID\r\n+ICCID: " + d19, ""},
      {deviceccidmessage, "m2", "AT+ICCID\r\n+ICCID: " + d20, "fccid=" + d20},
      {deviceccidmessage, "ct1", "AT+ICCID\r\n+ICCID: " + d19, ""},
      {deviceccidmessage, "ct1", "AT+ICCID\r\n+ICCID: " + d20, "fccid=" + d19 + "B"},
      {deviceccidmessage, "ct1", "AT+ICCID " + d20 + "5", "fccid=" + d20 + "B"},
      {deviceccidmessage, "ct2", "AT+ICCID\r\n+ICCID: " + d20, "fccid=" + d20},
      {deviceccidmessage, "m2", "ICCID " + d20, ""},
      {devicecopsmessage, "m3", "AT+COPS?\r\n+COPS: 0,0,\"CHN-CT\"", "fcops=CHN-CT"},
      {devicecopsmessage, "m3", "AT+COPS?\r\n+COPS: 0,0,\"CHINA MOBILE\"", "fcops=CHINA MOBILE"},
      {devicecopsmessage, "m3", "AT+COPS? CHINA MOBILE / CHN-CT", "fcops=CHN-CT"},
      {devicecopsmessage, "m3", "AT+COPS?\r\n+COPS: 0,0,\"CHN-UNICOM\"", ""},
      {devicecopsmessage, "m3", "+COPS: 0,0,\"CHN-CT\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The message is built as an object rather than parsed, which bypasses Send, so the collected
    // state is cleared here by hand.
    auto msg = wrapper::NewSVObject();
    // The quote in the time text must reach the statement doubled, as 'T''1'.
    msg.SetKeyValues("id", c.id, "grab-text", c.text, "grab-t", "T'1");
    logs_.clear();
    mains_.clear();
    execs_ = 0;
    c.handler(env_, msg);
    EXPECT_TRUE(logs_.empty());
    EXPECT_EQ(execs_, 0);
    // The station's record exists whether or not the reply wrote.
    EXPECT_TRUE(regs_.gnssDeviceMap.Contain(c.id));
    if (c.want.empty()) {
      EXPECT_TRUE(mains_.empty()) << (mains_.empty() ? "" : mains_[0]);
      continue;
    }
    // Splits at the first equals sign into column and value, so fimei=1234567890 checks fimei and
    // its time column fimei_t.
    const auto eq = c.want.find('=');
    const std::string col = c.want.substr(0, eq);
    ASSERT_EQ(mains_.size(), 1u);
    const std::string& sql = mains_[0];
    EXPECT_EQ(sql.rfind("INSERT INTO gnss_status (", 0), 0u) << sql;
    for (const std::string& part : {"'" + c.want.substr(eq + 1) + "'", std::string("'T''1'"), "'" + std::string(c.id) + "'",
                                    " ON DUPLICATE KEY UPDATE " + col + "=VALUES(" + col + ")," + col + "_t=VALUES(" +
                                        col + "_t)"}) {
      EXPECT_NE(sql.find(part), std::string::npos) << part << " in " << sql;
    }
  }
}

TEST_F(TopicsTest, SpeedCasterAndVersionWrites) {
  Send(veycollector2, R"({"plugid":"gnss-data","uuid":"0a01","recv-speed":12.5})");
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0].rfind("INSERT INTO " + DeviceHash("0a01") + " ", 0), 0u) << logs_[0];
  EXPECT_EQ(execs_, 1);
  // The row key is the table name and the id joined by a bar.
  EXPECT_EQ(execKey_, "gnss_speed|0a01");
  // The plug id must match in full: gnss-data2 writes neither the history nor the current speed.
  Send(veycollector2, R"({"plugid":"gnss-data2","uuid":"0a01","recv-speed":12.5})");
  EXPECT_TRUE(logs_.empty());
  EXPECT_EQ(execs_, 0);

  // The caster status is written whatever the plug id says, even when it is empty.
  for (const char* plug : {"", "any", "vey-dc-caster"}) {
    Send(ntripcasterstatus, utils::Sprintf(R"({"plugid":"%s","uuid":"c9"})", plug));
    EXPECT_EQ(execs_, 1) << plug;
    EXPECT_EQ(execKey_, "gnss_caster_status|c9");
  }
  EXPECT_TRUE(regs_.casterStatusMap.Contain("c9"));

  Send(logversion, R"({"uuid":"0a01","data":"UB4B0,R4.1"})");
  EXPECT_EQ(execs_, 1);
  EXPECT_EQ(execKey_, "gnss_status|0a01");
  // Nothing follows the comma, so no version is found and no write of any kind is requested.
  Send(logversion, R"({"uuid":"0a01","data":"UB4B0,"})");
  EXPECT_EQ(execs_, 0);
  EXPECT_TRUE(mains_.empty());
  EXPECT_TRUE(logs_.empty());
}

}  // namespace
}  // namespace tollgate
