/*
 * Checks a publish and subscribe centre that hands data to the subscribers of one channel and to
 * those of all channels. In synchronous mode callbacks run inside the dispatch call, which returns
 * how many answered true. In asynchronous mode each subscriber has a queue served by a pool, and
 * the call returns how many deliveries were accepted. Recorder collects the deliveries as text,
 * ManualClock fixes the times printed in reports, and atomic flags hold callbacks open so that
 * busy channels and full queues can be met on purpose.
 */
#include "subscribe_center.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "anyvalue.h"
#include "clock.h"
#include "eventually.h"
#include "multigrouptask.h"

using namespace utils;
using namespace std::chrono_literals;

namespace {

// A subscriber that records "<subscriber>@<channel>=<data>" and answers `result`.
struct Recorder {
  // Guards got, as callbacks may run on other threads than the one calling Take.
  std::mutex mu;
  std::vector<std::string> got;

  // The callback keeps a pointer to this Recorder, which must therefore outlive the subscription.
  // It sets the stop flag only when asked and otherwise leaves it as it came.
  SubscribeFunc Sub(bool result = true, bool setStop = false) {
    return [this, result, setStop](const Any&, const std::string& ch, const Key& sub, const Any& data,
                                   const Any&, bool& stop) {
      std::lock_guard lk(mu);
      got.push_back(sub.String() + "@" + ch + "=" + AnyText(data));
      if (setStop) stop = true;
      return result;
    };
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    auto out = std::move(got);
    got.clear();
    // Sorted so that the expectations do not depend on the order in which subscribers are called.
    std::sort(out.begin(), out.end());
    return out;
  }
};

using Texts = std::vector<std::string>;

TEST(SubscribeCenter, SynchronousDelivery) {
  auto c = SubscribeCenter::NewSubscribeCenter();
  Recorder r;
  Texts events;
  c->OnSubChannel = [&](const std::string& ch, int n) { events.push_back("+" + ch + std::to_string(n)); };
  c->OnUnSubChannel = [&](const std::string& ch, int n) { events.push_back("-" + ch + std::to_string(n)); };

  // Without a subscriber nothing is delivered, but the dispatch still counts in Monitor_Push
  // below.
  EXPECT_EQ(c->DispatchSimple("nobody", Any(1)), 0);

  c->SubscribeChannel("c", "s1", [](const Any&, const std::string&, const Key&, const Any&, const Any&,
                                    bool&) -> bool { ADD_FAILURE() << "replaced callback called"; return true; });
  c->SubscribeChannel("c", "s1", r.Sub());
  c->SubscribeChannel("c", "s2", r.Sub(false));
  c->SubscribeAllChannel("all", r.Sub());
  EXPECT_EQ(c->DispatchSimple("c", Any(7)), 2);  // s2 answered false
  EXPECT_EQ(r.Take(), (Texts{"all@c=7", "s1@c=7", "s2@c=7"}));
  EXPECT_EQ(c->DispatchSimple("other", Any(8)), 1);
  EXPECT_EQ(r.Take(), (Texts{"all@other=8"}));
  // Pushes count dispatch calls: "nobody", "c" and "other". Executions count callbacks run: three
  // for "c", including s2 which answered false, and one for "other".
  EXPECT_EQ(c->Monitor_Push->CurrN.load(), 3);
  EXPECT_EQ(c->Monitor_Exec->CurrN.load(), 4);

  // The filter is asked before every delivery.
  c->OnFilter = [](const Any&, const std::string&, const Key& sub, const Any&, const Any&, bool&) {
    return sub != Key("s1");
  };
  // s1 is filtered out and s2 runs but answers false, which leaves only "all" in the count.
  EXPECT_EQ(c->DispatchSimple("c", Any(9)), 1);
  EXPECT_EQ(r.Take(), (Texts{"all@c=9", "s2@c=9"}));
  c->OnFilter = nullptr;

  EXPECT_FALSE(c->UnsubscribeChannel("none", "s1"));
  EXPECT_FALSE(c->UnsubscribeChannel("c", "none"));
  EXPECT_FALSE(c->UnSubscribeAllChannel("none"));
  EXPECT_TRUE(c->UnsubscribeChannel("c", "s2"));
  EXPECT_TRUE(c->UnSubscribeAllChannel("all"));
  // The number is how many subscribers the channel has after the change. Replacing s1 reports
  // "+c1" a second time, the three failed removals report nothing, and subscribers of all channels
  // appear under "*".
  EXPECT_EQ(events, (Texts{"+c1", "+c1", "+c2", "+*1", "-c1", "-*0"}));
  // Only "c" counts: dispatching to "nobody" and "other" created no channel, and neither did the
  // subscription to all channels.
  EXPECT_EQ(c->ChannelCount(), 1);
}

TEST(SubscribeCenter, StopFlagEndsOnlyItsChannel) {
  auto c = SubscribeCenter::NewSubscribeCenter();
  Recorder r;
  for (const char* s : {"s1", "s2", "s3"}) c->SubscribeChannel("c", s, r.Sub(true, true));
  for (const char* s : {"a1", "a2"}) c->SubscribeAllChannel(s, r.Sub(true, true));
  // The first subscriber of "c" stops the other two, and the first of all channels stops its
  // neighbour. That makes one delivery from each group, 2 in total.
  EXPECT_EQ(c->DispatchSimple("c", Any(1)), 2);
  EXPECT_EQ(r.Take().size(), 2u);

  // The stop flag has the same effect in dispatch mode 1.
  c->ConfigDispMode(1);
  EXPECT_EQ(c->DispatchSimple("c", Any(1)), 2);
  EXPECT_EQ(r.Take().size(), 2u);
}

TEST(SubscribeCenter, ModeZeroBusyChannel) {
  // This instant is midnight UTC on 2024-04-10. The expected texts show 08:00:00, eight hours
  // ahead.
  ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1712707200)));
  auto c = SubscribeCenter::NewSubscribeCenter();
  c->ConfigClock(clock);
  std::atomic<bool> entered{false}, release{false};
  c->SubscribeChannel("channel-0123", "subscriber-x", [&](const Any&, const std::string&, const Key&, const Any&,
                                                          const Any&, bool&) {
    entered = true;
    while (!release) std::this_thread::sleep_for(1ms);
    return true;
  });
  // This dispatch stays inside the callback until release is set, which keeps the channel busy for
  // the calls below.
  std::thread first([&] { EXPECT_EQ(c->DispatchSimple("channel-0123", Any(1)), 1); });
  ASSERT_TRUE(testsupport::Eventually([&] { return entered.load(); }));

  testing::internal::CaptureStderr();
  // A busy channel is not waited for: the call returns -1 at once. No time has passed on the clock
  // yet, so no warning is printed either.
  EXPECT_EQ(c->DispatchSimple("channel-0123", Any(2)), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // With the first dispatch now 11 seconds old, the next refused call also writes a warning.
  clock.Advance(11s);
  testing::internal::CaptureStderr();
  EXPECT_EQ(c->DispatchSimple("channel-0123", Any(3)), -1);
  std::string warn = testing::internal::GetCapturedStderr();
  // rfind with position 0 tests for a prefix. The text is compared only up to "goid:", because the
  // number after it differs from run to run.
  EXPECT_EQ(warn.rfind("[2024-04-10 08:00:11][警告]通道[channel-0123]逻辑执行堵塞, lastdispinfo:[2024-04-10 08:00:00] goid:", 0),
            0u)
      << warn;
  // Both names are cut to ten characters here: "channel-0123" becomes "channel-01..." and
  // "subscriber-x" becomes "subscriber...".
  EXPECT_NE(warn.find(", channelid:channel-01...\r\n  ->[2024-04-10 08:00:00]key:subscriber...\r\n\r\n"),
            std::string::npos)
      << warn;

  std::string status = c->StatusString();
  EXPECT_EQ(status.rfind("channel num:1\r\n阻塞的分发通道:\r\n[2024-04-10 08:00:00] goid:", 0), 0u) << status;

  // Must come before join, since the first dispatch cannot return while its callback waits.
  // Afterwards the list of blocked channels is empty but its heading stays.
  release = true;
  first.join();
  EXPECT_EQ(c->StatusString(), "channel num:1\r\n阻塞的分发通道:\r\n");
}

