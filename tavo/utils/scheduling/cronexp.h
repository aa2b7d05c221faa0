// CronExp: the schedule expressions of the own cron scheduler, with the
// fields "seconds minutes hours [day-of-month [month [day-of-week [year]]]]"
// separated by blanks. Only seconds, minutes, hours and the day of the month
// are consulted; the month, day-of-week and year fields are kept as text.
//
// A numeric field is "*", a single value "8", a list "8,12,18", a range
// "5-10" or a step "start/interval" ("0/15"). GetNextTime moves a moment
// forward field by field (seconds, then minutes, then hours) on the local
// clock; a field that moves does not reset the finer ones, so "30 * 8" from
// 07:10:00 gives 08:10:30. Parse errors are returned as values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "timeutil.h"

namespace utils {

// One numeric field (seconds, minutes or hours).
class CronExpItem {
 public:
  // Moves t, whose value of this field is c, to the next allowed value.
  using NextFunc = Time (CronExpItem::*)(const Time& t, int64_t c) const;

  int64_t Min = 0;  // range low-high
  int64_t Max = 0;
  int64_t Start = 0;  // step start/interval
  int64_t Interval = 0;
  std::vector<int64_t> Vals;  // list, ascending
  int64_t Val = 0;            // single value
  int64_t CycleMin = 0;       // the field's cycle (0..59 or 0..23)
  int64_t CycleMax = 0;
  Duration UnitDuration;  // 1 s, 1 min or 1 h
  NextFunc NextValFunc = &CronExpItem::getNextVal_T0;

  // Matches any value again.
  void Reset();
  // t moved to the next moment whose field value is allowed (t itself when
  // c is allowed); only forward, by whole units of the field.
  Time Next(const Time& t, int64_t c) const { return (this->*NextValFunc)(t, c); }

  Time getNextVal_T0(const Time& t, int64_t c) const;
  Time getNextVal_Val(const Time& t, int64_t c) const;
  Time getNextVal_Boundary(const Time& t, int64_t c) const;
  Time getNextVal_Vals(const Time& t, int64_t c) const;
  Time getNextVal_Interval(const Time& t, int64_t c) const;

 private:
  Time Move(const Time& t, int64_t units) const;
  Time WrapTo(const Time& t, int64_t v, int64_t c) const;
};

// Parses one numeric field into item. Error texts: "exp parse boundary
// err[%s]", "exp parse boundary(%d..%d) err[%s]", "exp parse elem err[%s]",
// "exp parse start/interval err[%s]", "exp parse val err[%s]".
Error ParseExpItem(CronExpItem& item, std::string_view text, int64_t min, int64_t max,
                   Duration unit);

// A field number: digits only (the first a digit), within the int32 range.
// Leaves out unchanged and returns false otherwise.
bool CronExpGetIntVal(std::string_view text, int64_t& out);

class CronExp {
 public:
  // Parses text, replacing everything parsed before. The first field error
  // is returned; missing fields match any value.
  Error ParseText(std::string_view text);
  // The next moment at or after t that the expression allows; the zero
  // time stands for now plus one second.
  Time GetNextTime(const Time& t) const;
  // A day number of the day-of-month field (as CronExpGetIntVal).
  bool getIntVal(std::string_view text, int64_t& out) const { return CronExpGetIntVal(text, out); }

  CronExpItem seconds;
  CronExpItem minutes;
  CronExpItem hours;
  // Fields four to seven as written; empty when absent or "*".
  std::string dayofmonth;
  std::string month;
  std::string dayofweek;
  std::string year;
  std::string text;

 private:
  Time NextDayOfMonth(const Time& r) const;
};

}  // namespace utils
