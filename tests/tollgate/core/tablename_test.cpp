// Monthly table names: the shard of an id, the month of the local clock,
// MpHash's argument order, and the main schema name of "logs" statements.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <chrono>
#include <string>

#include "clock.h"
#include "table_names.h"

namespace tollgate {
namespace {

using std::chrono::seconds;
using WallTime = utils::Clock::WallTime;

// 2024-05-15 12:00:00 +08:00.
const WallTime kMay2024{seconds(1715745600)};

class TableNameTest : public ::testing::Test {
 protected:
  void SetUp() override { SetTableNameClock(&clock_); }
  void TearDown() override { SetTableNameClock(nullptr); }
  utils::ManualClock clock_{kMay2024};
};

TEST_F(TableNameTest, ShardOfIds) {
  struct Case {
    const char* id;
    int number;
    int shard;
    int casterShard;
  };
  const Case cases[] = {
      {"", 58288, 13, 0},               // no key bytes: digest of the empty input
      {"robot01", 58288, 13, 0},        // first pair not hex
      {"1", 58288, 13, 0},              // a single character is not decoded
      {"1g", 58288, 13, 0},
      {"0a1b", 38830, 10, 0},
      {"0A1B", 38830, 10, 0},           // case does not matter
      {"0a1B", 38830, 10, 0},
      {"0a1b2", 38830, 10, 0},          // odd last character ignored
      {"0a1bzz", 38830, 10, 0},         // decoding stops at zz
      {"0a1bz3c", 38830, 10, 0},        // and nothing after it counts
      {"a1b2c3d4-0001", 38893, 13, 1},  // stops at the pair holding the dash
      {"00ff", 1771, 1, 1},
      {"0a1b3c", 8422, 7, 0},
      {"FFFF", 51759, 9, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(IdHashNumber(c.id), c.number);
    std::string s = std::to_string(c.shard);
    EXPECT_EQ(Hash(c.id), "gnss_receiver_2024_05_" + s + "_log");
    EXPECT_EQ(DevicemsgHash(c.id), "gnss_real_2024_05_" + s + "_status");
    EXPECT_EQ(DeviceHash(c.id), "gnss_speed_2024_05_" + s + "_history");
    EXPECT_EQ(MpHash(c.id, kMpDelayBase), "gnss_delay_2024_05_" + s + "_log");
    EXPECT_EQ(CasterHash(c.id), "gnss_stream_server_2024_05_" + std::to_string(c.casterShard) + "_log");
  }
}

TEST_F(TableNameTest, MpHashPutsTheBaseNameFirst) {
  EXPECT_EQ(MpHash("0a1b", "gnss_mp_sessions"), "gnss_mp_sessions_2024_05_10_log");
  EXPECT_EQ(MpHash("0a1b", kMpOfflineBase), "gnss_mp_offline_statistic_2024_05_10_log");
  // The base name is not hashed: swapping the arguments changes the shard.
  EXPECT_EQ(MpHash("gnss_mp_sessions", "0a1b"), "0a1b_2024_05_13_log");
}

TEST_F(TableNameTest, LongIdHashesEveryDecodedByte) {
  std::string id(300, 'a');  // 150 bytes 0xAA
  unsigned char key[150];
  std::fill(std::begin(key), std::end(key), 0xAA);
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(key, sizeof key, d);
  EXPECT_EQ(IdHashNumber(id), d[0] << 8 | d[1]);
  EXPECT_EQ(IdHashNumber(id + "x"), IdHashNumber(id));
  EXPECT_NE(IdHashNumber(id.substr(0, 298)), IdHashNumber(id));
}

TEST_F(TableNameTest, MonthOfTheLocalClockAtTheCall) {
  struct Case {
    int64_t unixSec;  // local time is UTC+8 in the tests
    const char* before;
    const char* after;  // one second later
  };
  const Case cases[] = {
      {1717171199, "gnss_real_2024_05_10_status", "gnss_real_2024_06_10_status"},  // 2024-05-31 23:59:59
      {1735660799, "gnss_real_2024_12_10_status", "gnss_real_2025_01_10_status"},  // 2024-12-31 23:59:59
      {1709222399, "gnss_real_2024_02_10_status", "gnss_real_2024_03_10_status"},  // 2024-02-29 23:59:59
  };
  for (const Case& c : cases) {
    clock_.Set(WallTime(seconds(c.unixSec)));
    EXPECT_EQ(DevicemsgHash("0a1b"), c.before);
    clock_.Advance(seconds(1));
    EXPECT_EQ(DevicemsgHash("0a1b"), c.after);
  }
  EXPECT_EQ(MonthText(WallTime(seconds(1717171200))), "2024_06");
}

TEST(MainSchemaNameTest, BackquotedBeforeTheTable) {
  EXPECT_EQ(MainTable("gnss_device"), "`Quarn`.gnss_device");
  SetMainSchemaName("suite_main");
  EXPECT_EQ(MainTable("gnss_device"), "`suite_main`.gnss_device");
  SetMainSchemaName("Quarn");
}

}  // namespace
}  // namespace tollgate
