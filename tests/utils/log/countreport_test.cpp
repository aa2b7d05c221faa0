#include "countreport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"

namespace {

// A count logged elsewhere (a dropped text has a line of its own) grows the
// total and is marked reported in one step: a line written meanwhile by
// another thread never counts it, and refusals still reach a line.
TEST(CountReport, CountLoggedElsewhereNeverReachesALine) {
  utils::ManualClock clock;
  std::atomic<int64_t> total{0}, lined{0};
  auto r = utils::CountReport::Make(
      utils::Duration(), clock, nullptr, [&] { return total.load(); },
      [&](const std::string&, int64_t since, int64_t) { lined += since; });
  std::atomic<bool> done{false};
  std::thread reporter([&] {
    while (!done) r->Update("q");
  });
  for (int i = 0; i < 200000; i++) r->CountAsReported(1, [&] { total++; });
  done = true;
  reporter.join();
  r->Update("q");
  EXPECT_EQ(lined.load(), 0);
  total += 5;  // refused pushes
  r->Update("q");
  EXPECT_EQ(lined.load(), 5);
}


// A flush (the program's stop) writes what the interval holds back at once,
// with the label given; the timer armed meanwhile then finds nothing.
TEST(CountReport, FlushWritesTheHeldBackCountOnce) {
  utils::ManualClock clock;
  int64_t total = 0;
  std::vector<std::function<void()>> timers;
  std::vector<std::string> lines;
  auto r = utils::CountReport::Make(
      10 * utils::Second, clock, [&](utils::Duration, std::function<void()> fn) { timers.push_back(std::move(fn)); },
      [&] { return total; },
      [&](const std::string& label, int64_t since, int64_t all) {
        lines.push_back(label + " " + std::to_string(since) + "/" + std::to_string(all));
      });
  EXPECT_EQ(r->Flush("q"), 0);  // nothing refused
  total = 1;
  r->Update("first");
  total = 9000;
  r->Update("held");
  ASSERT_EQ(lines, std::vector<std::string>{"first 1/1"});
  EXPECT_EQ(r->Flush("main"), 8999);
  EXPECT_EQ(r->Flush(), 0);
  ASSERT_EQ(timers.size(), 1u);
  timers[0]();
  EXPECT_EQ(lines, (std::vector<std::string>{"first 1/1", "main 8999/9000"}));
}

}  // namespace
