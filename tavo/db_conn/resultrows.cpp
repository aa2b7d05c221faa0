/*
 * Walks a fetched result with a cursor that starts before the first row, and converts fields of an
 * in-place row.
 */
#include "resultrows.h"

#include "dbtime.h"

namespace dbutils {
namespace {

// Value returns a reference, so its NULL must outlive the call.
const DbValue kNull{};

}  // namespace

bool Rows::Next() {
  if (!started_) {
    started_ = true;
    cur_ = 0;
  } else if (cur_ < rows_.size()) {
    // Stops at rows_.size(), so further calls keep returning false.
    ++cur_;
  }
  return cur_ < rows_.size();
}

const std::vector<DbValue>& Rows::Row() const {
  static const std::vector<DbValue> kEmpty;
  return started_ && cur_ < rows_.size() ? rows_[cur_] : kEmpty;
}

const DbValue& Rows::Value(size_t i) const {
  const auto& r = Row();
  return i < r.size() ? r[i] : kNull;
}

void Rows::Close() {
  rows_.clear();
  cur_ = 0;
  started_ = true;
}

DbValue RawRow::Value(size_t i) const {
  if (i >= n_ || vals_[i] == nullptr) return DbValue();
  if (IsTime(i)) return TextToTime(Text(i), *loc_);
  return std::string(Text(i));
}

}  // namespace dbutils
