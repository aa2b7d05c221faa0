// The lookup rule of the registries, with a driven clock and a pool that
// only counts and keeps what is posted.
#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "log_capture.h"
#include "registry.h"

namespace tollgate {
namespace {

using namespace std::chrono_literals;

// Checks when a registry lookup posts a reload and what it returns meanwhile. The timing tests
// look a key up in a Registries built on a manual clock and a CountingPoster, set the record's
// load state with SetLoaded, move the clock and compare the number of posts. AllReloadLookups
// turns registries of different record types into uniform Lookup entries, so one test body covers
// the whole list. Posted tasks are held until RunAll, so a reload stays in flight until the test
// ends it by that call.
class CountingPoster final : public ReloadPoster {
 public:
  utils::Error PostTask(const utils::Key& group, std::function<void()> task) override {
    std::lock_guard lk(mu_);
    // A refused post records neither group nor task, so it does not show up in Count.
    if (refuse) return utils::Error("refused");
    groups_.push_back(group.AsString());
    tasks_.push_back(std::move(task));
    return {};
  }
  std::vector<std::string> Groups() const {
    std::lock_guard lk(mu_);
    return groups_;
  }
  size_t Count() const { return Groups().size(); }
  // Empties the held tasks but leaves groups_ alone, so Count stays a running total of accepted
  // posts. The tasks are swapped out under the lock and run after it is released, so a task may
  // itself post without a deadlock.
  void RunAll() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lk(mu_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t();
  }
  bool refuse = false;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> groups_;
  std::vector<std::function<void()>> tasks_;
};

// What a test needs of one reload registry, whatever its record type.
struct Lookup {
  std::string group;
  // Looks id up; the record's key field and loadflag.
  std::function<std::pair<std::string, int>(Registries&, const std::string&)> look;
  // Marks the record of id as loaded at t.
  std::function<void(Registries&, const std::string&, utils::Time, int)> setLoaded;
};

template <class R>
void SetLoaded(Registry<R>& m, const std::string& id, utils::Time t, int flag) {
  // Works on the record already in the map, so tests look the id up first. Flag and time change
  // under one hold of the record's lock, so no reader that locks sees a new flag with an old time.
  auto r = m.Get(id, nullptr);
  ASSERT_TRUE(r);
  auto lk = r->Lock();
  r->loadflag = flag;
  r->reloadT = t;
}

// Macro arguments name the members, because the registries differ in check method, map and key
// field. The lambdas capture nothing and take the Registries as an argument, so one entry serves
// any instance. The pair is copied out before the record's lock is released.
#define LOOKUP(group, check, map, keyfield)                                   \
  Lookup {                                                                    \
    std::string(group),                                                       \
        [](Registries& rs, const std::string& id) {                           \
          auto r = rs.check(id);                                              \
          auto lk = r->Lock();                                                \
          return std::make_pair(r->keyfield, r->loadflag);                    \
        },                                                                    \
        [](Registries& rs, const std::string& id, utils::Time t, int flag) {  \
          SetLoaded(rs.map, id, t, flag);                                     \
        }                                                                     \
  }

// The first two entries share a pool group though they use different maps. A new reload registry
// gets the timing tests by adding a line here.
std::vector<Lookup> AllReloadLookups() {
  return {
      LOOKUP("reload-device-db", CheckGetDevice, gnssDeviceMap, uuid),
      LOOKUP("reload-device-db", CheckWarningDevice, warningDeviceMap, uuid),
      LOOKUP("reload-devicestatus-db", CheckdevicestatusRec, deviceStatusMap, id),
      LOOKUP("reload-devidever-db", CheckdeviceverRec, deviceVerMap, id),
      LOOKUP("reload-devidestrategy-db", CheckdevicestrategyRec, deviceStrategyMap, id),
      LOOKUP("reload-mpsession-db", CheckMpseeion, mpSessionMap, id),
      LOOKUP("reload-jo-db", CheckJodevicestatus, joDeviceMap, Map),
      LOOKUP("reload-caster-db", CheckCasterRec, casterStatusMap, id),
  };
}

class RegistryRuleTest : public ::testing::Test {
 protected:
  utils::ManualClock clock_;
  CountingPoster poster_;
  // Declared last because it is built from the clock and the poster, and is destroyed before them.
  Registries rs_{clock_, &poster_};
};

TEST_F(RegistryRuleTest, NewRecordHasOneReloadInFlightUntilLoaded) {
  for (const Lookup& l : AllReloadLookups()) {
    SCOPED_TRACE(l.group);
    CountingPoster poster;
    // A fresh poster and registry set for every entry, so counts start at 0 and entries with the
    // same group cannot mix.
    Registries rs(clock_, &poster);
    for (const std::string key : {"0a1b", ""}) {
      auto [field, flag] = l.look(rs, key);
      EXPECT_EQ(field, key);
      EXPECT_EQ(flag, 0);
      l.look(rs, key);  // before the first reload ran: none more
    }
    EXPECT_EQ(poster.Groups(), std::vector<std::string>(2, l.group));
    // The reloads ended without loading (no data source): the next lookup
    // posts again.
    poster.RunAll();
    // Two keys gave two posts. This lookup makes the third, and the repeat finds it in flight, so
    // the total is 3 and not 4.
    l.look(rs, "0a1b");
    l.look(rs, "0a1b");
    EXPECT_EQ(poster.Count(), 3u);
  }
}

TEST_F(RegistryRuleTest, LoadedRecordReloadsOnlyAfterSixtySeconds) {
  for (const Lookup& l : AllReloadLookups()) {
    SCOPED_TRACE(l.group);
    CountingPoster poster;
    Registries rs(clock_, &poster);
    l.look(rs, "k");
    poster.RunAll();  // a reload in flight holds back the next
    l.setLoaded(rs, "k", utils::Now(clock_), 1);
    // Taken after the setup, so the steps below count only posts caused by the passing of time.
    size_t posted = poster.Count();

    struct Step {
      std::chrono::nanoseconds advance;
      bool posts;
    };
    // 30 s, exactly 60 s, 60.5 s (the fraction counts), then 61 s after
    // a fresh load.
    for (Step s : {Step{30s, false}, Step{30s, false}, Step{500ms, true}}) {
      clock_.Advance(s.advance);
      auto [field, flag] = l.look(rs, "k");
      EXPECT_EQ(flag, 1);
      // The bool adds 0 or 1. The age is 30 s, 60 s, then 60.5 s, so only the third step raises
      // the expected total, from 1 to 2.
      posted += s.posts;
      EXPECT_EQ(poster.Count(), posted) << "after " << s.advance.count() << " ns more";
      // Ends the reload just posted; left in flight, it would hide the post expected after the 61
      // s step.
      poster.RunAll();
    }
    l.setLoaded(rs, "k", utils::Now(clock_), 1);
    clock_.Advance(61s);
    l.look(rs, "k");
    EXPECT_EQ(poster.Count(), posted + 1);
  }
}

TEST_F(RegistryRuleTest, RecordWithoutRowIsReadAgainAtMostEveryFiveSeconds) {
  for (const Lookup& l : AllReloadLookups()) {
    SCOPED_TRACE(l.group);
    CountingPoster poster;
    Registries rs(clock_, &poster);
    l.look(rs, "gone");
    poster.RunAll();
    l.setLoaded(rs, "gone", utils::Now(clock_), -1);
    struct Step {
      std::chrono::nanoseconds advance;
      size_t posted;  // in all, after a lookup
    };
    // Ages since the load are 0 s, 4 s, 4.999 s, 5 s and 6 s. Exactly 5 s is already due, unlike
    // the 60 s limit, which must be passed. At 6 s the second reload is still in flight.
    for (Step s : {Step{0s, 1}, Step{4s, 1}, Step{999ms, 1}, Step{1ms, 2}, Step{1s, 2}}) {
      clock_.Advance(s.advance);
      l.look(rs, "gone");
      EXPECT_EQ(poster.Count(), s.posted);
    }
    // The reload still in flight: even 5 s later no second one.
    clock_.Advance(5s);
    l.look(rs, "gone");
    EXPECT_EQ(poster.Count(), 2u);
    poster.RunAll();
    l.look(rs, "gone");
    EXPECT_EQ(poster.Count(), 3u);
  }
}

TEST_F(RegistryRuleTest, AddedRowsMakeMissingStationRecordsDueAtOnce) {
  rs_.CheckGetDevice("new");
  rs_.CheckdevicestatusRec("new");
  rs_.CheckMpseeion("new");
  poster_.RunAll();
  // Flag -1 marks a record whose row was not found. The clock stands still from here on, so the 5
  // s wait cannot explain a later post.
  SetLoaded(rs_.gnssDeviceMap, "new", utils::Now(clock_), -1);
  SetLoaded(rs_.deviceStatusMap, "new", utils::Now(clock_), -1);
  SetLoaded(rs_.mpSessionMap, "new", utils::Now(clock_), -1);
  rs_.CheckGetDevice("new");
  EXPECT_EQ(poster_.Count(), 3u);
  rs_.ForgetMissingRows();
  rs_.CheckGetDevice("new");
  rs_.CheckdevicestatusRec("new");
  rs_.CheckMpseeion("new");  // not a station record
  // Three first posts plus one each for the device and its status; the session record still waits.
  EXPECT_EQ(poster_.Count(), 5u);
}

TEST_F(RegistryRuleTest, RacingLookupsOfANewKeyShareOneRecord) {
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<GnssDevice>> got(kThreads);
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes only its own slot of a vector sized beforehand, so the results need no
      // lock; they are read after the joins.
      got[i] = rs_.CheckGetDevice("race");
    });
  }
  for (auto& t : threads) t.join();
  // Compares pointers, so equal contents in separate records would fail.
  for (auto& r : got) EXPECT_EQ(r, got[0]);
  EXPECT_EQ(rs_.gnssDeviceMap.Count(), 1);
  EXPECT_EQ(poster_.Count(), 1u);  // one reload in flight
}

