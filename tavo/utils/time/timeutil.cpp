/*
 * Does the arithmetic behind durations, locations and instants. A Time holds Unix seconds,
 * nanoseconds from 0 to 999999999 and a location that matters only when civil fields are needed.
 * Civil adds the zone's offset and splits the result into date and time of day; Date goes the
 * other way, carrying fields and letting CivilToUnix take the offset off. Both rest on a day count
 * from 1970-01-01 that CivilFromDays and DaysFromCivil convert in opposite directions. Sums that
 * leave the int64 range mostly stop at its limits instead of wrapping.
 */
#include "timeutil.h"

#include <climits>
#include <cmath>
#include <algorithm>
#include <ctime>
#include <limits>

#include "numconv.h"

namespace utils {

namespace {

constexpr int64_t kNsPerSec = 1000000000;

// A sum can only overflow when both operands have the same sign, so the sign of b tells which
// limit was passed.
int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// Here the direction is reversed: taking away a negative b can only overflow upwards.
int64_t SatSub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
  return r;
}

int64_t Clamp128(__int128 v) {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(v);
}

// Rounds down where plain division rounds towards zero: -1 / 1000000000 gives -1, not 0. Together
// with FloorMod, which then gives 999999999, it keeps times before 1970 in the form of whole
// seconds plus a non-negative rest.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

int64_t FloorMod(int64_t a, int64_t b) {
  // Not a - FloorDiv(a, b) * b: the product overflows near the int64 limits.
  int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

struct Ymd {
  int64_t y;
  int m, d;
};

// Counts in years that start on March 1, which puts the leap day last, and in eras of 400 years
// with 146097 days. For day 0, z is 719468, era 4, yoe 369, doy 306 and mp 10, which gives day 1,
// month 1. January and February belong to the next calendar year, so 1969 becomes 1970.
Ymd CivilFromDays(int64_t z) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  auto doe = static_cast<uint64_t>(z - era * 146097);
  uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = static_cast<int64_t>(yoe) + era * 400;
  uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  uint64_t mp = (5 * doy + 2) / 153;
  int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {y + (m <= 2 ? 1 : 0), m, d};
}

Location::Zone LocalZoneAt(int64_t sec) {
  time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  // A second the C library cannot break down is treated as UTC rather than reported.
  if (localtime_r(&t, &tm) == nullptr) return {"UTC", 0};
  return {tm.tm_zone ? tm.tm_zone : "", static_cast<int>(tm.tm_gmtoff)};
}

// Unix second of civil seconds (counted as if UTC) in loc.
int64_t CivilToUnix(int64_t civil, const Location& loc) {
  switch (loc.kind()) {
    case Location::Kind::None:
    case Location::Kind::UTC:
      return civil;
    case Location::Kind::Fixed:
      return SatSub(civil, loc.Lookup(0).offset);
    case Location::Kind::Local:
      break;
  }
  // The offset at the civil time read as UTC is a first guess; around a
  // transition the offset at the resulting instant settles it.
  int off = LocalZoneAt(civil).offset;
  // Say the offset goes from 3600 to 7200 at instant T. For civil T + 1800 the first guess is 7200
  // and u is T - 5400, where 3600 applies; u2 is then T - 1800, which confirms 3600 and is taken.
  int64_t u = SatSub(civil, off);
  int off2 = LocalZoneAt(u).offset;
  if (off2 != off) {
    int64_t u2 = SatSub(civil, off2);
    // A civil time skipped by the clock change has no consistent offset. For civil T + 5400 in the
    // same example the check fails, and the first result, T - 1800, stays.
    if (LocalZoneAt(u2).offset == off2) u = u2;
  }
  return u;
}

}  // namespace

// ---- Duration ----

Duration Duration::FromSeconds(double s) {
  return Duration(SaturatingCast<int64_t>(s * 1e9));
}

double Duration::Seconds() const {
  // Whole seconds and the rest are converted separately, because a large nanosecond count does not
  // fit a double exactly. Minutes and Hours do the same with their units.
  int64_t sec = ns_ / kNsPerSec, rest = ns_ % kNsPerSec;
  return static_cast<double>(sec) + static_cast<double>(rest) / 1e9;
}

double Duration::Minutes() const {
  int64_t m = ns_ / Minute.ns_, rest = ns_ % Minute.ns_;
  return static_cast<double>(m) + static_cast<double>(rest) / (60 * 1e9);
}

