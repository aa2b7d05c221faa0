// The online sweeps on a manual clock: the 300 s rule with its fraction, the
// future-time rule, analyser mount points by sky and signal-to-noise times,
// casters by their stored status text, and a refused push that the next
// sweep makes again.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "sweeps.h"
#include "time_routines.h"

using namespace tollgate;
using namespace std::chrono_literals;

namespace {

// The caster test below appends "+0800 CST" to the local text of this time, so its expected values
// hold only where the process's local zone is +08:00.
const utils::Time kNow = utils::Date(2024, 4, 10, 10, 0, 0, 0, utils::Location::Local());

// Counts back from the fixed kNow, not from the fixture's clock, so advancing the clock ages every
// time made here. A negative argument lies ahead: Ago(-10000) is kNow plus 10 s.
utils::Time Ago(int64_t ms) { return kNow.Add(-ms * utils::Millisecond); }

// Flattens the queued batches into one list and sorts it, so the expectations don't depend on the
// order in which a sweep visits its records. The queue is left empty, so each check sees only what
// was pushed since the last one.
std::vector<std::string> Drain(SqlTextQueue& q) {
  std::vector<std::string> out;
  SqlTexts item;
  while (q.PopTaskArg(item)) {
    for (auto& s : item) out.push_back(s);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// gtest builds a new fixture for each test, so each begins at kNow with an empty queue. No test
// here calls StartSqlTextQueue, so the pushed texts stay in the queue until Drain takes them.
struct Sweeps : ::testing::Test {
  utils::ManualClock clock{kNow.ToTimePoint()};
  std::shared_ptr<SqlTextQueue> queue = utils::NewQueueTaskFunc<SqlTexts>();
};

TEST_F(Sweeps, StationFlagsFollowTheAgeOfTheLastReport) {
  struct Case {
    const char* id;
    int status;
    utils::Time time;
    // The flag expected after the first sweep; a statement is expected only for rows where it
    // differs from status.
    int after;
  } cases[] = {
      {"a300", 1, Ago(300000), 1},     // exactly 300 s: online
      {"a300.5", 1, Ago(300500), 0},   // offline
      {"future", 1, Ago(-10000), 0},   // a time ahead of now is stale
      {"never1", 1, utils::ZeroTime, 0},
      {"never0", 0, utils::ZeroTime, 0},
      {"back", 0, Ago(10000), 1},
      {"back300", 0, Ago(300000), 1},
      {"stale0", 0, Ago(300500), 0},
      {"future0", 0, Ago(-10000), 0},  // stays offline: no flip at every sweep
  };
  Registry<GnssDevice> devices;
  for (const auto& c : cases) {
    auto d = std::make_shared<GnssDevice>(c.id, clock);
    d->status = c.status;
    d->time = c.time;
    devices.Store(c.id, d);
  }
  ReceiverstatusWork(devices, *queue, clock);
  for (const auto& c : cases) EXPECT_EQ(devices.Get(c.id, nullptr)->status, c.after) << c.id;
  EXPECT_EQ(Drain(*queue), (std::vector<std::string>{
                               "UPDATE gnss_device SET fwarnstatus=0 WHERE ftid='a300.5'",
                               "UPDATE gnss_device SET fwarnstatus=0 WHERE ftid='future'",
                               "UPDATE gnss_device SET fwarnstatus=0 WHERE ftid='never1'",
                               "UPDATE gnss_device SET fwarnstatus=1 WHERE ftid='back'",
                               "UPDATE gnss_device SET fwarnstatus=1 WHERE ftid='back300'",
                           }));
  // Nothing changed since: nothing is written.
  ReceiverstatusWork(devices, *queue, clock);
  // Holds because the first sweep also wrote the new flags into the records, which the second one
  // compares against.
  EXPECT_TRUE(Drain(*queue).empty());
  // The clock is read by the sweep: 0.5 s later "a300" and "back300" age out.
  clock.Advance(500ms);
  // Both records are now 300.5 s old, past the limit. "future" is still 9.5 s ahead and already
  // offline, so it gives no statement.
  ReceiverstatusWork(devices, *queue, clock);
  EXPECT_EQ(Drain(*queue), (std::vector<std::string>{
                               "UPDATE gnss_device SET fwarnstatus=0 WHERE ftid='a300'",
                               "UPDATE gnss_device SET fwarnstatus=0 WHERE ftid='back300'",
                           }));
}

TEST_F(Sweeps, AnalyserMountPointsNeedOneFreshAnalysis) {
  struct Case {
    const char* map;
    int status;
    // One of the two within 300 s is enough: "upBySky" goes online with a sky time of exactly 300
    // s although its other time is 400 s old.
    utils::Time sky, snr;
    int after;
  } cases[] = {
      {"skyFresh", 1, Ago(1000), Ago(400000), 1},
      {"snrFresh", 1, Ago(400000), Ago(1000), 1},
      {"bothStale", 1, Ago(400000), Ago(300500), 0},
      {"bothFuture", 1, Ago(-5000), Ago(-5000), 0},
      {"never", 1, utils::ZeroTime, utils::ZeroTime, 0},
      {"upBySky", 0, Ago(300000), Ago(400000), 1},
      {"upBySnr", 0, Ago(400000), Ago(1000), 1},
      {"staysDown", 0, Ago(400000), Ago(300500), 0},
      {"futureDown", 0, Ago(-5000), utils::ZeroTime, 0},
  };
  Registry<Jodevice> jo;
  for (const auto& c : cases) {
    auto j = std::make_shared<Jodevice>(c.map);
    j->Status = c.status;
    j->skytime = c.sky;
    j->snrtime = c.snr;
    jo.Store(c.map, j);
  }
  JodevicestatusWork(jo, *queue, clock);
  for (const auto& c : cases) EXPECT_EQ(jo.Get(c.map, nullptr)->Status, c.after) << c.map;
  // These statements select by fmap, not ftid, so one text reaches every device row with that
  // mount point.
  EXPECT_EQ(Drain(*queue), (std::vector<std::string>{
                               "UPDATE gnss_device SET fwarnstatus=0 WHERE fmap='bothFuture'",
                               "UPDATE gnss_device SET fwarnstatus=0 WHERE fmap='bothStale'",
                               "UPDATE gnss_device SET fwarnstatus=0 WHERE fmap='never'",
                               "UPDATE gnss_device SET fwarnstatus=1 WHERE fmap='upBySky'",
                               "UPDATE gnss_device SET fwarnstatus=1 WHERE fmap='upBySnr'",
                           }));
  JodevicestatusWork(jo, *queue, clock);
  EXPECT_TRUE(Drain(*queue).empty());
}

TEST_F(Sweeps, CasterAgeInWholeSecondsCutTowardsZero) {
  const utils::Time stored = kNow;
  const std::string text = stored.Local().Format(utils::kDateTimeLayout) + " +0800 CST";
  struct Case {
    const char* what;
    std::string time;
    // Moves the clock rather than the stored text. Cutting towards zero turns 300.9 s into 300,
    // still online, and -0.5 s into 0, online too; rounding down would give -1 and put that row
    // offline.
    int64_t nowMs;  // now minus the stored second
    int ftype;
  } cases[] = {
      {"same second", text, 0, 1},
      {"300.9 s", text, 300900, 1},
      {"301 s", text, 301000, 0},
      {"0.5 s ahead", text, -500, 1},
      {"1 s ahead", text, -1000, 0},
      {"no zone text", stored.Local().Format(utils::kDateTimeLayout), 10000, 0},
      {"another zone", stored.Local().Format(utils::kDateTimeLayout) + " +0000 UTC", 10000, 0},
      {"empty", "", 10000, 0},
  };
  for (const auto& c : cases) {
    // A new registry for each row keeps the earlier casters out, so exactly one statement is
    // expected per sweep.
    Registry<CasterID> casters;
    auto rec = std::make_shared<CasterID>("c1");
    rec->time = c.time;
    casters.Store("c1", rec);
    // Set from the stored time rather than advanced, so the rows don't add up; the clock even runs
    // backwards from the 301 s row to the 0.5 s one.
    clock.Set(stored.Add(c.nowMs * utils::Millisecond).ToTimePoint());
    CasterstatusWork(casters, *queue, clock);
    EXPECT_EQ(Drain(*queue), std::vector<std::string>{"UPDATE gnss_caster_status SET ftype=" +
                                                      std::to_string(c.ftype) + " WHERE fuuid='c1'"})
        << c.what;
    // The sweep only reads the status text; the record keeps it unchanged.
    EXPECT_EQ(rec->time, c.time);
  }
}

// Unlike the station and analyser sweeps, this one doesn't skip an unchanged result: the second
// run pushes the same two statements again. No time is set on these records, and the expected type
// is 0, as for the empty text above.
TEST_F(Sweeps, CastersAreWrittenAtEveryRun) {
  Registry<CasterID> casters;
  for (const char* id : {"c1", "c2"}) casters.Store(id, std::make_shared<CasterID>(id));
  for (int run = 0; run < 2; run++) {
    CasterstatusWork(casters, *queue, clock);
    EXPECT_EQ(Drain(*queue), (std::vector<std::string>{"UPDATE gnss_caster_status SET ftype=0 WHERE fuuid='c1'",
                                                       "UPDATE gnss_caster_status SET ftype=0 WHERE fuuid='c2'"}));
  }
}

// A push the queue refuses leaves the flag as it was, so the next sweep
// pushes the change again.
TEST_F(Sweeps, RefusedPushIsMadeAgainAtTheNextSweep) {
  Registry<GnssDevice> devices;
  auto d = std::make_shared<GnssDevice>("s1", clock);
  d->status = 1;
  // 400 s old with the flag up, so this station is due to go offline, while the mount point below
  // is due to come online: the refusal is tried in both directions.
  d->time = Ago(400000);
  devices.Store("s1", d);
  Registry<Jodevice> jo;
  auto j = std::make_shared<Jodevice>("MP1");
  j->Status = 0;
  j->skytime = Ago(1000);
  jo.Store("MP1", j);

  // A queue that has been stopped refuses pushes, which stands in for any failed push.
  auto stopped = utils::NewQueueTaskFunc<SqlTexts>();
  stopped->Stop();
  ReceiverstatusWork(devices, *stopped, clock);
  JodevicestatusWork(jo, *stopped, clock);
  // Were the flag changed despite the refusal, the next sweep would see no difference and the
  // database row would keep its old value.
  EXPECT_EQ(d->status, 1);
  EXPECT_EQ(j->Status, 0);

  // The same records and the same clock, now with a queue that accepts: only the flags left
  // unchanged above make these sweeps push.
  ReceiverstatusWork(devices, *queue, clock);
  JodevicestatusWork(jo, *queue, clock);
  EXPECT_EQ(d->status, 0);
  EXPECT_EQ(j->Status, 1);
  EXPECT_EQ(Drain(*queue), (std::vector<std::string>{"UPDATE gnss_device SET fwarnstatus=0 WHERE ftid='s1'",
                                                     "UPDATE gnss_device SET fwarnstatus=1 WHERE fmap='MP1'"}));
}

}  // namespace
