#include "timewheelworker.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "error.h"
#include "thread.h"

namespace JexCommonLib {

namespace {

constexpr utils::Duration kMinInterval = std::chrono::milliseconds(2);

// One wait in a slot's chain.
struct slotRecord {
  int64_t curWheelIndex = 0;  // turns of the wheel that have passed over it
  int64_t wheelCount = 0;     // turns after which it falls due
  std::promise<void> notifychan;
  std::unique_ptr<slotRecord> next;
};

}  // namespace

struct TimeWheelWorker::State {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::unique_ptr<utils::TickSource> ticker;
  std::vector<std::unique_ptr<slotRecord>> timeslocks;
  int64_t slockcount = 1;
  utils::Duration maxTimeout;
  bool quit = false;         // the quit signal
  bool tickPending = false;  // at most one undelivered tick
  bool ended = false;        // the run task has ended
  std::thread::id runTask;
  int64_t curindex = 0;
  utils::Duration interval;
  std::function<void()> tkfunc;
  std::vector<std::unique_ptr<slotRecord>> recordPool;

  void freeRecord(std::unique_ptr<slotRecord> r) {
    r->next.reset();
    r->notifychan.set_value();
    r->notifychan = std::promise<void>();
    r->curWheelIndex = 0;
    r->wheelCount = 0;
    recordPool.push_back(std::move(r));
  }

  // Visits the slot at curindex and advances it (lock held).
  void Turn() {
    std::unique_ptr<slotRecord>& head = timeslocks[static_cast<size_t>(curindex)];
    while (head) {
      if (++head->curWheelIndex >= head->wheelCount) {
        std::unique_ptr<slotRecord> r = std::move(head);
        head = std::move(r->next);
        freeRecord(std::move(r));
        continue;
      }
      for (slotRecord* p = head->next.get(); p; p = p->next.get()) p->curWheelIndex++;
      break;
    }
    curindex = (curindex + 1) % slockcount;
  }

  void Run() {
    std::unique_lock lk(mu);
    runTask = std::this_thread::get_id();
    struct EndMark {
      State* s;
      ~EndMark() {
        s->ended = true;
        s->cv.notify_all();
      }
    } endMark{this};
    while (true) {
      cv.wait(lk, [&] { return tickPending || quit; });
      if (quit) break;
      tickPending = false;
      Turn();
      if (tkfunc) {
        lk.unlock();
        utils::Guarded(tkfunc, "TimeWheelWorker tick");
        lk.lock();
      }
    }
    lk.unlock();
    ticker->Stop();
    lk.lock();
  }
};

TimeWheelWorker::~TimeWheelWorker() { Stop(); }

std::shared_future<void> TimeWheelWorker::After(utils::Duration d) {
  State& s = *st_;
  std::lock_guard lk(s.mu);
  const int64_t step = s.interval.Nanoseconds();
  int64_t ticks = 1;
  if (d >= s.maxTimeout)
    ticks = s.slockcount;
  else if (d.Nanoseconds() > step)
    ticks = (d.Nanoseconds() + step - 1) / step;
  std::unique_ptr<slotRecord> r;
  if (s.recordPool.empty()) {
    r = std::make_unique<slotRecord>();
  } else {
    r = std::move(s.recordPool.back());
    s.recordPool.pop_back();
  }
  // Tick k from now visits slot curindex + k - 1; the visits of that slot
  // before tick `ticks` are the whole turns in between.
  r->wheelCount = (ticks - 1) / s.slockcount + 1;
  std::shared_future<void> done = r->notifychan.get_future().share();
  // Keep the chain ordered by the turns still to go, so the walk of a slot
  // finds every record due at its front.
  std::unique_ptr<slotRecord>* at =
      &s.timeslocks[static_cast<size_t>((s.curindex + ticks - 1) % s.slockcount)];
  while (*at && (*at)->wheelCount - (*at)->curWheelIndex <= r->wheelCount) at = &(*at)->next;
  r->next = std::move(*at);
  *at = std::move(r);
  return done;
}

void TimeWheelWorker::Stop() {
  State& s = *st_;
  std::unique_lock lk(s.mu);
  s.quit = true;
  s.cv.notify_all();
  if (std::this_thread::get_id() == s.runTask) return;
  s.cv.wait(lk, [&] { return s.ended; });
}

utils::Duration TimeWheelWorker::interval() const { return st_->interval; }
int64_t TimeWheelWorker::slockcount() const { return st_->slockcount; }
utils::Duration TimeWheelWorker::maxTimeout() const { return st_->maxTimeout; }

int64_t TimeWheelWorker::curindex() const {
  std::lock_guard lk(st_->mu);
  return st_->curindex;
}

std::unique_ptr<TimeWheelWorker> NewTimeWheelWorker(utils::Duration interval, int64_t slots,
                                                    std::function<void()> tkfunc,
                                                    std::unique_ptr<utils::TickSource> ticker) {
  auto st = std::make_shared<TimeWheelWorker::State>();
  st->interval = interval < kMinInterval ? kMinInterval : interval;
  st->slockcount = slots < 1 ? 1 : slots;
  st->timeslocks.resize(static_cast<size_t>(st->slockcount));
  st->maxTimeout = st->interval * st->slockcount;
  st->tkfunc = std::move(tkfunc);
  st->ticker = ticker ? std::move(ticker) : std::make_unique<utils::IntervalTicker>(st->interval);
  auto w = std::make_unique<TimeWheelWorker>(TimeWheelWorker::Key{}, st);
  st->ticker->Start([s = st.get()] {
    std::lock_guard lk(s->mu);
    s->tickPending = true;
    s->cv.notify_all();
  });
  utils::StartThread("jex-timewheel", [st] { st->Run(); });
  return w;
}

}  // namespace JexCommonLib
