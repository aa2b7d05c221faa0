/*
 * Parses a cron text of blank-separated fields and computes the next moment it allows.
 * ParseExpItem picks, for each of seconds, minutes and hours, the getNextVal_ function that suits
 * the form of the field. GetNextTime then lets each field in turn move the time forward, smallest
 * unit first, reading its current value in local time. NextDayOfMonth settles the day last, and
 * only when the text names one.
 */
#include "cronexp.h"

#include <algorithm>
#include <climits>
#include <optional>

namespace utils {

namespace {

std::string_view TrimNumber(std::string_view s) {
  constexpr std::string_view kBlanks = " \r\n\t";
  size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

bool Number(std::string_view s, int64_t& out) { return CronExpGetIntVal(TrimNumber(s), out); }

std::vector<std::string_view> SplitOn(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t from = 0;
  for (;;) {
    size_t at = s.find(sep, from);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(from));
      return parts;
    }
    parts.push_back(s.substr(from, at - from));
    from = at + 1;
  }
}

}  // namespace

bool CronExpGetIntVal(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  int64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
    // Tested after each digit, so v cannot overflow however long the text is. On failure out keeps
    // its old value.
    if (v > INT32_MAX) return false;
  }
  out = v;
  return true;
}

void CronExpItem::Reset() { *this = CronExpItem(); }

Time CronExpItem::Move(const Time& t, int64_t units) const { return t.Add(UnitDuration * units); }

Time CronExpItem::WrapTo(const Time& t, int64_t v, int64_t c) const {
  // Counts the units left in this cycle plus those into the next. For seconds 0..59 with c = 50
  // and v = 10 this is 10 + 59 - 0 - 50 + 1 = 20, which lands on second 10 of the next minute.
  return Move(t, v + CycleMax - CycleMin - c + 1);
}

Time CronExpItem::getNextVal_T0(const Time& t, int64_t) const { return t; }

Time CronExpItem::getNextVal_Val(const Time& t, int64_t c) const {
  if (c == Val) return t;
  if (c < Val) return Move(t, Val - c);
  return WrapTo(t, Val, c);
}

Time CronExpItem::getNextVal_Boundary(const Time& t, int64_t c) const {
  if (c < Min) return Move(t, Min - c);
  if (c > Max) return WrapTo(t, Min, c);
  return t;
}

Time CronExpItem::getNextVal_Vals(const Time& t, int64_t c) const {
  if (Vals.empty()) return t;
  if (c == Vals.front()) return t;
  if (c < Vals.front()) return Move(t, Vals.front() - c);
  // The search needs Vals in ascending order, which ParseExpItem provides; duplicates do no harm.
  // With 10,30,50 a value of 35 moves 15 units to 50, and 55 finds nothing and wraps 15 units to
  // 10.
  auto it = std::lower_bound(Vals.begin(), Vals.end(), c);
  if (it == Vals.end()) return WrapTo(t, Vals.front(), c);
  return Move(t, *it - c);
}

Time CronExpItem::getNextVal_Interval(const Time& t, int64_t c) const {
  if (c == Start) return t;
  if (c < Start) return Move(t, Start - c);
  // The parser refuses an interval of 0.
  int64_t k = (c - Start + Interval - 1) / Interval;
  // k is the number of steps rounded up. For "5/20" in seconds, c = 30 gives k = 2 and candidate
  // 45; c = 50 gives k = 3 and candidate 65, past 59, so the time wraps to second 5 of the next
  // minute.
  int64_t candidate = Start + k * Interval;
  if (candidate > CycleMax) return WrapTo(t, Start, c);
  return Move(t, candidate - c);
}

Error ParseExpItem(CronExpItem& item, std::string_view text, int64_t min, int64_t max,
                   Duration unit) {
  if (text == "*" || text.empty()) {
    item.NextValFunc = &CronExpItem::getNextVal_T0;
    return Error();
  }
  item.CycleMin = min;
  item.CycleMax = max;
  item.UnitDuration = unit;

  // The forms are tried in a fixed order: range, list, interval, single value. A field holds just
  // one of them: "1-5,10" is taken as a range and refused, because "5,10" is not a number.
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    if (!Number(text.substr(0, dash), item.Min) || !Number(text.substr(dash + 1), item.Max)) {
      return Errorf("exp parse boundary err[%s]", text);
    }
    if (item.Min < item.CycleMin || item.Max > item.CycleMax) {
      return Errorf("exp parse boundary(%d..%d) err[%s]", item.CycleMin, item.CycleMax, text);
    }
    item.NextValFunc = &CronExpItem::getNextVal_Boundary;
    return Error();
  }

  if (auto pieces = SplitOn(text, ','); pieces.size() >= 2) {
    std::vector<int64_t> vals;
    for (std::string_view p : pieces) {
      int64_t v = 0;
      if (!Number(p, v)) return Errorf("exp parse elem err[%s]", text);
      vals.push_back(v);
    }
    // getNextVal_Vals relies on this order for its search and for taking the front as the smallest
    // value.
    std::sort(vals.begin(), vals.end());
    item.Vals = std::move(vals);
    item.NextValFunc = &CronExpItem::getNextVal_Vals;
    return Error();
  }

  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    if (!Number(text.substr(0, slash), item.Start) ||
        !Number(text.substr(slash + 1), item.Interval)) {
      return Errorf("exp parse start/interval err[%s]", text);
    }
    // A step of 0 would never advance; it is refused like one out of range.
    if (item.Start < item.CycleMin || item.Interval > item.CycleMax || item.Interval == 0) {
      return Errorf("exp parse boundary(%d..%d) err[%s]", item.CycleMin, item.CycleMax, text);
    }
    item.NextValFunc = &CronExpItem::getNextVal_Interval;
    return Error();
  }

  if (!Number(text, item.Val)) return Errorf("exp parse val err[%s]", text);
  item.NextValFunc = &CronExpItem::getNextVal_Val;
  return Error();
}