double Duration::Hours() const {
  int64_t h = ns_ / Hour.ns_, rest = ns_ % Hour.ns_;
  return static_cast<double>(h) + static_cast<double>(rest) / (3600 * 1e9);
}

Duration Duration::Truncate(Duration m) const {
  if (m.ns_ <= 0) return *this;
  // Rounds towards zero, so -7 cut to multiples of 5 gives -5. A step of zero or less leaves the
  // value as it is.
  return Duration(ns_ - ns_ % m.ns_);
}

Duration Duration::Abs() const {
  if (ns_ >= 0) return *this;
  // The lowest int64 has no positive counterpart, so the result stops at the highest value.
  if (ns_ == INT64_MIN) return Duration(INT64_MAX);
  return Duration(-ns_);
}

Duration operator+(Duration a, Duration b) { return Duration(SatAdd(a.ns_, b.ns_)); }
Duration operator-(Duration a, Duration b) { return Duration(SatSub(a.ns_, b.ns_)); }
Duration operator-(Duration a) { return Duration(SatSub(0, a.ns_)); }

Duration operator*(Duration a, int64_t n) {
  int64_t r;
  // On overflow the signs of the factors tell which limit applies.
  if (__builtin_mul_overflow(a.ns_, n, &r)) return Duration(((a.ns_ < 0) != (n < 0)) ? INT64_MIN : INT64_MAX);
  return Duration(r);
}

Duration operator/(Duration a, int64_t n) {
  // Division by zero gives the limit on the side of a's sign, and 0 for 0, instead of trapping.
  if (n == 0) return Duration(a.ns_ > 0 ? INT64_MAX : a.ns_ < 0 ? INT64_MIN : 0);
  // The lowest int64 divided by -1 would overflow, while the unary minus stops at the limit.
  if (n == -1) return -a;
  return Duration(a.ns_ / n);
}

int64_t operator/(Duration a, Duration b) {
  if (b.ns_ == 0) return 0;
  if (b.ns_ == -1) return (-a).ns_;
  return a.ns_ / b.ns_;
}

namespace {

// Digits of v with `prec` places after a point, trailing zeros (and a bare
// point) left out.
std::string FracText(uint64_t v, int prec) {
  // v counts units of 10^-prec: 1500 with prec 3 gives "1.5", and 2000 gives "2".
  uint64_t scale = 1;
  for (int i = 0; i < prec; i++) scale *= 10;
  std::string s = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac != 0) {
    std::string f(static_cast<size_t>(prec), '0');
    for (int i = prec - 1; i >= 0; i--) {
      f[static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += '.';
    s += f;
  }
  return s;
}

}  // namespace

std::string Duration::String() const {
  bool neg = ns_ < 0;
  // Negating as unsigned also works for the lowest int64, whose size does not fit the signed type.
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(ns_) : static_cast<uint64_t>(ns_);
  std::string out = neg ? "-" : "";
  if (u < static_cast<uint64_t>(kNsPerSec)) {
    if (u == 0) return "0s";
    if (u < 1000) return out + std::to_string(u) + "ns";
    if (u < 1000000) return out + FracText(u, 3) + "\u00b5s";
    return out + FracText(u, 6) + "ms";
  }
  uint64_t secs = u / kNsPerSec;
  uint64_t h = secs / 3600, m = secs / 60 % 60;
  // The seconds within the minute and the nanoseconds are joined into one number with nine places.
  // 90.5 s gives "1m30.5s", and once there are hours the minutes are always shown, as in "1h0m0s".
  std::string s = FracText(secs % 60 * kNsPerSec + u % kNsPerSec, 9) + "s";
  if (h > 0) return out + std::to_string(h) + "h" + std::to_string(m) + "m" + s;
  if (m > 0) return out + std::to_string(m) + "m" + s;
  return out + s;
}

std::pair<Duration, Error> Duration::Parse(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return std::pair{Duration(), Errorf("time: invalid duration %s", Quote(orig))}; };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero, with or without a sign, is the only number accepted without a unit.
  if (s == "0") return {Duration(), Error()};
  if (s.empty()) return invalid();
  // 2^63 is one more than the largest positive count but is the size of the lowest negative one,
  // so it is allowed until the sign is applied at the end.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t total = 0;
  // Each round reads one number with its unit and adds it to total, so "2h45m" takes two rounds.
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      // Tested before multiplying, so that v * 10 stays within 64 bits.
      if (v > (kLimit - 1) / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond what fits in the scale are ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; j++) {
        // Once f is full, further digits are passed over without raising scale, so they cost
        // precision but cause no error.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        f = f * 10 + static_cast<uint64_t>(s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // "1." and ".5" both count as numbers, but a point alone does not.
    if (!pre && !post) return invalid();
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) k++;
    if (k == 0) return {Duration(), Errorf("time: missing unit in duration %s", Quote(orig))};
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit;
    if (u == "ns") unit = 1;
    else if (u == "us" || u == "\u00b5s" || u == "\u03bcs") unit = 1000;
    else if (u == "ms") unit = 1000000;
    else if (u == "s") unit = kNsPerSec;
    else if (u == "m") unit = 60 * kNsPerSec;
    else if (u == "h") unit = 3600 * kNsPerSec;
    else
      return {Duration(), Errorf("time: unknown unit %s in duration %s", Quote(u), Quote(orig))};
    // Compared by division, since the product itself could overflow.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, so half of the 3600000000000 ns in an hour is added to v.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  if (neg) return {Duration(static_cast<int64_t>(static_cast<uint64_t>(0) - total)), Error()};
  // Without a minus sign 2^63 does not fit an int64 and is refused.
  if (total > kLimit - 1) return invalid();
  return {Duration(static_cast<int64_t>(total)), Error()};
}