TEST(SubscribeCenter, CutIfMore) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"123456789", "123456789"},
      {"1234567890", "1234567890..."},
      {"123456789012", "1234567890..."},
      {"一二三四五六七八九十", "一二三四五六七八九十..."},
      {"", ""},
  };
  // The dots appear from ten characters on, even when nothing is cut off. Characters are counted,
  // not bytes: the ten Chinese ones take 30 bytes in UTF-8 and are kept whole.
  for (const auto& c : cases) EXPECT_EQ(CutIfMore(c.in, 10), c.want) << c.in;
}

TEST(SubscribeCenter, AsynchronousOrderPerSubscriber) {
  auto c = SubscribeCenter::NewSubscribeCenterASync();
  constexpr int kN = 200;
  std::atomic<int> inFlight{0}, faults{0}, next{0};
  c->SubscribeChannel("c", "ordered", [&](const Any&, const std::string&, const Key&, const Any& data,
                                          const Any&, bool& stop) {
    // A value other than 0 means that a previous call for this subscriber is still running. The
    // next check catches data that arrives out of order.
    if (inFlight.fetch_add(1) != 0) faults++;
    if (std::any_cast<int>(data) != next) faults++;
    next++;
    std::this_thread::yield();
    inFlight--;
    stop = true;  // no effect when asynchronous
    return false;
  });
  // A subscriber waiting for another proves the lanes run in parallel.
  std::atomic<bool> otherRan{false};
  c->SubscribeChannel("c", "waiter", [&](const Any&, const std::string&, const Key&, const Any& data,
                                         const Any&, bool&) {
    if (std::any_cast<int>(data) == 0) testsupport::Eventually([&] { return otherRan.load(); });
    return true;
  });
  c->SubscribeChannel("c", "other", [&](const Any&, const std::string&, const Key&, const Any&, const Any&,
                                        bool&) {
    otherRan = true;
    return true;
  });
  // All three deliveries count as accepted, although "ordered" returns false later: an
  // asynchronous dispatch does not wait for the answers.
  for (int i = 0; i < kN; i++) ASSERT_EQ(c->DispatchSimple("c", Any(i)), 3);
  ASSERT_TRUE(testsupport::Eventually([&] { return next == kN; }));
  EXPECT_EQ(faults, 0);
  EXPECT_TRUE(otherRan);
  // 200 dispatches to 3 subscribers make 600 executions. They must all be over before the status
  // text is compared.
  ASSERT_TRUE(testsupport::Eventually([&] { return c->Monitor_Exec->CurrN.load() == 3 * kN; }));

  std::string block = c->ChannelStatusString("c");
  // The false answers of "ordered" are not failures, so fail stays 0.
  EXPECT_EQ(block.rfind("id:\tc\r\nsub-n:\t3\r\npush:\t0(s) 600\r\npop:\t0(s) 600\r\nfail:\t0\r\nlastdisp_t:\t", 0), 0u)
      << block;
  EXPECT_EQ(c->StatusString().rfind("task status:\r\n状态:开启\r\n", 0), 0u);
}

