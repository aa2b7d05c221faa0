/*
 * Turns running counts into rates by comparing each count with the one kept from the previous
 * recalculation. The centre's repeating task measures the time elapsed, passes it to each
 * monitor's Calcu and then checks whether its generation is still current. Reports go the other
 * way: GetInfo walks the monitors in registration order and lets each one call back with its
 * texts. The centre's mutex guards only its times and cached order, and is not held while monitors
 * run.
 */
#include "speed_monitor.h"

#include <algorithm>

#include "fileutil.h"
#include "fmt.h"
#include "numconv.h"
#include "time_routines.h"

namespace utils {

namespace {

// Dividing as double keeps fractions of a second: 30 events in 1.5 s give 20.
int64_t PerSecond(int64_t delta, double seconds) {
  return SaturatingCast<int64_t>(static_cast<double>(delta) / seconds);
}

// A negative total is shown as 0; cast straight to unsigned it would read as an enormous size.
std::string SizeText(int64_t n) { return HumanFilesizeU(static_cast<uint64_t>(std::max<int64_t>(n, 0))); }

std::atomic<uint32_t> monitorAddSn{0};

}  // namespace

void MonitorSpeedNTimeRec::Calcu(double seconds) {
  const int64_t cur = CurrN.load(std::memory_order_relaxed);
  const int64_t last = LastN.load(std::memory_order_relaxed);
  if (seconds != 0) LastSpeed = cur == last ? 0 : PerSecond(cur - last, seconds);
  // The baseline moves even when seconds is 0, so events counted before a first run enter no rate.
  LastN = cur;
}

void MonitorSpeedNTimeRec::Reset() {
  CurrN = 0;
  LastN = 0;
  LastSpeed = 0;
}

std::string MonitorSpeedNTimeRec::SpeedIO() const {
  return Sprintf("%d(s) %d", LastSpeed.load(), CurrN.load());
}

void MonitorSpeedNTimeRec::GetInfo(const GetInfoCbFunc& cb) {
  cb(std::any(static_cast<IMonitorRec*>(this)), Id, "io", std::any(SpeedIO()));
}

std::shared_ptr<MonitorSpeedNTimeRec> NewMonitorSpeedNTimeRec() {
  return std::make_shared<MonitorSpeedNTimeRec>();
}

void MonitorSpeedSizeRec::Calcu(double seconds) {
  const int64_t n = CurrN.load(std::memory_order_relaxed);
  const int64_t size = CurrSize.load(std::memory_order_relaxed);
  const int64_t dn = n - LastN.load(std::memory_order_relaxed);
  const int64_t dsize = size - LastSize.load(std::memory_order_relaxed);
  if (seconds != 0) {
    if (dn == 0) {
      LastSpeedN = 0;
      LastSpeedSize = 0;
    } else {
      {
        // The text is a string, not an atomic, so it needs the lock that LastSpeedCalcuInfo takes.
        std::lock_guard lk(infoMu_);
        lastSpeedCalcuInfo_ = Sprintf("n %d, size:%d sec: %.2f", dn, dsize, seconds);
      }
      LastSpeedN = PerSecond(dn, seconds);
      LastSpeedSize = PerSecond(dsize, seconds);
    }
  }
  LastSize = size;
  LastN = n;
}

void MonitorSpeedSizeRec::Reset() {
  CurrSize = 0;
  LastSize = 0;
  LastSpeedSize = 0;
  CurrN = 0;
  LastN = 0;
  LastSpeedN = 0;
}

std::string MonitorSpeedSizeRec::SpeedIO() const {
  return Sprintf("%d(s) %d", LastSpeedN.load(), CurrN.load());
}

std::string MonitorSpeedSizeRec::SpeedSize() const {
  return Sprintf("%s(s) %s", SizeText(LastSpeedSize.load()), SizeText(CurrSize.load()));
}

std::string MonitorSpeedSizeRec::SpeedInfo() const {
  return Sprintf("size: %s(s) %s, io:%d(s) %d", SizeText(LastSpeedSize.load()),
                 SizeText(CurrSize.load()), LastSpeedN.load(), CurrN.load());
}

std::string MonitorSpeedSizeRec::SizeInfo() const {
  return Sprintf("%d(n) %s", CurrN.load(), SizeText(CurrSize.load()));
}

std::string MonitorSpeedSizeRec::LastSpeedCalcuInfo() const {
  std::lock_guard lk(infoMu_);
  return lastSpeedCalcuInfo_;
}

void MonitorSpeedSizeRec::GetInfo(const GetInfoCbFunc& cb) {
  std::any self(static_cast<IMonitorRec*>(this));
  cb(self, Id, "io", std::any(SpeedIO()));
  cb(self, Id, "size", std::any(SpeedSize()));
}

std::shared_ptr<MonitorSpeedSizeRec> NewMonitorSpeedSizeRec() {
  return std::make_shared<MonitorSpeedSizeRec>();
}

MonitorCenter::MonitorCenter(Scheduler scheduler, Clock& clock)
    : scheduler_(std::move(scheduler)), clock_(&clock) {}

void MonitorCenter::AddMonitorRec(const Key& id, std::shared_ptr<IMonitorRec> rec) {
  auto e = std::make_shared<monitor_strorage_rec>();
  // Numbers come from one counter shared by all centres; adding an id again gives it a new number
  // and so moves it to the end of the order.
  e->addsn = monitorAddSn.fetch_add(1) + 1;
  e->id = id;
  e->rec = std::move(rec);
  recMap.Set(id, std::move(e));
  std::lock_guard lk(mu_);
  // Dropped after the Set: the other way round, a GetInfo in between could cache a list without
  // the new entry.
  sortedlst.reset();
}

void MonitorCenter::CheckStartSpeedTask() {
  {
    std::lock_guard lk(mu_);
    if (!lastCalcu_T.IsZero()) return;
    calcu_interval = Second;
  }
  StartTask(calc_task_dna.load(), Second);
}

void MonitorCenter::CheckStartSpeedTaskEx(Duration interval) {
  int64_t dna;
  {
    std::lock_guard lk(mu_);
    if (interval == calcu_interval) return;
    calcu_interval = interval;
    // The older task still holds the previous number, so its next CalcuRun returns false.
    dna = ++calc_task_dna;
  }
  StartTask(dna, interval);
}

void MonitorCenter::StartTask(int64_t dna, Duration interval) {
  scheduler_("monitor_calcu", Second, interval, [this, dna] { return CalcuRun(dna); });
}

bool MonitorCenter::CalcuRun(int64_t dna) {
  const Time now = Now(*clock_);
  double s = 0;
  {
    std::lock_guard lk(mu_);
    // Uses the time really elapsed, not the nominal interval, so a late run does not inflate the
    // rate.
    if (!TimeIsUnixZero(lastCalcu_T)) s = now.Sub(lastCalcu_T).Seconds();
    lastCalcu_T = now;
  }
  recMap.Range([s](const Key&, const Entry& e) {
    e->rec->Calcu(s);
    return true;
  });
  // Tested after the work, so an outdated task recalculates once more before it ends.
  return dna == calc_task_dna.load();
}

void MonitorCenter::GetInfo(const GetInfoCbFunc& cb) {
  std::vector<Entry> list;
  {
    std::lock_guard lk(mu_);
    if (!sortedlst) {
      sortedlst = recMap.ListSorted(
          [](const Entry& a, const Entry& b) { return a->addsn < b->addsn; });
    }
    // Callbacks run on this copy without mu_, so they may call back into the centre, for example
    // to add a monitor.
    list = *sortedlst;
  }
  for (const auto& e : list) e->rec->GetInfo(cb);
}

Duration MonitorCenter::CalcuInterval() const {
  std::lock_guard lk(mu_);
  return calcu_interval;
}

Time MonitorCenter::LastCalcuTime() const {
  std::lock_guard lk(mu_);
  return lastCalcu_T;
}

}  // namespace utils
