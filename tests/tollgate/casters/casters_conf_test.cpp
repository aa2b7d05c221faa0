// The caster configuration builder: module selection and order, the
// placeholder fills, and the refusal of texts that would not parse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_builder.h"
#include "caster_routes.h"
#include "supervalue.h"

namespace tollgate {
namespace {

// The gateway module expected for the record made by Caster(), compared as text, so key order and
// spacing count. The two intervals, 30 and 10, stand without quotes although the record holds them
// as strings.
const std::string kGw =
    R"({"id":"vey-dc-caster","type":"ntrip.caster.gw","conf":{"addr":"1.2.3.4:2101","sourcetable":{"default-mp-plugin":"default-mp"},)"
    R"("ntripclt-auth-urlX":"http://a/acc","ntripsvr-auth-urlX":"http://a/mp","ntripsvr_def_heartinterval":30,)"
    R"("ntripsvr_status_interval":10,"ntripsvr_status_o":{"id":"core-wsclt","topic":"/vey-gnss/ntripsvr/status"},)"
    R"("status_o":{"id":"core-wsclt","topic":"/vey-gnss/caster/status","interval":60}}})";
const std::string kLogger =
    R"({"id":"net-logger","type":"core.sflogger.netlogger","conf":{"url":"http://h:6109/sys/log/ntripcaster?id=$topic$&type=GNSS","post_type":"json","loglvl":"INFO","loglvlop":">="}})";
const std::string kIntake = "h:6109/sys/log/ntripcaster?id=$topic$&type=GNSS";

// A complete record except for the three file paths, which stay empty. Without a path no
// per-mount-point module is built, so each test sets just the paths it needs.
CasterRecord Caster() {
  CasterRecord c;
  c.ftid = "C1";
  c.faddr = "1.2.3.4:2101";
  c.fnumber = "http://a/acc";
  c.fmpaddr = "http://a/mp";
  c.fheartbeat = "30";
  c.fstatusfrequency = "10";
  return c;
}

// Returns the module ids in list order. A text that does not parse fails the test and yields an
// empty vector, so the caller's comparison fails as well instead of reading a null value.
std::vector<std::string> Ids(const std::string& conf) {
  auto [v, err] = wrapper::NewSVFromBuf(conf);
  EXPECT_FALSE(err) << conf;
  std::vector<std::string> ids;
  if (!v) return ids;
  auto list = v->ValueByName("list");
  if (!list) return ids;
  for (int64_t i = 0; i < list->Length(); ++i) ids.push_back(list->ValueByIndex(i).StringByName("id", ""));
  return ids;
}

TEST(CasterConf, NoMountPointsGivesGatewayAndLoggerExactly) {
  auto [conf, err] = BuildCasterConf(Caster(), {}, kIntake);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(conf, R"({"list":[)" + kGw + "," + kLogger + "]}");
}

TEST(CasterConf, SelectionAndOrderPerMountPoint) {
  CasterRecord c = Caster();
  // "#id#" is replaced by the mount point's name, while "$mp$" stays in the text: for A the raw
  // path becomes "/raw/A/$mp$".
  c.frawdatapath = "/raw/#id#/$mp$";
  c.fobspath = "/obs/#id#";
  c.fephpath = "/eph";
  // The numbers select raw, observation and ephemeris output in that order. B with 0, 1, 0 gives
  // B-RINEXOBS alone, and C with three zeros gives no module.
  std::vector<CasterMpRow> mps = {{"A", 1, 1, 1}, {"B", 0, 1, 0}, {"C", 0, 0, 0}, {"D", 1, 0, 1}};
  auto [conf, err] = BuildCasterConf(c, mps, kIntake);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Ids(conf), (std::vector<std::string>{"vey-dc-caster", "A-RTCM", "A-RINEXOBS", "A-RINEXEPH", "B-RINEXOBS",
                                                 "D-RTCM", "D-RINEXEPH", "net-logger"}));
  const std::string rtcmA =
      R"({"id":"A-RTCM","type":"gnss.rtcm.filter","conf":{"input":{"id":"vey-dc-caster","topic":"A"},"cache-size":1024,)"
      R"("cache-rtcm-sync":1,"filter-rawfile":"/raw/A/$mp$","status_o":{"id":"core-wsclt","topic":"A","interval":60}}})";
  // The added comma shows that the module is a whole list element with another one after it.
  EXPECT_NE(conf.find(rtcmA + ","), std::string::npos) << conf;
  EXPECT_NE(conf.find(R"({"id":"B-RINEXOBS","type":"gnss.rtcm.rinex.v3.obs.file","conf":{"input":{"id":"vey-dc-caster","topic":"B"},"filename":"/obs/B"}})"),
            std::string::npos)
      << conf;
  EXPECT_NE(conf.find(R"({"id":"D-RINEXEPH","type":"gnss.rtcm.rinex.v3.eph.file","conf":{"input":{"id":"vey-dc-caster","topic":"D"},"filename":"/eph"}})"),
            std::string::npos)
      << conf;
}

TEST(CasterConf, SelectedModuleWithoutPathIsLeftOut) {
  CasterRecord c = Caster();
  c.fobspath = "/obs";
  // All three outputs are selected for A, but only the observation path is set, so one module
  // remains.
  auto [conf, err] = BuildCasterConf(c, {{"A", 1, 1, 1}}, kIntake);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Ids(conf), (std::vector<std::string>{"vey-dc-caster", "A-RINEXOBS", "net-logger"}));
}

