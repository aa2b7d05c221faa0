// Filters for series of readings.
// ListAvg: collects samples in batches of MaxN and yields the mean of each
// full batch (batches do not overlap; the mean stays between batches).
// FilterMiddle: a sliding window of the newest max_n samples whose value is
// their median (the lower of the two middle samples for an even count).
// Neither has a lock: the owner keeps each to one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "dlinklist.h"

namespace utils {

class ListAvg {
 public:
  explicit ListAvg(int n) : MaxN(n) {}

  // Adds a sample; 1 when it completed a batch (the new mean is then in
  // CurrentVal and was handed to OnValFunc), else 0.
  int Push(double v);
  // The mean of the last full batch; 0 before the first.
  double CurrentVal() const { return currV_; }
  // Samples in the current batch (a full batch stays until the next Push).
  int Count() const { return static_cast<int>(lst_.size()); }
  ListAvg& ConfigAvgN(int n) {
    MaxN = n;
    return *this;
  }

  int MaxN;
  std::function<void(double)> OnValFunc;

 private:
  std::vector<double> lst_;
  double currV_ = 0;
  uint8_t restflag_ = 1;
};

std::unique_ptr<ListAvg> NewListAvg(int n);

class FilterMiddle {
 public:
  explicit FilterMiddle(int32_t n) : max_n_(n) {}
  ~FilterMiddle() { Cleanup(); }
  FilterMiddle(const FilterMiddle&) = delete;
  FilterMiddle& operator=(const FilterMiddle&) = delete;

  // Adds x as the newest sample, dropping the oldest when the window is full.
  void Push(double x);
  // The median of the window; 0 when it is empty.
  double CurrentValue() const;
  int32_t Count() const { return lst_.Count(); }
  // Empties the window.
  void Cleanup();

 private:
  int32_t max_n_;
  DLinklist<double> lst_;
};

std::unique_ptr<FilterMiddle> NewFilterMiddle(int32_t n);

}  // namespace utils
