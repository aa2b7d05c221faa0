// Speed monitors: event (and byte) counters that turn their counts into
// rates per second at each recalculation. Counting is atomic and may come
// from any thread; Calcu runs on one thread at a time (the recalculation
// task) and reads the counts without a lock, so an event counted during a
// recalculation falls into one period or the next.
//
// MonitorCenter keeps monitors by id and recalculates all of them on one
// repeating task ("monitor_calcu"); its first run only sets the baseline.
// A newer generation of the task (CheckStartSpeedTaskEx) ends the older one
// at its next run. The process-wide centre, DefaultMonitorCenter, is made by
// the default timing wheel (default_timewheel.h), on which it schedules.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "key.h"
#include "syncmap_group.h"
#include "timeutil.h"

namespace utils {

// Called once per reported value: (the monitor as IMonitorRec*, its Id,
// "io" or "size", the value's text as std::string).
using GetInfoCbFunc = std::function<void(const std::any& rec, const std::string& id,
                                         const std::string& kind, const std::any& value)>;

class IMonitorRec {
 public:
  virtual ~IMonitorRec() = default;
  // Recalculates the rates over `seconds` since the previous recalculation;
  // 0 seconds keeps the rates.
  virtual void Calcu(double seconds) = 0;
  virtual void GetInfo(const GetInfoCbFunc& cb) = 0;
  virtual void Reset() = 0;
};

class MonitorSpeedNTimeRec : public IMonitorRec {
 public:
  void Delta(int64_t n) { CurrN.fetch_add(n, std::memory_order_relaxed); }
  void Calcu(double seconds) override;
  void Reset() override;
  // "%d(s) %d": LastSpeed, CurrN.
  std::string SpeedIO() const;
  void GetInfo(const GetInfoCbFunc& cb) override;

  std::string Id;
  std::atomic<int64_t> CurrN{0};
  std::atomic<int64_t> LastN{0};
  std::atomic<int64_t> LastSpeed{0};
};

std::shared_ptr<MonitorSpeedNTimeRec> NewMonitorSpeedNTimeRec();

// Counts events and their bytes.
class MonitorSpeedSizeRec : public IMonitorRec {
 public:
  // n bytes of one event.
  void Delta(int64_t n) {
    CurrSize.fetch_add(n, std::memory_order_relaxed);
    CurrN.fetch_add(1, std::memory_order_relaxed);
  }
  void DeltaBuf(std::string_view bytes) { Delta(static_cast<int64_t>(bytes.size())); }
  void Calcu(double seconds) override;
  // Every count and rate to 0; the calculation text stays.
  void Reset() override;
  // "%d(s) %d": LastSpeedN, CurrN.
  std::string SpeedIO() const;
  // "%s(s) %s": LastSpeedSize, CurrSize as size texts.
  std::string SpeedSize() const;
  // "size: %s(s) %s, io:%d(s) %d".
  std::string SpeedInfo() const;
  std::string Info() const { return SpeedInfo(); }
  // "%d(n) %s": CurrN, CurrSize as a size text.
  std::string SizeInfo() const;
  // "n %d, size:%d sec: %.2f" of the last calculation that saw events.
  std::string LastSpeedCalcuInfo() const;
  void GetInfo(const GetInfoCbFunc& cb) override;

  std::string Id;
  std::atomic<int64_t> CurrSize{0};
  std::atomic<int64_t> LastSize{0};
  std::atomic<int64_t> LastSpeedSize{0};
  std::atomic<int64_t> CurrN{0};
  std::atomic<int64_t> LastN{0};
  std::atomic<int64_t> LastSpeedN{0};

 private:
  mutable std::mutex infoMu_;
  std::string lastSpeedCalcuInfo_;
};

std::shared_ptr<MonitorSpeedSizeRec> NewMonitorSpeedSizeRec();

class MonitorCenter {
 public:
  // Adds a repeating task under id, first due after `after` (plus the
  // scheduler's tick) and then every interval; the task ends when run
  // returns false.
  using Scheduler = std::function<void(const Key& id, Duration after, Duration interval,
                                       std::function<bool()> run)>;

  // A scheduler and clock of the caller's (the clock must outlive the centre).
  MonitorCenter(Scheduler scheduler, Clock& clock);
  MonitorCenter(const MonitorCenter&) = delete;
  MonitorCenter& operator=(const MonitorCenter&) = delete;

  // Keeps rec under id, replacing an entry of that id.
  void AddMonitorRec(const Key& id, std::shared_ptr<IMonitorRec> rec);
  // Starts a 1 s recalculation task unless a recalculation has taken place.
  void CheckStartSpeedTask();
  // Starts a recalculation task of a new generation with this interval,
  // unless the interval is the one in use.
  void CheckStartSpeedTaskEx(Duration interval);
  // GetInfo of every monitor, in registration order.
  void GetInfo(const GetInfoCbFunc& cb);

  Duration CalcuInterval() const;
  Time LastCalcuTime() const;

 private:
  struct monitor_strorage_rec {
    uint32_t addsn = 0;
    Key id;
    int64_t sn = 0;
    std::shared_ptr<IMonitorRec> rec;
  };
  using Entry = std::shared_ptr<monitor_strorage_rec>;

  void StartTask(int64_t dna, Duration interval);
  // One recalculation; false once the generation dna is over.
  bool CalcuRun(int64_t dna);

  Scheduler scheduler_;
  Clock* clock_;
  mutable std::mutex mu_;  // lastCalcu_T, calcu_interval, sortedlst
  Time lastCalcu_T;
  std::atomic<int64_t> calc_task_dna{0};
  std::optional<std::vector<Entry>> sortedlst;
  GSyncMapGroup<Entry, Key> recMap;
  Duration calcu_interval;
};

}  // namespace utils
