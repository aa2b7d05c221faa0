#include "tdatetime.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "numconv.h"
#include "numparse.h"

namespace jexsvalue {

namespace {

constexpr int64_t kMsPerDay = 86400000;
constexpr int64_t kMaxDays = 1000000000;  // about 2.7 million years
constexpr int64_t kEpochDays = -25569;    // 1899-12-30 counted from 1970-01-01

// The civil date and time of day of x, as a UTC time whose calendar fields
// are x's.
utils::Time CivilOf(double x) {
  int64_t whole = utils::SaturatingCast<int64_t>(x);
  whole = std::clamp(whole, -kMaxDays, kMaxDays);
  const double ax = std::fabs(x);
  const bool inRange = ax < static_cast<double>(kMaxDays);  // false for NaN too
  const double frac = inRange ? x - std::trunc(x) : 0.0;
  // A day number holds a time of day only as far as its precision goes
  // (about a microsecond today, 40 us in the year 9999): round to that
  // precision, at least to the microsecond, then cut to the millisecond.
  // Where it is coarser than half a millisecond (some 70,000 years away)
  // that would move the time forward on every round trip through a time,
  // so there the nearest millisecond is taken, which reads back as the same
  // day number.
  const double ulpMs = inRange ? (std::nextafter(ax, INFINITY) - ax) * 86400e3 : 0.0;
  const double fracMs = std::fabs(frac) * 86400e3;
  int64_t ms = ulpMs < 0.5 ? static_cast<int64_t>(std::floor(fracMs + std::max(0.0005, ulpMs)))
                           : std::llround(fracMs);
  if (frac < 0) ms = -ms;
  const int64_t total = (whole + kEpochDays) * kMsPerDay + ms;
  return utils::Time::FromUnix(total / 1000, total % 1000 * 1000000, utils::Location::UTC());
}

inline char* Put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

}  // namespace

utils::Time TDateTime::ToTime() const {
  utils::CivilTime c = CivilOf(value).Civil();
  return utils::Date(c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanosecond,
                     utils::Location::Local());
}

double DelphiFromCivil(int64_t y, int mo, int d, int h, int mi, int s, int64_t nanos) {
  const double days = static_cast<double>(utils::DaysFromCivil(y, mo, d) - kEpochDays);
  const int64_t secOfDay = int64_t{h} * 3600 + mi * 60 + s;
  return days + (static_cast<double>(secOfDay) * 1e9 + static_cast<double>(nanos)) / 86400e9;
}

void TDateTime::WrapTime2Self(const utils::Time& t) {
  utils::CivilTime c = t.Civil();
  value = DelphiFromCivil(c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanosecond);
}

double Time2DelphiTime(const utils::Time& t) {
  if (t.IsZero()) return 0;
  TDateTime d;
  d.WrapTime2Self(t);
  return d;
}

char* PutDelphiText(char* p, double x) {
  utils::CivilTime c = CivilOf(x).Civil();
  if (c.year >= 0 && c.year <= 9999) {
    p = Put2(p, c.year / 100);
    p = Put2(p, c.year % 100);
  } else {
    p = std::to_chars(p, p + 12, c.year).ptr;
  }
  *p++ = '-';
  p = Put2(p, c.month);
  *p++ = '-';
  p = Put2(p, c.day);
  *p++ = ' ';
  p = Put2(p, c.hour);
  *p++ = ':';
  p = Put2(p, c.minute);
  *p++ = ':';
  return Put2(p, c.second);
}

void AppendDelphiText(std::string& out, double x) {
  char buf[32];
  char* e = PutDelphiText(buf, x);
  out.append(buf, static_cast<size_t>(e - buf));
}

int64_t DelphiToUnixMillis(double x) { return TDateTime(x).ToTime().Unix() * 1000; }

double ParserJsonTime(std::string_view s) {
  std::string_view count;
  if (s.size() >= 5 && s.substr(0, 5) == "Date(" && s.back() == ')') {
    count = s.substr(5, s.size() - 6);
  } else if (s.size() >= 6 && s.substr(0, 6) == "/Date(" && s.substr(s.size() - 2) == ")/") {
    count = s.substr(6, s.size() - 8);
  } else {
    return -1;
  }
  size_t sign = count.find('+');
  if (sign == std::string_view::npos) sign = count.find('-');
  std::string_view num = count.substr(0, sign);
  if (sign != std::string_view::npos) {
    // The count is from 1970-01-01 UTC whatever zone the suffix names.
    std::string_view zone = count.substr(sign + 1);
    if (zone.size() < 2 || JexCommonLib::StrictParseInt64(zone.substr(0, 2)).second) return -1;
  }
  auto [n, err] = JexCommonLib::StrictParseInt64(num);
  if (err) return -1;
  if (num.size() > 9) n /= 1000;
  return Time2DelphiTime(utils::Unix(n, 0));
}

bool ParseTextTime(std::string_view s, utils::Time& t) {
  auto digits = [&](size_t at, size_t n, int& v) {
    if (at + n > s.size()) return false;
    v = 0;
    for (size_t i = at; i < at + n; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  for (int form = 0; form < 3; form++) {
    const char dateSep = form == 2 ? '/' : '-';
    const char mid = form == 0 ? 'T' : ' ';
    int y, mo, d, h, mi, sec;
    if (!digits(0, 4, y) || s.size() < 11 || s[4] != dateSep || !digits(5, 2, mo) ||
        s[7] != dateSep || !digits(8, 2, d) || s[10] != mid)
      continue;
    size_t i = 11;
    const size_t hn = (i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') ? 2 : 1;
    if (!digits(i, hn, h)) continue;
    i += hn;
    if (i >= s.size() || s[i] != ':' || !digits(i + 1, 2, mi)) continue;
    i += 3;
    if (i >= s.size() || s[i] != ':' || !digits(i + 1, 2, sec)) continue;
    i += 3;
    int ns = 0;
    if (i < s.size() && s[i] == '.') {
      size_t j = i + 1;
      int scale = 100000000;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; j++) {
        ns += (s[j] - '0') * scale;
        scale /= 10;
      }
      if (j == i + 1) continue;
      i = j;
    }
    if (form == 0) {
      if (i >= s.size() || s[i] != 'Z') continue;
      i++;
    }
    if (i != s.size()) continue;
    if (mo < 1 || mo > 12 || d < 1 || d > utils::DaysInMonth(y, mo) || h > 23 || mi > 59 || sec > 59)
      continue;
    t = utils::Date(y, mo, d, h, mi, sec, ns, utils::Location::UTC());
    return true;
  }
  return false;
}

double TextToDelphi(std::string_view s) {
  utils::Time t;
  if (!ParseTextTime(s, t)) return -1;
  return Time2DelphiTime(t);
}

}  // namespace jexsvalue
