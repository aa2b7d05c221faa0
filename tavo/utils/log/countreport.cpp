/*
 * Turns a growing total into spaced log lines: Update writes the growth at once or arms a timer,
 * whose Flush writes what has gathered by then. Both work out the growth under mu_ and call write_
 * after releasing it, so a slow write_ does not hold up other callers.
 */
#include "countreport.h"

#include <utility>

namespace utils {

std::shared_ptr<CountReport> CountReport::Make(Duration every, const Clock& clock, AfterFn after, TotalFn total,
                                               WriteFn write) {
  return std::make_shared<CountReport>(every, clock, std::move(after), std::move(total), std::move(write));
}

CountReport::CountReport(Duration every, const Clock& clock, AfterFn after, TotalFn total, WriteFn write)
    : every_(every), clock_(clock), after_(std::move(after)), total_(std::move(total)), write_(std::move(write)) {}

void CountReport::Update(const std::string& label) {
  int64_t total = 0;
  int64_t since = 0;
  Duration wait;
  {
    std::lock_guard lk(mu_);
    total = total_();
    label_ = label;
    if (total < reported_) reported_ = 0;  // the count began again
    since = total - reported_;
    if (since <= 0) return;
    const auto now = clock_.Mono();
    const auto due = lastLine_ + every_.ToChrono();
    if (wrote_ && now < due) {
      if (armed_ || !after_) return;
      armed_ = true;
      wait = Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(due - now).count());
      // Zero leads past the write to the timer below; reported_ stays as it was, so Flush still
      // counts this growth.
      since = 0;
    } else {
      reported_ = total;
      wrote_ = true;
      lastLine_ = now;
    }
  }
  if (since > 0) {
    write_(label, since, total);
    return;
  }
  std::weak_ptr<CountReport> weak = weak_from_this();
  after_(wait, [weak] {
    if (auto self = weak.lock()) self->Flush();
  });
}

void CountReport::CountAsReported(int64_t n, const std::function<void()>& grow) {
  std::lock_guard lk(mu_);
  if (grow) grow();
  // With total 10 and reported_ 7, a grow of 2 and n = 2 give 12 and 9: the 3 unreported stay due.
  // A total below reported_ began again, and the next Update or Flush resets reported_.
  if (total_() >= reported_) reported_ += n;
}

int64_t CountReport::Flush(const std::string& label) {
  {
    std::lock_guard lk(mu_);
    label_ = label;
  }
  return Flush();
}

int64_t CountReport::Flush() {
  int64_t total = 0;
  int64_t since = 0;
  std::string label;
  {
    std::lock_guard lk(mu_);
    total = total_();
    // Cleared before the early return, so a later Update can arm a timer again.
    armed_ = false;
    if (total < reported_) reported_ = 0;
    since = total - reported_;
    if (since <= 0) return 0;
    // A timer may run a little early: its line is the one due.
    reported_ = total;
    wrote_ = true;
    lastLine_ = clock_.Mono();
    label = label_;
  }
  write_(label, since, total);
  return since;
}

}  // namespace utils