TEST(SubscribeCenter, RefusedAsynchronousDelivery) {
  auto c = SubscribeCenter::NewSubscribeCenterASync();
  // One delivery may wait in a queue while another is running.
  c->ConfigASyncTaskDefaultMaxQueue(1);
  EXPECT_EQ(c->GetASyncTaskDefaultMaxQueue(), 1);
  std::atomic<bool> entered{false}, release{false};
  std::atomic<int> runs{0};
  c->SubscribeChannel("c", "sub", [&](const Any&, const std::string&, const Key&, const Any&, const Any&, bool&) {
    entered = true;
    while (!release) std::this_thread::sleep_for(1ms);
    runs++;
    return true;
  });
  EXPECT_EQ(c->DispatchSimple("c", Any(std::string("first"))), 1);
  // The first delivery must have left the queue and be running. Otherwise it could still take up
  // the single place, and "queued" would be refused.
  ASSERT_TRUE(testsupport::Eventually([&] { return entered.load(); }));
  EXPECT_EQ(c->DispatchSimple("c", Any(std::string("queued"))), 1);

  testing::internal::CaptureStderr();
  // The third delivery finds the place taken and is refused. Without an OnPushFail handler the
  // refusal goes to stderr, with the bytes 0xAB 0x01 written as AB01.
  EXPECT_EQ(c->DispatchSimple("c", Any(std::vector<uint8_t>{0xAB, 0x01})), 0);
  std::string line = testing::internal::GetCapturedStderr();
  EXPECT_NE(line.find("]压入订阅者[sub](channelid:c, data:AB01), 处理任务队列时异常:队列[sub]超过堆积数量[1]！\n"),
            std::string::npos)
      << line;

  std::vector<std::string> failed;
  // Once a handler is set it receives the refused delivery, and nothing is printed.
  c->OnPushFail = [&](const Any&, const std::string& ch, const Key& sub, const Any& data, const Any&) {
    failed.push_back(ch + "/" + sub.String() + "/" + AnyText(data));
  };
  testing::internal::CaptureStderr();
  EXPECT_EQ(c->DispatchSimple("c", Any(5)), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(failed, (Texts{"c/sub/5"}));

  release = true;
  // Only "first" and "queued" ever run. The two refused deliveries are not retried, and both the
  // channel and the subscriber's task group count them as 2 failures.
  ASSERT_TRUE(testsupport::Eventually([&] { return runs == 2; }));
  EXPECT_NE(c->ChannelStatusString("c").find("fail:\t2\r\n"), std::string::npos);
  EXPECT_NE(c->TaskGroupStatusString("sub").find("task: 0 (remain), 2(push fail)\n"), std::string::npos);
}

TEST(SubscribeCenter, ListingsAndDetails) {
  ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1712707200)));
  auto c = SubscribeCenter::NewSubscribeCenter();
  c->ConfigClock(clock);
  EXPECT_EQ(c->ChannelDetails(3), "");
  auto noop = [](const Any&, const std::string&, const Key&, const Any&, const Any&, bool&) { return true; };
  c->SubscribeChannel("a", "s", noop);
  c->SubscribeChannel("b", "s", noop);
  c->SubscribeChannel("empty", "s", noop);
  // A channel that loses its last subscriber stays listed, which the checks below rely on.
  c->UnsubscribeChannel("empty", "s");
  c->DispatchSimple("a", Any(1));
  clock.Advance(5s);
  // "a" was last used at 08:00:00 and "b" at 08:00:05, where the clock stays from here on.
  c->DispatchSimple("b", Any(1));

  auto sorted = [](Texts t) {
    std::sort(t.begin(), t.end());
    return t;
  };
  EXPECT_EQ(sorted(c->GetChannelIDList()), (Texts{"a", "b", "empty"}));
  EXPECT_EQ(sorted(c->GetChannelIDListEx(10 * Second)), (Texts{"a", "b"}));
  // "a" was used 5 seconds ago, which is inside the 10 second window above but outside this one of
  // 3 seconds. "empty" never had a dispatch and is in neither.
  EXPECT_EQ(sorted(c->GetChannelIDListEx(3 * Second)), (Texts{"b"}));
  // The first function chooses the channels to keep and the second orders them, here by descending
  // id, so "empty" comes before "a".
  auto listed = c->ListChannelEx([](const std::string& id, const SubscribeChannelPtr&) { return id != "b"; },
                                 [](const SubscribeChannelPtr& x, const SubscribeChannelPtr& y) { return x->id > y->id; });
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]->id, "empty");

  EXPECT_EQ(c->ChannelStatusString("none"), "");
  std::string b = c->ChannelStatusString("b");
  // push and pop stay at 0 although "b" had a delivery, because a synchronous one passes through
  // no queue.
  EXPECT_EQ(b.rfind("id:\tb\r\nsub-n:\t1\r\npush:\t0(s) 0\r\npop:\t0(s) 0\r\nfail:\t0\r\n"
                    "lastdisp_t:\t2024-04-10 08:00:05\r\nlastdisp_str:\t[2024-04-10 08:00:05] goid:",
                    0),
            0u)
      << b;
  EXPECT_NE(b.find(", channelid:b\r\n  ->[2024-04-10 08:00:05]key:s\r\n\r\n"), std::string::npos) << b;
  // The channel without subscribers comes last; n = 0 still gives one block.
  std::string details = c->ChannelDetails(0);
  EXPECT_EQ(details.rfind("id:\t", 0), 0u);
  // The search starts behind the first heading, so finding nothing means that there is exactly one
  // block.
  EXPECT_EQ(details.find("id:\t", 1), std::string::npos);
  EXPECT_EQ(details.substr(details.size() - 4), "\r\n\r\n");
  details = c->ChannelDetails(5);
  EXPECT_NE(details.find("id:\tempty\r\nsub-n:\t0\r\n"), std::string::npos);
  EXPECT_GT(details.find("id:\tempty"), details.find("id:\ta\r\n"));
  EXPECT_GT(details.find("id:\tempty"), details.find("id:\tb\r\n"));
  // A channel that was never dispatched to shows an empty time and an empty text.
  EXPECT_NE(c->ChannelStatusString("empty").find("lastdisp_t:\t\r\nlastdisp_str:\t\r\n"), std::string::npos);

  EXPECT_EQ(c->String().rfind("SubscribeCenter-0x", 0), 0u);
}