Error CronExp::ParseText(std::string_view t) {
  text = std::string(t);
  // Everything is reset first, so parsing again keeps nothing of the earlier text, even when it
  // stops early at an error.
  seconds.Reset();
  minutes.Reset();
  hours.Reset();
  dayofmonth.clear();
  month.clear();
  dayofweek.clear();
  year.clear();

  std::vector<std::string_view> fields;
  for (std::string_view p : SplitOn(t, ' ')) {
    // Runs of spaces give empty pieces; dropping them keeps the later fields in their places.
    if (!p.empty()) fields.push_back(p);
  }
  struct Numeric {
    CronExpItem* item;
    int64_t max;
    Duration unit;
  } numeric[] = {{&seconds, 59, Second}, {&minutes, 59, Minute}, {&hours, 23, Hour}};
  std::string* texts[] = {&dayofmonth, &month, &dayofweek, &year};
  // Missing fields keep their reset state, and fields after the seventh are ignored. A "*" in the
  // later fields leaves the string empty, which is how GetNextTime knows to skip the day step.
  for (size_t i = 0; i < fields.size() && i < 7; i++) {
    if (i < 3) {
      if (Error err = ParseExpItem(*numeric[i].item, fields[i], 0, numeric[i].max, numeric[i].unit))
        return err;
    } else if (fields[i] != "*") {
      *texts[i - 3] = std::string(fields[i]);
    }
  }
  return Error();
}

Time CronExp::GetNextTime(const Time& from) const {
  Time t = from.IsZero() ? Now().Add(Second) : from;
  // Seconds go first so that a wrap carries into the minute before that is checked, and likewise
  // for hours. For "10 30 *" from 08:45:50, seconds give 08:46:10 and minutes then 09:30:10. A
  // time that already fits passes these steps unchanged, so a caller wanting a later run must pass
  // a later time, as CronSchedule::Arm does.
  t = seconds.Next(t, t.Local().Second());
  t = minutes.Next(t, t.Local().Minute());
  t = hours.Next(t, t.Local().Hour());
  if (dayofmonth.empty()) return t;
  return NextDayOfMonth(t);
}

Time CronExp::NextDayOfMonth(const Time& r) const {
  const CivilTime now = r.Civil();
  auto fits = [](int64_t y, int m, int64_t day) { return day <= DaysInMonth(y, m); };
  auto at = [&](int64_t y, int m, int64_t day) {
    return Date(static_cast<int>(y), m, static_cast<int>(day), now.hour, now.minute, now.second,
                0, r.Loc());
  };
  auto dayNumber = [this](std::string_view s) {
    int64_t d = 1;
    getIntVal(s, d);
    return d;
  };
  // This month when the day is still ahead and fits, else the first of the
  // next four months in which it fits.
  auto thisOrFollowing = [&](int64_t day, bool tryThisMonth) -> std::optional<Time> {
    if (tryThisMonth && day >= now.day && fits(now.year, now.month, day))
      return at(now.year, now.month, day);
    int64_t y = now.year;
    int m = now.month;
    // No two neighbouring months both lack a 31st, so days 1 to 31 are found by the second step.
    // Day 32 fits nowhere and gives nullopt, on which r is returned as it came.
    for (int k = 0; k < 4; k++) {
      if (++m > 12) {
        m = 1;
        y++;
      }
      if (fits(y, m, day)) return at(y, m, day);
    }
    return std::nullopt;
  };

  if (dayofmonth.find(',') == std::string::npos) {
    return thisOrFollowing(dayNumber(dayofmonth), true).value_or(r);
  }
  auto items = SplitOn(dayofmonth, ',');
  int64_t first = dayNumber(items[0]);
  if (first >= now.day) return thisOrFollowing(first, true).value_or(r);
  // Items are tried in written order, so an ascending list gives the nearest day. With "5,15,25"
  // on the 16th, the 25th of this month is returned; on the 26th none is left, and the 5th of next
  // month is taken.
  for (size_t i = 1; i < items.size(); i++) {
    int64_t d = dayNumber(items[i]);
    if (d >= now.day && fits(now.year, now.month, d)) return at(now.year, now.month, d);
  }
  return thisOrFollowing(first, false).value_or(r);
}

}  // namespace utils
