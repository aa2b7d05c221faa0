#include "countreport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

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

}  // namespace