// Deliveries racing the stop of the centre's pool: each one either ran on a
// worker before Stop returned or was refused and counted as failed.
TEST(SubscribeCenter, DeliveryRacingPoolStopRunsOrCountsAsFailed) {
  constexpr int kSubs = 4, kDispatchers = 2;
  int refusedTotal = 0;
  for (int round = 0; round < 500; round++) {
    auto c = SubscribeCenter::NewSubscribeCenterASync();
    std::atomic<int> ran{0}, refused{0}, accepted{0};
    for (int s = 0; s < kSubs; s++)
      c->SubscribeAllChannel(s, [&](const Any&, const std::string&, const Key&, const Any&, const Any&, bool&) {
        ran++;
        return true;
      });
    c->OnPushFail = [&](const Any&, const std::string&, const Key&, const Any&, const Any&) { refused++; };
    std::atomic<bool> go{false};
    // Dispatchers spin until all of them are ready, so that they start together and close to the
    // stop.
    std::atomic<int> ready{0};
    std::vector<std::thread> ds;
    for (int d = 0; d < kDispatchers; d++)
      ds.emplace_back([&] {
        ready++;
        while (!go.load()) {
        }
        // Each call adds between 0 and 4, the number of subscribers whose queue took the delivery.
        for (int i = 0; i < 20; i++) accepted += c->DispatchSimple("ch", Any(i));
      });
    while (ready.load() < kDispatchers) std::this_thread::yield();
    go = true;
    // Shifts the moment of the stop by 0 to 1200 loop steps from round to round, so that it meets
    // the dispatchers at different points.
    for (int spin = 0; spin < round % 7 * 200; spin++) ready.load();
    c->Task().Stop();
    // Read before the dispatchers are joined. If an accepted delivery ran only after Stop had
    // returned, this number would be smaller than the accepted total.
    int ranAtStop = ran.load();
    for (auto& t : ds) t.join();
    ASSERT_EQ(ranAtStop, accepted.load()) << "round " << round;
    // 2 dispatchers times 20 calls times 4 subscribers make 160 deliveries a round. Whatever was
    // not accepted must appear both in fail_cnt and in the calls of OnPushFail.
    int dropped = kDispatchers * 20 * kSubs - accepted.load();
    ASSERT_EQ(c->AllTopic()->fail_cnt.load(), dropped) << "round " << round;
    ASSERT_EQ(refused.load(), dropped);
    refusedTotal += dropped;
  }
  EXPECT_GT(refusedTotal, 0);  // the race was met
}

}  // namespace
