/*
 * Checks how GnssDevice::UpdateVoltageStatus turns a stream of voltage and charge reports into a
 * power source verdict. Table rows are built from literal reports or generated by Blocks, turned
 * into messages by MsgOf and replayed in order on a fresh device, since the verdict depends on the
 * history of inputs. The remaining tests cover raw readings, creation values and the copying of
 * readings by realtimedata.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "device.h"
#include "supervalue.h"

namespace tollgate {
namespace {

using namespace std::chrono_literals;

// Bad JSON is flagged as a test failure, and the caller goes on with an empty object.
wrapper::SuperValue Msg(const std::string& json) {
  auto [v, err] = wrapper::NewSVFromBuf(json);
  EXPECT_TRUE(err.ok()) << json;
  return v ? *v : wrapper::NewSVObject();
}

// One status report; nullptr leaves the member out.
struct Report {
  const char* in;
  const char* bat;
  const char* charge = nullptr;
};
using Reports = std::vector<Report>;

// An empty string is still set as a member, unlike nullptr, so the table can test "present but
// empty" apart from "absent".
wrapper::SuperValue MsgOf(const Report& r) {
  wrapper::SuperValue m = wrapper::NewSVObject();
  if (r.in) m.SetKeyValue("lastInputvoltage", std::string(r.in));
  if (r.bat) m.SetKeyValue("lastBatteryvoltage", std::string(r.bat));
  if (r.charge) m.SetKeyValue("lastCharge", std::string(r.charge));
  return m;
}

// Texts live as long as the test binary: the table holds pointers to them.
const char* Text(double v) {
  // The vector may move its elements as it grows, and a short std::string keeps its characters
  // inside itself. Holding each string through a unique_ptr keeps the returned pointers valid.
  static std::vector<std::unique_ptr<std::string>> texts;
  char buf[32];
  // Writes the shortest text that parses back to the same double, for example 12.50 as "12.5",
  // which fits the 32 bytes for any double.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  texts.push_back(std::make_unique<std::string>(buf, p));
  return texts.back()->c_str();
}

// Input voltages after which the block means of a new record are, in
// order, the means of ten copies of each value. A median of 5 over steps of
// a constant lags two samples behind the input, so each value starts two
// samples before its block; the last report completes the last block
// (3 + 10 per block: the first block mean comes with the 13th input).
Reports Blocks(std::vector<double> means, const char* bat = "12.0", const char* charge = nullptr) {
  Reports out;
  int n = static_cast<int>(means.size());
  for (int j = 1; j <= 3 + 10 * n; j++) {
    // With two means there are 23 reports: 1 to 11 carry the first value and 12 to 23 the second.
    // The medians at inputs 12 and 13 still give the first value, so block one covers inputs 4 to
    // 13 and block two 14 to 23. The min keeps the last two reports on the last value, where the
    // division would already give index 2.
    int k = std::min((std::max(j, 2) - 2) / 10, n - 1);
    out.push_back({Text(means[k]), bat, charge});
  }
  return out;
}

// The left operand is taken by value, so it can grow without touching the caller's list, and
// chained sums keep the order of the reports.
Reports operator+(Reports a, const Reports& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Row {
  std::string name;
  Reports reports;
  // 0 is nothing to tell, 1 a voltage outside the accepted range, 2 PowerSourceChanged. When 1 and
  // 2 both apply, 1 is returned, as the row with battery 13.5 shows.
  int result;  // of the last report
  // 1 is battery, 0 external power, -1 no verdict because a voltage is missing or implausible.
  int batteryflag;
  // Not simply batteryflag == 1: a stored "chargeno" makes it true even while the flag is -1.
  bool isBattery;
  int firstSwitch = 0;  // 1-based report that first returned PowerSourceChanged; 0: none
  // Empty optionals are not checked; rows write {} to skip over them and reach batteryCnt.
  std::optional<double> inputV = {};
  std::optional<double> filterV = {};
  std::optional<int> batteryCnt = {};
};

TEST(DeviceVoltageTest, InputAndBatterySequences) {
  // Trend rows measure a whole run, not single steps: 12.50, 12.47, 12.45 falls by 0.05 in total
  // and switches, though no step does so alone. After 12.45 and 12.44 a rise to 12.52 counts from
  // 12.44, so 0.08 is not enough. A count of 11 means reports 23 to 33. In the filter row, had the
  // two 13s entered the window, the median of 12.5, 12.5, 13, 13, 12.6 would be 12.6 instead of
  // 12.5. With "chargeyes" the switch is still returned although the flag stays 0.
  const Row rows[] = {
      // Median window.
      {"three inputs give no median", {{"12.1", "12.0"}, {"12.3", "12.0"}, {"12.2", "12.0"}}, 0, 0, false, 0, 12.2, 0.0},
      {"median of four is the second smallest",
       {{"12.1", "12.0"}, {"12.3", "12.0"}, {"12.2", "12.0"}, {"12.4", "12.0"}}, 0, 0, false, 0, 12.4, 12.2},
      {"median of five is the third",
       {{"12.1", "12.0"}, {"12.3", "12.0"}, {"12.2", "12.0"}, {"12.4", "12.0"}, {"12.0", "12.0"}}, 0, 0, false, 0, {}, 12.2},
      {"a sixth sample drops the oldest",
       {{"12.1", "12.0"}, {"12.3", "12.0"}, {"12.2", "12.0"}, {"12.4", "12.0"}, {"12.0", "12.0"}, {"12.35", "12.0"}},
       0, 0, false, 0, {}, 12.3},
      // Accepted range (7, 13) and plausibility [7, 14].
      {"input 12.99 accepted", {{"12.99", "12.0"}}, 0, 0, false, 0, 12.99},
      {"input 7.01 accepted", {{"7.01", "12.0"}}, 0, 0, false, 0, 7.01},
      {"input 13 out of range, still plausible", {{"12.5", "12.0"}, {"13", "12.0"}}, 1, 0, false, 0, 12.5},
      {"input 7 out of range, still plausible", {{"7", "12.0"}}, 1, 0, false, 0, 0.0},
      {"input 14.01 implausible", {{"14.01", "12.0"}}, 1, -1, false},
      {"input no number reads -1", {{"abc", "12.0"}}, 1, -1, false, 0, 0.0},
      {"battery no number reads 0", {{"12.5", "x"}}, 1, -1, false},
      {"battery 0", {{"12.5", "0"}}, 1, -1, false},
      {"battery 14.5 implausible", {{"12.5", "14.5"}}, 1, -1, false},
      {"battery 14 out of range, still plausible", {{"12.5", "14"}}, 1, 0, false},
      {"battery absent", {{"12.5", nullptr}}, 0, -1, false},
      {"input absent", {{nullptr, "12.0"}}, 0, -1, false},
      {"nothing reported on a new record", {{nullptr, nullptr}}, 0, -1, false},
      {"empty texts are absent", {{"", ""}}, 0, -1, false},
      // Trend of the block means.
      {"fall of 0.03 does not switch", Blocks({12.50, 12.47}), 0, 0, false},
      {"fall of 0.04 does not switch", Blocks({12.50, 12.46}), 0, 0, false},
      {"fall of 0.05 switches at the 23rd input", Blocks({12.50, 12.45}), 2, 1, true, 23, {}, {}, 1},
      {"the run starts at the mean before it", Blocks({12.50, 12.47, 12.45}), 2, 1, true, 33},
      {"a verdict that holds is not reported again", Blocks({12.50, 12.45, 12.40}), 0, 1, true, 23, {}, {}, 11},
      {"two flat steps keep the falling run", Blocks({12.50, 12.48, 12.48, 12.48, 12.45}), 2, 1, true, 53},
      {"the third flat step ends the falling run", Blocks({12.50, 12.48, 12.48, 12.48, 12.48, 12.45}), 0, 0, false},
      {"rise of 0.12 switches back", Blocks({12.50, 12.45, 12.40, 12.45, 12.52}), 2, 0, false, 23, {}, {}, 0},
      {"rise of 0.1 does not switch back", Blocks({12.50, 12.45, 12.40, 12.50}), 0, 1, true, 23},
      {"flat steps never end a rising run", Blocks({12.50, 12.45, 12.40, 12.45, 12.45, 12.45, 12.45, 12.52}), 2, 0,
       false, 23},
      {"a fall ends the rising run", Blocks({12.50, 12.45, 12.40, 12.45, 12.44, 12.52}), 0, 1, true, 23},
      {"a rise on external power changes nothing", Blocks({12.40, 12.52}), 0, 0, false},
      {"battery out of range replaces the switch", Blocks({12.50, 12.45}, "13.5"), 1, 1, true},
      {"out-of-range inputs never reach the filter",
       Blocks({12.50}) + Reports(2, {"13", "12.0"}) + Reports{{"12.6", "12.0"}}, 0, 0, false, 0, 12.6, 12.5},
      // Charge texts.
      {"chargeno means battery", {{"12.5", "12.0", "chargeno"}}, 0, 1, true, 0, {}, {}, 1},
      {"chargeyes wins over chargeno", {{"12.5", "12.0", "chargeno,chargeyes"}}, 0, 0, false, 0, {}, {}, 0},
      {"chargeyes wins over the trend", Blocks({12.50, 12.45}, "12.0", "chargeyes"), 2, 0, false, 23},
      {"neither word: the trend decides", Blocks({12.50, 12.45}, "12.0", "full"), 2, 1, true, 23},
      {"the latest charge text stays", {{"12.5", "12.0", "chargeno"}, {"12.5", "12.0"}}, 0, 1, true, 0, {}, {}, 2},
      {"chargeno with an implausible battery", {{"12.5", "0", "chargeno"}}, 1, -1, true},
      {"a new record without charge text", {{"12.5", "0"}}, 1, -1, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Median window, block means and current run live in the device, so sharing one between rows
    // would carry history over.
    GnssDevice d("u1");
    // No row expects -1, so a row without reports would fail instead of passing unnoticed.
    int result = -1, firstSwitch = 0, n = 0;
    for (const auto& r : row.reports) {
      result = d.UpdateVoltageStatus(MsgOf(r));
      n++;
      if (result == PowerSourceChanged && firstSwitch == 0) firstSwitch = n;
    }
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(d.batteryflag, row.batteryflag);
    EXPECT_EQ(d.IsBattery(), row.isBattery);
    EXPECT_EQ(firstSwitch, row.firstSwitch);
    // Reports count even when their voltages are missing or rejected.
    EXPECT_EQ(d.status_cnt, n);
    if (row.inputV) {
      EXPECT_EQ(d.inputV, *row.inputV);
    }
    if (row.filterV) {
      // Exact comparison works because the filter picks one of the samples, also for a window of
      // four, and does not average them.
      EXPECT_EQ(d.inputFilterV, *row.filterV);
    }
    if (row.batteryCnt) {
      EXPECT_EQ(d.batteryflag_Cnt, *row.batteryCnt);
    }
  }
}

TEST(DeviceVoltageTest, ReadsRawValuesNumbersAndChargeTime) {
  utils::ManualClock clock;
  GnssDevice d("u1", clock);
  // Bare JSON numbers are read like quoted ones, and a charge text with neither known word is
  // stored all the same.
  EXPECT_EQ(d.UpdateVoltageStatus(Msg(R"({"lastInputvoltage":12.5,"lastBatteryvoltage":11.75,"lastCharge":"x"})")), 0);
  EXPECT_EQ(d.inputRawV, 12.5);
  EXPECT_EQ(d.batteryRawV, 11.75);
  EXPECT_EQ(d.batteryV, 11.75);
  EXPECT_EQ(d.chargeRaw, "x");
  EXPECT_EQ(d.charge_t, utils::Now(clock));

  // Raw values restart at 0 each report; accepted ones and the charge stay.
  clock.Advance(5s);
  EXPECT_EQ(d.UpdateVoltageStatus(Msg(R"({"lastInputvoltage":"abc","lastBatteryvoltage":"20","lastCharge":""})")), 1);
  // Unreadable input text gives -1, while an absent member gives 0, as the "{}" report below
  // shows.
  EXPECT_EQ(d.inputRawV, -1);
  EXPECT_EQ(d.batteryRawV, 20);
  EXPECT_EQ(d.inputV, 12.5);
  EXPECT_EQ(d.batteryV, 11.75);
  EXPECT_EQ(d.chargeRaw, "x");
  // The empty charge text counts as absent, so the time still belongs to the report 5 s earlier.
  EXPECT_EQ(d.charge_t, utils::Now(clock).Add(-5 * utils::Second));
  d.UpdateVoltageStatus(Msg("{}"));
  EXPECT_EQ(d.inputRawV, 0);
  EXPECT_EQ(d.batteryRawV, 0);
}

TEST(DeviceVoltageTest, CreationValuesAndTestDevice) {
  GnssDevice d("k");
  EXPECT_EQ(d.uuid, "k");
  EXPECT_EQ(d.loadflag, 0);
  EXPECT_EQ(d.firstload, 1);
  // -1 and not 0, so a new record is not mistaken for one known to be on external power.
  EXPECT_EQ(d.batteryflag, -1);
  EXPECT_TRUE(d.posi_report_t.IsZero());
  EXPECT_EQ(d.input_v_judge.MaxQueueSize(), 6);
  EXPECT_FALSE(d.IsTestDevice());
  d.devicetype = DeviceTest;
  EXPECT_TRUE(d.IsTestDevice());

  auto w = NewGnssDeviceWarning("k");
  EXPECT_EQ(w->uuid, "k");
  EXPECT_EQ(w->firstload, 1);
  EXPECT_EQ(w->batteryflag, -1);
  // Joined with || so that one check fails if any of the seven signs starts out set.
  EXPECT_FALSE(w->voltagesign || w->lastTemperaturesign || w->gnsssatsign || w->memsign || w->monitorallsign ||
               w->rawsign || w->monitorfreesign);
}

TEST(DeviceVoltageTest, RealtimedataCopiesReadingsIntoEveryRecord) {
  utils::ManualClock clock;
  GnssDevice d("u1", clock);
  GnssDeviceWarning w("u1", clock);
  devicever ver("u1");
  devidestrategy st("u1");
  // Quoted and bare numbers are mixed so that both forms are read.
  auto full = Msg(R"({"lastTemperature":"41.5","gnss-satn":23,"raw-write-delay":"0.1","build-time":"2024-05-01"})");
  d.realtimedata(full);
  w.realtimedata(full);
  ver.realtimedata(full);
  st.realtimedata(full);
  EXPECT_EQ(d.temperV, 41.5);
  EXPECT_EQ(d.gnsssat, 23);
  // The field is a float; comparing it with the double 0.1 would fail, hence the f suffix.
  EXPECT_EQ(d.rawwritedelay, 0.1f);
  EXPECT_EQ(d.time, utils::Now(clock));
  EXPECT_EQ(w.temperV, 41.5);
  EXPECT_EQ(w.gnsssat, 23);
  EXPECT_EQ(w.rawwritedelay, 0.1f);
  EXPECT_EQ(w.time, utils::Now(clock));
  EXPECT_EQ(ver.rawwritedelay, 0.1f);
  EXPECT_EQ(ver.tempver, "2024-05-01");
  EXPECT_EQ(st.rawwritedelay, 0.1f);

  // Moves the clock so that the time checks below can tell a fresh stamp from the old one.
  clock.Advance(3s);
  auto empty = Msg("{}");
  d.realtimedata(empty);
  w.realtimedata(empty);
  ver.realtimedata(empty);
  st.realtimedata(empty);
  // Absent readings are reset, not kept as accepted voltages are. Temperature gets its own marker,
  // since 0 would be a possible reading, and the time is stamped even for an empty message.
  EXPECT_EQ(d.temperV, MissingReading);
  EXPECT_EQ(d.gnsssat, 0);
  EXPECT_EQ(d.rawwritedelay, 0);
  EXPECT_EQ(d.time, utils::Now(clock));
  EXPECT_EQ(w.temperV, MissingReading);
  EXPECT_EQ(w.time, utils::Now(clock));
  EXPECT_EQ(ver.tempver, "");
  EXPECT_EQ(ver.rawwritedelay, 0);
  EXPECT_EQ(st.rawwritedelay, 0);
}

}  // namespace
}  // namespace tollgate
