// The stop's waits end by the drain bound: a task of a schedule that never
// ends holds neither the stop nor its outcome line longer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "eventually.h"
#include "graceful_stop.h"
#include "jobs.h"
#include "log_capture.h"
#include "queuetask.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

TEST(StopBounds, AScheduleTaskThatNeverEndsHoldsTheStopOnlyToTheBound) {
  // Shared with the task, which outlives the test until released.
  auto running = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto cron = tollgate::NewProcessCron();
  auto [sched, err] = cron->AddSchedule("* * * * * *", [running, released] {
    running->store(true);
    released.wait();
  });
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(Eventually([&] { return running->load(); }));

  testsupport::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  (void)tollgate::RunGracefulStop(1 * utils::Second);
  const auto took = std::chrono::steady_clock::now() - start;
  release.set_value();
  EXPECT_LT(took, 1s + utils::kStopLastTryFor + 3s * testsupport::Slowness());
  EXPECT_NE(log.All().find("stop: the schedules did not end within the drain bound"), std::string::npos)
      << log.All();
  EXPECT_NE(log.All().find("stop: queues drained"), std::string::npos) << log.All();
}

}  // namespace
