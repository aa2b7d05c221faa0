/*
 * Tests signals, which are callbacks registered under a key within a group and run on a
 * MultiGroupTask pool, and the texts that describe the pool's state. Triggering a group runs its
 * callbacks with the given arguments and then reports the group and the number run to a completion
 * callback, on which the tests wait. The busy-group test sets the time by a manual clock, and the
 * status test runs without workers so that the queue counts stay still.
 */
#include "multigrouptask_sign.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "eventually.h"
#include "anyvalue.h"
#include "error.h"

using namespace utils;
using namespace std::chrono_literals;

namespace {

// The 1 ms idle sleep keeps workers quick to look for tasks. Callers stop the pool themselves.
std::shared_ptr<MultiGroupTask> StartedPool() {
  auto p = MultiGroupTask::NewMultiGroupTask();
  p->ConfigMinWork(2).ConfigIdleSleep(1ms);
  p->Start();
  return p;
}

int Count(const std::string& s, const std::string& part) {
  int n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) n++;
  return n;
}

TEST(SignGroups, RegisterTriggerUnregister) {
  auto pool = StartedPool();
  std::mutex mu;
  std::vector<std::string> calls;
  auto cb = [&](const std::string& name) {
    // name is copied because the callback runs long after cb has returned; mu guards calls, since
    // the callbacks run on pool threads.
    return [&, name](const std::vector<Any>& args) {
      std::lock_guard lk(mu);
      calls.push_back(name + ":" + AnyText(args.at(0)) + "," + AnyText(args.at(1)));
    };
  };
  EXPECT_TRUE(pool->SignRegister("a", "g", cb("a")));
  // A key is unique across the pool, not per group: "a" is refused for another group too, and the
  // refusal leaves no group "other" behind, as the group count of 1 shows.
  EXPECT_FALSE(pool->SignRegister("a", "other", cb("a2")));
  EXPECT_TRUE(pool->SignRegister("b", "g", cb("b")));
  EXPECT_TRUE(pool->SignRegister(3, "g", cb("3")));
  EXPECT_EQ(pool->SignCount(), 3);
  EXPECT_EQ(pool->SignGroupCount(), 1);

  EXPECT_FALSE(pool->SignTrigger("none", nullptr, {}));
  EXPECT_EQ(pool->pushcnt.load(), 0);

  std::atomic<int> doneN{-99};
  Key doneGroup;
  ASSERT_TRUE(pool->SignTrigger(
      "g",
      [&](const Key& g, int n) {
        // The group is stored before the atomic count, so once the wait below sees doneN change,
        // doneGroup can be read without a lock.
        doneGroup = g;
        doneN = n;
      },
      {Any(7), Any(std::string("x"))}));
  ASSERT_TRUE(testsupport::Eventually([&] { return doneN != -99; }));
  EXPECT_EQ(doneN, 3);
  EXPECT_EQ(doneGroup, Key("g"));
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"3:7,x", "a:7,x", "b:7,x"}));

  // With the default remove flag an emptied group stays until CleanUseless.
  EXPECT_TRUE(pool->SignUnRegister("a"));
  EXPECT_FALSE(pool->SignUnRegister("a"));
  EXPECT_TRUE(pool->SignUnRegister("b"));
  EXPECT_TRUE(pool->SignUnRegister(3));
  EXPECT_EQ(pool->SignCount(), 0);
  EXPECT_EQ(pool->SignGroupCount(), 1);
  pool->CleanUseless();
  EXPECT_EQ(pool->SignGroupCount(), 0);

  // With the flag at 0 a group goes together with its last signal, without a call to CleanUseless.
  pool->config_remove_flag = 0;
  EXPECT_TRUE(pool->SignRegister("d", "h", cb("d")));
  EXPECT_TRUE(pool->SignUnRegister("d"));
  EXPECT_EQ(pool->SignGroupCount(), 0);
  pool->Stop();
}

TEST(SignGroups, DoubleReleaseIsABug) {
  auto rec = SignRecPool::Instance().Get();
  // Sets by hand what a record in use carries, so that the first Release is a valid return and
  // only the second one panics.
  rec->ownerPool = &SignRecPool::Instance();
  rec->releaseflag = 1;
  rec->Release();
  try {
    rec->Release();
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.text(), "[BUG]多次归还");
  }
}