// ---- Location ----

std::string Location::Name() const {
  switch (kind_) {
    case Kind::None:
    case Kind::UTC:
      return "UTC";
    case Kind::Local:
      return "Local";
    case Kind::Fixed:
      break;
  }
  return std::string(name_);
}

Location::Zone Location::Lookup(int64_t unixSec) const {
  switch (kind_) {
    case Kind::None:
    case Kind::UTC:
      return {"UTC", 0};
    case Kind::Local:
      return LocalZoneAt(unixSec);
    case Kind::Fixed:
      break;
  }
  return {std::string(name_), offset_};
}

// ---- Time ----

int64_t DaysFromCivil(int64_t y, int m, int d) {
  // The inverse of CivilFromDays, again with years from March: for 1970-01-01 y becomes 1969, doy
  // 306 and doe 135080, and the result is 0. The month must be 1 to 12, while the day is simply
  // added on.
  y -= m <= 2 ? 1 : 0;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  auto yoe = static_cast<uint64_t>(y - era * 400);
  auto um = static_cast<uint64_t>(m);
  uint64_t doy = (153 * (um > 2 ? um - 3 : um + 9) + 2) / 5 + static_cast<uint64_t>(d) - 1;
  uint64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A month outside 1 to 12 has no days, so no day number passes a check against the result.
  if (m < 1 || m > 12) return 0;
  if (m == 2 && (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0))) return 29;
  return kDays[m - 1];
}

Time Time::FromUnix(int64_t sec, int64_t nsec, Location loc) {
  // Brings the nanoseconds into 0 to 999999999 and moves the excess into the seconds: sec 5 with
  // nsec -1 becomes 4 and 999999999.
  if (nsec < 0 || nsec >= kNsPerSec) {
    sec = SatAdd(sec, FloorDiv(nsec, kNsPerSec));
    nsec = FloorMod(nsec, kNsPerSec);
  }
  return Time(sec, static_cast<int32_t>(nsec), loc);
}

Time Time::FromTimePoint(std::chrono::system_clock::time_point tp, Location loc) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(FloorDiv(ns, kNsPerSec), FloorMod(ns, kNsPerSec), loc);
}

// Worked out in 128 bits and clamped, because scaling the seconds can leave the int64 range.
int64_t Time::UnixMilli() const { return Clamp128(static_cast<__int128>(sec_) * 1000 + nsec_ / 1000000); }
int64_t Time::UnixMicro() const { return Clamp128(static_cast<__int128>(sec_) * 1000000 + nsec_ / 1000); }
int64_t Time::UnixNano() const { return Clamp128(static_cast<__int128>(sec_) * kNsPerSec + nsec_); }

std::chrono::system_clock::time_point Time::ToTimePoint() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(UnixNano())));
}