TEST_F(RegistryRuleTest, CreateOnlyLookupsNeverPost) {
  auto m = rs_.CheckdeviceRec("d1");
  auto s = rs_.CheckdevicesiteRec("d1");
  auto p = rs_.CheckmpRec("");
  auto c = rs_.CheckCaster("c1");
  EXPECT_EQ(m->ftid, "d1");
  EXPECT_EQ(s->ftid, "d1");
  EXPECT_EQ(p->mpid, "");
  EXPECT_EQ(c->id, "c1");
  EXPECT_EQ(m->loadflag + s->loadflag + p->loadflag + c->loadflag, 0);
  EXPECT_EQ(rs_.CheckmpRec(""), p);
  auto upper = rs_.CheckdeviceRec("D1");  // keys are exact texts
  EXPECT_NE(upper, m);
  EXPECT_EQ(rs_.deviceMsgMap.Count(), 2);
  EXPECT_EQ(poster_.Count(), 0u);
}

TEST_F(RegistryRuleTest, RefusedPostStillReturnsTheRecord) {
  poster_.refuse = true;
  auto r = rs_.CheckJodevicestatus("MP1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Map, "MP1");
  poster_.refuse = false;
  // The clock has not moved, so a refused post must leave no reload marked in flight and start no
  // waiting time.
  rs_.CheckJodevicestatus("MP1");
  EXPECT_EQ(poster_.Count(), 1u);
}

TEST_F(RegistryRuleTest, LookupFailsWithoutThePool) {
  // The pool is fetched through a function, and here that yields null. The lookup then throws
  // instead of returning a record.
  PoolReloadPoster none([]() -> utils::MultiGroupTask* { return nullptr; });
  Registries rs(clock_, &none);
  try {
    rs.CheckGetDevice("0a1b");
    FAIL() << "no failure";
  } catch (const utils::Panic& p) {
    EXPECT_STREQ(p.what(), "DefaultWorkers创建失败!!!");
  }
  // The record was stored before the post failed, so the exception does not undo the insertion.
  EXPECT_TRUE(rs.gnssDeviceMap.Contain("0a1b"));
  EXPECT_NO_THROW(rs.CheckdeviceRec("0a1b"));  // create-only needs no pool
}

TEST_F(RegistryRuleTest, ReloadWithoutDataSourceChangesAndLogsNothing) {
  testsupport::LogCapture log;
  auto r = rs_.CheckCasterRec("c1");
  poster_.RunAll();
  auto lk = r->Lock();
  // A missing data source is not a missing row: the flag stays 0 instead of -1, so the 5 s wait
  // does not apply.
  EXPECT_EQ(r->loadflag, 0);
  EXPECT_TRUE(r->reloadT.IsZero());
  EXPECT_TRUE(log.Lines().empty()) << log.All();
}

TEST_F(RegistryRuleTest, ReloadsGoToTheirPoolGroup) {
  auto pool = utils::MultiGroupTask::NewMultiGroupTask();
  pool->ConfigMinWork(1).ConfigMaxWork(2);
  pool->Start();
  // Captures the pool by reference, so the pool has to outlive the poster and is declared before
  // it.
  PoolReloadPoster poster([&] { return pool.get(); });
  Registries rs(clock_, &poster);
  rs.CheckMpseeion("MP1");
  rs.CheckWarningDevice("0a1b");
  // The tasks end quickly without a data source; their groups stay.
  EXPECT_TRUE(pool->GetChannel(utils::Key("reload-mpsession-db")));
  EXPECT_TRUE(pool->GetChannel(utils::Key("reload-device-db")));
  pool->Stop();
}

}  // namespace
}  // namespace tollgate