TEST(SignGroups, BusyGroupRefusesAndWarnsAfterTenSeconds) {
  // This is 2024-04-10 00:00:00 UTC. The texts expected below say 08:00:00, so they are in a time
  // zone eight hours ahead.
  ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1712707200)));
  auto pool = MultiGroupTask::NewMultiGroupTask();
  pool->ConfigClock(clock).ConfigMinWork(2).ConfigIdleSleep(1ms);
  pool->Start();
  std::atomic<bool> entered{false}, release{false};
  ASSERT_TRUE(pool->SignRegister("a", "g", [&](const std::vector<Any>&) {
    entered = true;
    while (!release) std::this_thread::sleep_for(1ms);
  }));
  std::atomic<int> doneN{-99};
  ASSERT_TRUE(pool->SignTrigger("g", [&](const Key&, int n) { doneN = n; }, {}));
  ASSERT_TRUE(testsupport::Eventually([&] { return entered.load(); }));

  auto group = pool->checkGetSignGroup("g", false);
  ASSERT_TRUE(group);
  MultiGroupTaskRec rec;
  testing::internal::CaptureStderr();
  // A worker is still inside the group's callback, so the direct call is refused with -1. No time
  // has passed on the clock, so it stays silent.
  EXPECT_EQ(group->Execute(rec), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  clock.Advance(11s);
  testing::internal::CaptureStderr();
  EXPECT_EQ(group->Execute(rec), -1);
  std::string warn = testing::internal::GetCapturedStderr();
  // The prefix ends at the thread id, which differs between runs; the search below checks what
  // follows, including the key of the callback still running.
  EXPECT_EQ(warn.rfind("[2024-04-10 08:00:11][警告]信号组[g]逻辑执行堵塞, lastdispinfo:[2024-04-10 08:00:00] goid:", 0), 0u)
      << warn;
  EXPECT_NE(warn.find(", groupid:g\r\n  ->[2024-04-10 08:00:00]key:a\r\n\r\n"), std::string::npos) << warn;

  // The callback loops until this is set, so it has to come before Stop, which waits for the
  // workers.
  release = true;
  ASSERT_TRUE(testsupport::Eventually([&] { return doneN == 1; }));
  pool->Stop();
}

TEST(GroupStatusTexts, PoolAndGroups) {
  auto pool = MultiGroupTask::NewMultiGroupTask();
  pool->ConfigGrowIfTaskPiled(0).ConfigChannelMaxQueueSize(3);  // no workers: tasks stay queued
  // Group g gets g % 3 + 1 tasks, so the fifteen groups hold 5 * (1 + 2 + 3) = 30. The three
  // accepted for key 7 make the 33 tasks in 16 groups expected below.
  for (int g = 0; g < 15; g++)
    for (int i = 0; i <= g % 3; i++) ASSERT_FALSE(pool->PostTaskFunc("g" + std::to_string(g), [] {}));
  for (int i = 0; i < 4; i++) pool->PostTaskFunc(Key(int64_t{7}), [] {});  // the fourth is refused
  ASSERT_TRUE(pool->SignRegister("s", "sg", [](const std::vector<Any>&) {}));

  std::string status = pool->StatusString();
  EXPECT_EQ(status.rfind("状态:开启\r\n组数量:16\r\n信号组数量:1, 信号数量:1\r\n当前工作纤程:0 (5->1024)\r\n"
                         "当前任务:33\r\n任务计数:push:33, pop:0, pushfail:1\r\n"
                         "尚未执行完成任务组(最多罗列10组):\r\nid: 7(int)\nwork: 0/1(max)\n"
                         "task: 3 (remain), 1(push fail)\nlast_push_fail_callstack:",
                         0),
            0u)
      << status;
  // Group 7 comes first, then g2, g5, g8, g11 and g14 with three tasks each. These are the six
  // counted next; smaller groups fill the other four places. Details lists all 16.
  EXPECT_EQ(Count(status, "id: "), 10);
  // After the group with refused pushes, the fullest groups.
  EXPECT_EQ(Count(status, "task: 3 (remain)"), 6);
  EXPECT_EQ(Count(pool->Details(false), "id: "), 16);

  EXPECT_EQ(pool->GroupStatus("nope"), "NULL");
  EXPECT_EQ(pool->GroupStatus("g4"), "id: g4(string)\nwork: 0/1(max)\ntask: 2 (remain), 0(push fail)\n");
  EXPECT_EQ(pool->GetChannel("g4")->String(),
            R"({"id":"g4","current-work-n":0,"max-allow-work-n":1,"remain":2,"push-err-n":0})");

  const std::string longId = "一二三四五六七八九十abcdefghijklmnopqrstuvwxyz";
  ASSERT_FALSE(pool->PostTaskFunc(longId, [] {}));
  // The id is cut to 32 characters, not bytes: ten Chinese characters, three bytes each in UTF-8,
  // plus the 22 letters a to v.
  EXPECT_EQ(pool->GroupStatus(longId).substr(0, pool->GroupStatus(longId).find('\n')),
            "id: 一二三四五六七八九十abcdefghijklmnopqrstuv(string)");
  // A default Key is a valid group of its own, shown as <nil> with an empty type name.
  ASSERT_FALSE(pool->PostTaskFunc(Key(), [] {}));
  EXPECT_EQ(pool->GroupStatus(Key()).substr(0, 12), "id: <nil>()\n");
  EXPECT_EQ(pool->GetChannel(Key())->String().substr(0, 8), R"({"id":"<)");
}

}  // namespace
