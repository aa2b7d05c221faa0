// The conversions of the alarm subscriptions.
#include <gtest/gtest.h>

#include "subscriptions.h"

namespace tollgate {
namespace {

TEST(AlarmsConvert, DealtimeTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"8,12", "08:00:00,12:00:00"}, {"7", "07:00:00"},         {"", "00:00:00"},
      {" 7", "00:00:00"},            {"8,,12", "08:00:00,00:00:00,12:00:00"}, {"-1", "-1:00:00"},
      {"x,23", "00:00:00,23:00:00"},
      // Beyond the range of an int the hour is kept whole, for the schedule
      // to refuse; past 18 digits it is no number at all.
      {"99999999999", "99999999999:00:00"}, {"-99999999999,8", "-99999999999:00:00,08:00:00"},
      {"9999999999999999999", "00:00:00"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(dealtime(in), want) << '"' << in << '"';
}

TEST(AlarmsConvert, MsgTypeAndNewRec) {
  EXPECT_EQ(MsgTypeStr(1), "msgtype1");
  EXPECT_EQ(MsgTypeStr(0), "msgtype0");
  EXPECT_EQ(MsgTypeStr(-3), "msgtype-3");
  auto r = NewWarningRec("9");
  EXPECT_EQ(r->id, "9");
  EXPECT_EQ(r->loadflag, 0);
  EXPECT_TRUE(r->msgtype.empty());
  EXPECT_EQ(r->Fields()->key, 0);
  EXPECT_EQ(CheckGetWarningRec("k1"), CheckGetWarningRec("k1"));
  EXPECT_NE(CheckGetWarningRec("k1"), CheckGetWarningReportRec("k1"));
  warningSubMap.Remove("k1");
  reportSubMap.Remove("k1");
}

}  // namespace
}  // namespace tollgate
