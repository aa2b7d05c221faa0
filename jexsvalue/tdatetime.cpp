#include "tdatetime.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

#include "numconv.h"
#include "numparse.h"

namespace jexsvalue {

namespace {

constexpr int64_t kMsPerDay = 86400000;
constexpr int64_t kMaxDays = 1000000000;  // about 2.7 million years
constexpr int64_t kEpochDays = DaysFromCivil(1899, 12, 30);

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

inline int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

inline char* Put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

}  // namespace

int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2) {
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[m - 1];
}

CivilTime CivilFromDelphi(double x) {
  int64_t whole = utils::SaturatingCast<int64_t>(x);
  if (whole > kMaxDays) whole = kMaxDays;
  if (whole < -kMaxDays) whole = -kMaxDays;
  const double ax = std::fabs(x);
  const bool inRange = ax < static_cast<double>(kMaxDays);  // false for NaN too
  const double frac = inRange ? x - std::trunc(x) : 0.0;
  // A day number holds a time of day only as far as its precision goes
  // (about a microsecond today, 40 us in the year 9999): round to that
  // precision, at least to the microsecond, then cut to the millisecond, so
  // that whole seconds and whole milliseconds come back exactly.
  const double ulpMs = inRange ? (std::nextafter(ax, INFINITY) - ax) * 86400e3 : 0.0;
  double tol = std::max(0.0005, ulpMs);
  double msExact = std::fabs(frac) * 86400e3;
  int64_t ms = static_cast<int64_t>(std::floor(msExact + tol));
  if (frac < 0) ms = -ms;
  int64_t total = whole * kMsPerDay + ms;
  int64_t days = FloorDiv(total, kMsPerDay);
  int64_t msOfDay = total - days * kMsPerDay;
  CivilTime c;
  CivilFromDays(days + kEpochDays, c.year, c.month, c.day);
  c.hour = static_cast<int>(msOfDay / 3600000);
  c.minute = static_cast<int>(msOfDay / 60000 % 60);
  c.second = static_cast<int>(msOfDay / 1000 % 60);
  c.millis = static_cast<int>(msOfDay % 1000);
  return c;
}

double DelphiFromCivil(int64_t y, int mo, int d, int h, int mi, int s, int64_t nanos) {
  const double days = static_cast<double>(DaysFromCivil(y, mo, d) - kEpochDays);
  const int64_t secOfDay = h * 3600 + mi * 60 + s;
  const double frac = (static_cast<double>(secOfDay) * 1e9 + static_cast<double>(nanos)) / 86400e9;
  return days + frac;
}

int64_t LocalCivilToUnix(const CivilTime& c) {
  std::tm tm{};
  // Out-of-range years are clamped to what struct tm holds.
  int64_t y = c.year - 1900;
  if (y > 2000000000) y = 2000000000;
  if (y < -2000000000) y = -2000000000;
  tm.tm_year = static_cast<int>(y);
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

bool UnixToLocalCivil(int64_t unixSec, CivilTime& c) {
  std::time_t t = static_cast<std::time_t>(unixSec);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return false;
  c.year = static_cast<int64_t>(tm.tm_year) + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;
  c.millis = 0;
  return true;
}

char* PutDelphiText(char* p, double x) {
  CivilTime c = CivilFromDelphi(x);
  if (c.year >= 0 && c.year <= 9999) {
    int y = static_cast<int>(c.year);
    p = Put2(p, y / 100);
    p = Put2(p, y % 100);
  } else {
    p = std::to_chars(p, p + 24, c.year).ptr;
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
  char buf[48];
  char* e = PutDelphiText(buf, x);
  out.append(buf, static_cast<size_t>(e - buf));
}

int64_t DelphiToUnixMillis(double x) { return LocalCivilToUnix(CivilFromDelphi(x)) * 1000; }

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
    // A zone suffix of at least two digits: accepted, and the count is taken
    // as it stands (it counts from 1970-01-01 UTC whatever zone is named).
    std::string_view zone = count.substr(sign + 1);
    if (zone.size() < 2 || JexCommonLib::StrictParseInt64(zone.substr(0, 2)).second) return -1;
  }
  auto [n, err] = JexCommonLib::StrictParseInt64(num);
  if (err) return -1;
  if (num.size() > 9) n /= 1000;
  CivilTime c;
  if (!UnixToLocalCivil(n, c)) return -1;
  return DelphiFromCivil(c.year, c.month, c.day, c.hour, c.minute, c.second);
}

bool ParseTextCivil(std::string_view s, CivilTime& c, int64_t& nanos) {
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
    // Hours of one or two digits.
    size_t hn = (i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') ? 2 : 1;
    if (!digits(i, hn, h)) continue;
    i += hn;
    if (i >= s.size() || s[i] != ':' || !digits(i + 1, 2, mi)) continue;
    i += 3;
    if (i >= s.size() || s[i] != ':' || !digits(i + 1, 2, sec)) continue;
    i += 3;
    int64_t ns = 0;
    if (i < s.size() && s[i] == '.') {
      size_t j = i + 1;
      int64_t scale = 100000000;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
        ns += (s[j] - '0') * scale;
        scale /= 10;
        j++;
      }
      if (j == i + 1) continue;
      i = j;
    }
    if (form == 0) {
      if (i >= s.size() || s[i] != 'Z') continue;
      i++;
    }
    if (i != s.size()) continue;
    if (mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h > 23 || mi > 59 || sec > 59)
      continue;
    c.year = y;
    c.month = mo;
    c.day = d;
    c.hour = h;
    c.minute = mi;
    c.second = sec;
    c.millis = static_cast<int>(ns / 1000000);
    nanos = ns;
    return true;
  }
  return false;
}

double TextToDelphi(std::string_view s) {
  CivilTime c;
  int64_t ns = 0;
  if (!ParseTextCivil(s, c, ns)) return -1;
  return DelphiFromCivil(c.year, c.month, c.day, c.hour, c.minute, c.second, ns);
}

}  // namespace jexsvalue