CivilTime Time::Civil() const {
  CivilTime c;
  c.zone = loc_.Lookup(sec_);
  // The zone's offset is added first, so the division into days and seconds below yields local
  // civil fields. Flooring keeps rem between 0 and 86399 before 1970 too.
  int64_t s = SatAdd(sec_, c.zone.offset);
  int64_t days = FloorDiv(s, 86400);
  int64_t rem = FloorMod(s, 86400);
  Ymd ymd = CivilFromDays(days);
  c.year = static_cast<int>(std::clamp<int64_t>(ymd.y, INT_MIN, INT_MAX));
  c.month = ymd.m;
  c.day = ymd.d;
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nsec_;
  c.weekday = static_cast<int>(FloorMod(days + 4, 7));  // 1970-01-01 was a Thursday
  c.yearday = static_cast<int>(days - DaysFromCivil(ymd.y, 1, 1) + 1);
  return c;
}

Time Time::Add(Duration d) const {
  int64_t ns = d.Nanoseconds();
  int64_t sec = SatAdd(sec_, ns / kNsPerSec);
  // The remainder is smaller than a second in size and has the sign of d, so a single carry or
  // borrow restores the range. Adding -1.5 s to a whole second gives -500000000, which borrows one
  // second and becomes 500000000.
  int64_t nsec = nsec_ + ns % kNsPerSec;
  if (nsec >= kNsPerSec) {
    sec = SatAdd(sec, 1);
    nsec -= kNsPerSec;
  } else if (nsec < 0) {
    sec = SatSub(sec, 1);
    nsec += kNsPerSec;
  }
  return Time(sec, static_cast<int32_t>(nsec), loc_);
}

Time Time::AddDate(int years, int months, int days) const {
  CivilTime c = Civil();
  // The sums go to Date unchecked against the calendar, and it carries them: January 31 plus one
  // month is February 31, which becomes March 3 in a common year.
  return Date(c.year + years, c.month + months, c.day + days, c.hour, c.minute, c.second, c.nanosecond,
              loc_);
}

Duration Time::Sub(const Time& u) const {
  // The difference is taken in 128 bits and clamped, as a Duration spans only about 292 years
  // either way.
  __int128 d = (static_cast<__int128>(sec_) - u.sec_) * kNsPerSec + (nsec_ - u.nsec_);
  return Duration(Clamp128(d));
}

Time Time::Truncate(Duration d) const {
  if (d.Nanoseconds() <= 0) return *this;
  // Multiples of d are counted from kZeroUnix, not from 1970, and without regard to the location.
  __int128 abs = (static_cast<__int128>(sec_) - kZeroUnix) * kNsPerSec + nsec_;
  __int128 r = abs % d.Nanoseconds();
  // Before kZeroUnix the remainder is negative. Raising it by d makes the result round down to the
  // earlier multiple there as well.
  if (r < 0) r += d.Nanoseconds();
  return Add(Duration(-static_cast<int64_t>(r)));
}

Time Unix(int64_t sec, int64_t nsec) { return Time::FromUnix(sec, nsec, Location::Local()); }

Time UnixMilli(int64_t ms) {
  return Time::FromUnix(FloorDiv(ms, 1000), FloorMod(ms, 1000) * 1000000, Location::Local());
}

Time Date(int year, int month, int day, int hour, int min, int sec, int nsec, Location loc) {
  // Carry each field into the next larger one.
  int64_t y = year;
  int64_t m = static_cast<int64_t>(month) - 1;
  // Month 13 becomes January of the next year and month 0 December of the year before.
  y += FloorDiv(m, 12);
  m = FloorMod(m, 12);
  int64_t ns = nsec;
  int64_t s = static_cast<int64_t>(sec) + FloorDiv(ns, kNsPerSec);
  ns = FloorMod(ns, kNsPerSec);
  // The day is added to the first of the month, so day 0 is the last day of the month before and
  // April 31 is May 1. Hours, minutes and seconds beyond their range carry in the same way.
  int64_t civil = (DaysFromCivil(y, static_cast<int>(m) + 1, 1) + day - 1) * 86400 +
                  static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(min) * 60 + s;
  return Time(CivilToUnix(civil, loc), static_cast<int32_t>(ns), loc);
}

Time Now() { return Now(SystemClock::Instance()); }

// Taking the clock as an argument lets a caller supply the time. The form without one uses the
// system clock.
Time Now(const Clock& clock) { return Time::FromTimePoint(clock.Now(), Location::Local()); }

}  // namespace utils