TEST(CasterConf, QuoteInTextValueIsEscaped) {
  CasterRecord c = Caster();
  // Holds both characters that JSON must escape, a quote and a backslash. Reading the value back
  // through the parser shows that escaping changed nothing in it.
  c.faddr = R"(1.2.3.4"x\)";
  auto [conf, err] = BuildCasterConf(c, {}, kIntake);
  ASSERT_FALSE(err) << err.Text();
  auto [v, perr] = wrapper::NewSVFromBuf(conf);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->ValueByName("list")->ValueByIndex(0).ValueByName("conf")->StringByName("addr", ""), R"(1.2.3.4"x\)");
}

TEST(CasterConf, NumbersMustBeDecimal) {
  struct Case {
    std::string heartbeat, frequency;
  };
  // These values go into the JSON without quotes, so anything but a plain decimal could break or
  // extend it: "30}" would close the object early, and 1.5,"x":1 would add a key. A refusal
  // returns an error and an empty text.
  for (const Case& k : std::vector<Case>{{"", "10"}, {"30", ""}, {"3a", "10"}, {"30", "1,2"}, {"30}", "10"},
                                         {"1.", "10"}, {".5", "10"}, {"30", "1.2.3"}, {"1e3", "10"}, {"+1", "10"},
                                         {" 30", "10"}, {"30", "NaN"}, {"-", "10"}, {"30", "1.5,\"x\":1"}}) {
    CasterRecord c = Caster();
    c.fheartbeat = k.heartbeat;
    c.fstatusfrequency = k.frequency;
    auto [conf, err] = BuildCasterConf(c, {}, kIntake);
    EXPECT_TRUE(err) << k.heartbeat << " / " << k.frequency;
    EXPECT_TRUE(conf.empty());
  }
  // Decimals are numbers: they stand in the text as given.
  for (const Case& k : std::vector<Case>{{"1.5", "30.5"}, {"30", "0.25"}, {"-1", "10"}}) {
    CasterRecord c = Caster();
    c.fheartbeat = k.heartbeat;
    c.fstatusfrequency = k.frequency;
    auto [conf, err] = BuildCasterConf(c, {}, kIntake);
    ASSERT_FALSE(err) << k.heartbeat << " / " << k.frequency << ": " << err.Text();
    // The keys and commas around both values show that they are neither quoted nor reformatted.
    EXPECT_NE(conf.find(R"("ntripsvr_def_heartinterval":)" + k.heartbeat + R"(,"ntripsvr_status_interval":)" +
                        k.frequency + ","),
              std::string::npos)
        << conf;
  }
}

TEST(CasterConf, LogIntakeDropsTheScheme) {
  SetPublicBaseURL("http://10.0.0.5:6109");
  EXPECT_EQ(CasterLogIntake(), "10.0.0.5:6109/sys/log/ntripcaster?id=$topic$&type=GNSS");
  SetPublicBaseURL(kDefaultPublicBaseURL);
}

}  // namespace
}  // namespace tollgate
