/*
 * Checks the counters that turn events and bytes into rates, and the centre that recalculates them
 * on a schedule. Callers add with Delta, Calcu(seconds) divides what came since the previous Calcu
 * by the time given, and the text methods show rate and total. MonitorCenter gets its scheduler
 * and clock from outside, so FakeWheel and ManualClock let the tests decide when a task runs and
 * how much time has passed, without sleeping.
 */
#include "speed_monitor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace utils;
using namespace std::chrono_literals;

namespace {

TEST(MonitorSpeedNTimeRec, RatesAndText) {
  auto m = NewMonitorSpeedNTimeRec();
  EXPECT_EQ(m->SpeedIO(), "0(s) 0");
  m->Delta(100);
  m->Calcu(2);
  EXPECT_EQ(m->SpeedIO(), "50(s) 100");
  m->Delta(7);
  m->Calcu(0);  // no time: the rate stays, the baseline moves
  EXPECT_EQ(m->SpeedIO(), "50(s) 107");
  // The 7 events were taken into the baseline by Calcu(0), so they do not turn up as a rate here.
  m->Calcu(2);  // no events since
  EXPECT_EQ(m->SpeedIO(), "0(s) 107");
  m->Delta(5);
  m->Calcu(2);  // 2.5 truncates
  EXPECT_EQ(m->SpeedIO(), "2(s) 112");

  std::vector<std::string> got;
  m->Id = "q";
  m->GetInfo([&](const std::any& rec, const std::string& id, const std::string& kind,
                 const std::any& v) {
    // The any holds a plain IMonitorRec pointer, and any_cast needs that exact type: asking for
    // the derived class would throw.
    EXPECT_EQ(std::any_cast<IMonitorRec*>(rec), m.get());
    got.push_back(id + "|" + kind + "|" + std::any_cast<std::string>(v));
  });
  EXPECT_EQ(got, std::vector<std::string>{"q|io|2(s) 112"});
  m->Reset();
  EXPECT_EQ(m->SpeedIO(), "0(s) 0");
}

TEST(MonitorSpeedNTimeRec, ConcurrentDeltasAreAllCounted) {
  MonitorSpeedNTimeRec m;
  std::vector<std::thread> ths;
  for (int t = 0; t < 4; t++)
    ths.emplace_back([&] {
      for (int i = 0; i < 10000; i++) m.Delta(1);
    });
  for (auto& th : ths) th.join();
  // 4 threads times 10000 steps; a lost update would leave the total lower.
  EXPECT_EQ(m.CurrN.load(), 40000);
}

TEST(MonitorSpeedSizeRec, RatesAndTexts) {
  auto m = NewMonitorSpeedSizeRec();
  m->Delta(3 * 1024 * 1024);
  m->DeltaBuf(std::string(1024 * 1024, 'x'));
  // Two events with 3 MB + 1 MB = 4194304 bytes over 2 seconds give 1 event and 2 MB per second.
  m->Calcu(2);
  EXPECT_EQ(m->SpeedIO(), "1(s) 2");
  EXPECT_EQ(m->SpeedSize(), "2.00 MB (s) 4.00 MB ");
  EXPECT_EQ(m->SpeedInfo(), "size: 2.00 MB (s) 4.00 MB , io:1(s) 2");
  EXPECT_EQ(m->Info(), m->SpeedInfo());
  EXPECT_EQ(m->SizeInfo(), "2(n) 4.00 MB ");
  EXPECT_EQ(m->LastSpeedCalcuInfo(), "n 2, size:4194304 sec: 2.00");
  m->Calcu(1);
  EXPECT_EQ(m->SpeedIO(), "0(s) 2");
  EXPECT_EQ(m->SpeedSize(), "0 B(s) 4.00 MB ");
  // An interval without events sets the rates to 0 but leaves this text at the last interval that
  // had some. Reset keeps it too, as checked below.
  EXPECT_EQ(m->LastSpeedCalcuInfo(), "n 2, size:4194304 sec: 2.00");

  std::vector<std::string> kinds;
  m->GetInfo([&](const std::any&, const std::string&, const std::string& kind, const std::any&) {
    kinds.push_back(kind);
  });
  EXPECT_EQ(kinds, (std::vector<std::string>{"io", "size"}));
  m->Reset();
  EXPECT_EQ(m->SizeInfo(), "0(n) 0 B");
  EXPECT_EQ(m->LastSpeedCalcuInfo(), "n 2, size:4194304 sec: 2.00");
}

// Records the tasks a centre schedules, so the test runs them by hand.
struct FakeWheel {
  struct Task {
    Key id;
    Duration after, interval;
    std::function<bool()> run;
    bool done = false;
  };
  std::vector<Task> tasks;
  MonitorCenter::Scheduler Scheduler() {
    return [this](const Key& id, Duration after, Duration interval, std::function<bool()> run) {
      tasks.push_back(Task{id, after, interval, std::move(run)});
    };
  }
  // Runs task i once; false once it said it is over.
  bool Run(size_t i) {
    // A finished task is not called again, as a real scheduler would drop it. The first access
    // uses at(), so a wrong index throws instead of reading past the end.
    if (!tasks.at(i).done && !tasks[i].run()) tasks[i].done = true;
    return !tasks[i].done;
  }
};

TEST(MonitorCenter, RecalculatesFromTheSecondRun) {
  FakeWheel wheel;
  ManualClock clock;
  MonitorCenter mc(wheel.Scheduler(), clock);
  auto m = NewMonitorSpeedNTimeRec();
  mc.AddMonitorRec("m", m);
  mc.CheckStartSpeedTaskEx(2s);
  ASSERT_EQ(wheel.tasks.size(), 1u);
  EXPECT_EQ(wheel.tasks[0].id, Key("monitor_calcu"));
  EXPECT_EQ(wheel.tasks[0].after, Second);
  EXPECT_EQ(wheel.tasks[0].interval, Duration(2s));

  m->Delta(100);
  EXPECT_TRUE(wheel.Run(0));  // baseline only
  EXPECT_EQ(m->SpeedIO(), "0(s) 100");
  EXPECT_FALSE(mc.LastCalcuTime().IsZero());
  m->Delta(100);
  // The first run has set the baseline at 100 events, so this one sees 200 - 100 = 100 events in 2
  // seconds, which is 50 per second.
  clock.Advance(2s);
  EXPECT_TRUE(wheel.Run(0));
  EXPECT_EQ(m->SpeedIO(), "50(s) 200");

  // Same interval: nothing new; after a recalculation the 1 s start does nothing.
  mc.CheckStartSpeedTaskEx(2s);
  mc.CheckStartSpeedTask();
  EXPECT_EQ(wheel.tasks.size(), 1u);

  // A new interval: the old task runs once more and stops.
  mc.CheckStartSpeedTaskEx(4s);
  ASSERT_EQ(wheel.tasks.size(), 2u);
  EXPECT_EQ(mc.CalcuInterval(), Duration(4s));
  m->Delta(40);
  clock.Advance(4s);
  // The replaced task still does its last recalculation, 40 events in 4 seconds, and then returns
  // false to end itself. The new task goes on alone.
  EXPECT_FALSE(wheel.Run(0));
  EXPECT_EQ(m->SpeedIO(), "10(s) 240");
  EXPECT_TRUE(wheel.Run(1));
}

TEST(MonitorCenter, FirstStartUsesOneSecond) {
  FakeWheel wheel;
  ManualClock clock;
  MonitorCenter mc(wheel.Scheduler(), clock);
  mc.CheckStartSpeedTask();
  ASSERT_EQ(wheel.tasks.size(), 1u);
  EXPECT_EQ(wheel.tasks[0].interval, Second);
  EXPECT_EQ(mc.CalcuInterval(), Second);
  EXPECT_TRUE(wheel.Run(0));
  mc.CheckStartSpeedTask();
  EXPECT_EQ(wheel.tasks.size(), 1u);
}

TEST(MonitorCenter, ReplacedIdAndRegistrationOrder) {
  FakeWheel wheel;
  ManualClock clock;
  MonitorCenter mc(wheel.Scheduler(), clock);
  // Lists the Id of each record in the order in which the centre visits them.
  auto names = [&] {
    std::vector<std::string> out;
    mc.GetInfo([&](const std::any&, const std::string& id, const std::string&, const std::any&) {
      out.push_back(id);
    });
    return out;
  };
  EXPECT_TRUE(names().empty());
  for (const char* id : {"c", "a", "b"}) {
    auto m = NewMonitorSpeedNTimeRec();
    m->Id = id;
    mc.AddMonitorRec(id, m);
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"c", "a", "b"}));
  auto again = NewMonitorSpeedNTimeRec();
  again->Id = "c2";
  mc.AddMonitorRec("c", again);
  // Registering under "c" again drops the old record and puts the new one at the end, so it does
  // not inherit the first place.
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "c2"}));
}

}  // namespace
