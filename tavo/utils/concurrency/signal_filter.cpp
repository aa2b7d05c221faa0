/*
 * Batch means and sliding medians over plain sample lists. Mean work is done once, when a batch
 * fills, while the median is sorted out afresh from the window at each CurrentValue.
 */
#include "signal_filter.h"

#include "ordering.h"

namespace utils {

int ListAvg::Push(double v) {
  if (restflag_ == 1) {
    lst_.clear();
    if (MaxN > 0) lst_.reserve(static_cast<size_t>(MaxN));
    restflag_ = 0;
  }
  lst_.push_back(v);
  // With MaxN of 1 or less, each sample completes a batch and is its own mean.
  if (static_cast<int64_t>(lst_.size()) < MaxN) return 0;
  double sum = 0;
  for (double x : lst_) sum += x;
  currV_ = sum / static_cast<double>(lst_.size());
  if (OnValFunc) OnValFunc(currV_);
  restflag_ = 1;
  return 1;
}

std::unique_ptr<ListAvg> NewListAvg(int n) { return std::make_unique<ListAvg>(n); }

void FilterMiddle::Push(double x) {
  if (lst_.Count() >= max_n_) {
    if (auto* old = lst_.RemoveFirst()) old->release2Pool();
  }
  lst_.AppendPooled(x);
}

double FilterMiddle::CurrentValue() const {
  std::vector<double> sorted;
  sorted.reserve(static_cast<size_t>(lst_.Count()));
  lst_.Range([&](double v) {
    // Each sample goes after the samples it is not smaller than.
    sorted = AppendSliceSorted(std::move(sorted), v, [](double e, double x) { return e > x; });
    return true;
  });
  if (sorted.empty()) return 0;
  // Index (size - 1) / 2 is the lower middle: 1 for four samples, 2 for five.
  return sorted[(sorted.size() - 1) / 2];
}

void FilterMiddle::Cleanup() {
  while (auto* n = lst_.RemoveFirst()) n->release2Pool();
}

std::unique_ptr<FilterMiddle> NewFilterMiddle(int32_t n) { return std::make_unique<FilterMiddle>(n); }

}  // namespace utils
