// CountReport: the log line of a count that grows in bursts (refused pushes,
// refused messages). A line is written at most once per interval, with the
// count since the last line and the total; what a burst leaves over is
// written by a timer one interval after the previous line, so the last
// count reaches the log also when nothing more comes.
//
//   auto r = utils::CountReport::Make(10 * utils::Second, clock, after,
//       [&] { return refused.load(); },
//       [](const std::string& label, int64_t since, int64_t total) { ... });
//   r->Update(label);  // after each refusal, or whenever the count may have grown
//
// A stop calls Flush, so that what is held back is written before the
// program ends rather than lost with the timer.
//
// Thread rule: any thread may call Update, Flush and CountAsReported (one
// internal lock, under which the total is read; lines written outside it); the
// timer's run comes on the thread of the AfterFn. The timer holds the
// report weakly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "clock.h"
#include "timeutil.h"

namespace utils {

class CountReport : public std::enable_shared_from_this<CountReport> {
 public:
  // Runs fn once, delay of the report's clock from now.
  using AfterFn = std::function<void(Duration delay, std::function<void()> fn)>;
  using TotalFn = std::function<int64_t()>;
  using WriteFn = std::function<void(const std::string& label, int64_t since, int64_t total)>;

  // Without after, left-over counts wait for the next Update.
  static std::shared_ptr<CountReport> Make(Duration every, const Clock& clock, AfterFn after, TotalFn total,
                                           WriteFn write);

  // Writes a line when the count grew and one is due; otherwise, when the
  // count grew, makes sure the timer writes it when it is due. label is
  // handed to the line (the last one given).
  void Update(const std::string& label);
  // n of the count were logged elsewhere: no line counts them. grow, when
  // given, adds them to the total; it runs under the report's lock, so a
  // line written meanwhile sees both or neither.
  void CountAsReported(int64_t n, const std::function<void()>& grow = {});
  // Writes what is held back now, whatever the time (the timer's run too);
  // returns the count the line gave since the previous one, 0 when none
  // was written. label, when given, replaces the last one.
  int64_t Flush();
  int64_t Flush(const std::string& label);

  CountReport(Duration every, const Clock& clock, AfterFn after, TotalFn total, WriteFn write);

 private:
  const Duration every_;
  const Clock& clock_;
  const AfterFn after_;
  const TotalFn total_;
  const WriteFn write_;
  std::mutex mu_;
  int64_t reported_ = 0;  // of the total, counted by a line
  bool wrote_ = false;
  Clock::MonoTime lastLine_{};
  bool armed_ = false;
  std::string label_;
};

}  // namespace utils
