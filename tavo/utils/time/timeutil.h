// The time unit (utils_time): clocks (a manual one for tests), instants,
// durations and locations, their layouts and the system's time texts
// (time_routines.h). Uses text and errors.
//
// Time and Duration: an instant (whole seconds since 1970-01-01 UTC plus
// nanoseconds) with the location in which it is shown.
//
// - Duration: signed nanoseconds; String() prints "1m0s", "100ms", "1.5s";
//   Duration::Parse reads "300ms", "-1.5h", "2h45m". Arithmetic saturates.
// - Location: none (the zero value, shown as UTC), UTC, Local (the host zone
//   through localtime_r under TZ) or Fixed(name, seconds east of UTC).
// - Time: the zero value is 0001-01-01 00:00:00 UTC without a location.
//   Civil fields (Year() ... Second(), Weekday(), YearDay()) are those of its
//   location. == compares instant and location; Equal compares instants only.
// - Format/Parse use the reference-time layouts: "2006-01-02 15:04:05",
//   ".000" / ".999" fractions, "-0700", "Z07:00", "MST", "Jan", "Mon", "PM".
//   Parse reads hours ("15", "3"), months ("1"), days ("2") and minutes or
//   seconds without zero ("4", "5") from one or two digits, the zero-padded
//   fields from exactly two, years ("2006") from four; seconds may be followed
//   by a fraction ("." or "," and digits) that the layout does not name.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "clock.h"
#include "error.h"

namespace utils {

class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t ns) : ns_(ns) {}
  template <class Rep, class Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT: implicit on purpose
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  // Float seconds, saturating at the int64 range (NaN gives 0).
  static Duration FromSeconds(double s);
  // The common duration notation: optional sign, then numbers with optional
  // fractions and units "ns", "us" ("µs"), "ms", "s", "m", "h"; "0" alone.
  static std::pair<Duration, Error> Parse(std::string_view text);

  constexpr int64_t Nanoseconds() const { return ns_; }
  constexpr int64_t Microseconds() const { return ns_ / 1000; }
  constexpr int64_t Milliseconds() const { return ns_ / 1000000; }
  double Seconds() const;
  double Minutes() const;
  double Hours() const;
  constexpr std::chrono::nanoseconds ToChrono() const { return std::chrono::nanoseconds(ns_); }

  // Rounds toward zero to a multiple of m (unchanged for m <= 0).
  Duration Truncate(Duration m) const;
  Duration Abs() const;
  std::string String() const;

  friend constexpr auto operator<=>(Duration a, Duration b) = default;
  friend Duration operator+(Duration a, Duration b);
  friend Duration operator-(Duration a, Duration b);
  friend Duration operator-(Duration a);
  friend Duration operator*(Duration a, int64_t n);
  friend Duration operator*(int64_t n, Duration a) { return a * n; }
  // Duration / n; n == 0 gives the saturated value of a's sign (0 for 0).
  friend Duration operator/(Duration a, int64_t n);
  // How many times b fits into a (0 for b == 0).
  friend int64_t operator/(Duration a, Duration b);
  Duration& operator+=(Duration b) { return *this = *this + b; }
  Duration& operator-=(Duration b) { return *this = *this - b; }

 private:
  int64_t ns_ = 0;
};

inline constexpr Duration Nanosecond{int64_t{1}};
inline constexpr Duration Microsecond{int64_t{1000}};
inline constexpr Duration Millisecond{int64_t{1000000}};
inline constexpr Duration Second{int64_t{1000000000}};
inline constexpr Duration Minute{int64_t{60} * 1000000000};
inline constexpr Duration Hour{int64_t{3600} * 1000000000};

class Location {
 public:
  enum class Kind : uint8_t { None, UTC, Local, Fixed };

  // No location: shown as UTC.
  constexpr Location() = default;
  static constexpr Location UTC() { return Location(Kind::UTC, 0, "UTC"); }
  static constexpr Location Local() { return Location(Kind::Local, 0, "Local"); }
  // A zone of a constant offset (seconds east of UTC); names are kept up to
  // 15 bytes.
  static constexpr Location Fixed(std::string_view name, int offsetSeconds) {
    return Location(Kind::Fixed, offsetSeconds, name);
  }

  constexpr Kind kind() const { return kind_; }
  constexpr bool IsNone() const { return kind_ == Kind::None; }
  // "UTC" for none and UTC, "Local", or the fixed zone's name.
  std::string Name() const;
  std::string String() const { return Name(); }

  struct Zone {
    std::string abbr;  // "UTC", "CST", a fixed zone's name (may be empty)
    int offset = 0;    // seconds east of UTC
  };
  // The zone in effect at the Unix second sec.
  Zone Lookup(int64_t unixSec) const;

  friend constexpr bool operator==(const Location& a, const Location& b) {
    if (a.kind_ != b.kind_ || a.offset_ != b.offset_) return false;
    for (int i = 0; i < kNameCap; i++)
      if (a.name_[i] != b.name_[i]) return false;
    return true;
  }

 private:
  static constexpr int kNameCap = 16;
  constexpr Location(Kind k, int offset, std::string_view name) : kind_(k), offset_(offset) {
    for (size_t i = 0; i < name.size() && i + 1 < kNameCap; i++) name_[i] = name[i];
  }

  Kind kind_ = Kind::None;
  int32_t offset_ = 0;
  char name_[kNameCap] = {};
};

// Broken-down civil time of an instant in a location.
struct CivilTime {
  int year = 1, month = 1, day = 1;  // month 1..12
  int hour = 0, minute = 0, second = 0;
  int nanosecond = 0;
  int weekday = 1;  // 0 = Sunday
  int yearday = 1;  // 1..366
  Location::Zone zone;
};

class Time {
 public:
  // The zero time: 0001-01-01 00:00:00 UTC, no location.
  constexpr Time() = default;
  // Unix seconds, nanoseconds (normalised) and location.
  static Time FromUnix(int64_t sec, int64_t nsec, Location loc);
  static Time FromTimePoint(std::chrono::system_clock::time_point tp, Location loc);

  constexpr int64_t Unix() const { return sec_; }
  int64_t UnixMilli() const;
  int64_t UnixMicro() const;
  // Saturates outside the years 1678..2262.
  int64_t UnixNano() const;
  constexpr int Nanosecond() const { return nsec_; }
  std::chrono::system_clock::time_point ToTimePoint() const;

  CivilTime Civil() const;
  int Year() const { return Civil().year; }
  int Month() const { return Civil().month; }
  int Day() const { return Civil().day; }
  int Hour() const { return Civil().hour; }
  int Minute() const { return Civil().minute; }
  int Second() const { return Civil().second; }
  int Weekday() const { return Civil().weekday; }
  int YearDay() const { return Civil().yearday; }
  Location::Zone Zone() const { return loc_.Lookup(sec_); }

  constexpr const Location& Loc() const { return loc_; }
  Time In(Location loc) const { return Time(sec_, nsec_, loc); }
  Time UTC() const { return In(Location::UTC()); }
  Time Local() const { return In(Location::Local()); }

  Time Add(Duration d) const;
  // Civil-calendar addition in the time's location (normalised like Date).
  Time AddDate(int years, int months, int days) const;
  // Saturates at the Duration range.
  Duration Sub(const Time& u) const;
  bool Before(const Time& u) const { return sec_ < u.sec_ || (sec_ == u.sec_ && nsec_ < u.nsec_); }
  bool After(const Time& u) const { return u.Before(*this); }
  bool Equal(const Time& u) const { return sec_ == u.sec_ && nsec_ == u.nsec_; }
  int Compare(const Time& u) const { return Before(u) ? -1 : After(u) ? 1 : 0; }
  // True for the instant 0001-01-01 00:00:00 UTC in any location.
  constexpr bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  // Rounds down to a multiple of d counted from the zero time (d <= 0: unchanged).
  Time Truncate(Duration d) const;

  std::string Format(std::string_view layout) const;
  // "2006-01-02 15:04:05.999999999 -0700 MST"
  std::string String() const;

  // Same instant and same location.
  friend constexpr bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_ && a.loc_ == b.loc_;
  }

  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01 00:00:00 UTC

  // Unix seconds and nanoseconds already in [0, 1e9); for constants.
  constexpr Time(int64_t sec, int32_t nsec, Location loc) : sec_(sec), nsec_(nsec), loc_(loc) {}

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  Location loc_;
};

// The instant sec seconds and nsec nanoseconds after 1970-01-01 UTC, local.
Time Unix(int64_t sec, int64_t nsec);
Time UnixMilli(int64_t ms);
// The time of the given civil fields in loc; fields out of range are carried
// over (month 13 is January of the next year, day 0 the last of the month before).
Time Date(int year, int month, int day, int hour, int min, int sec, int nsec, Location loc);
// Wall-clock time now, local.
Time Now();
Time Now(const Clock& clock);

// Reads text with a layout; fields without a zone are taken in UTC, a zone
// abbreviation of the local zone gives local time.
std::pair<Time, Error> Parse(std::string_view layout, std::string_view text);
// The same with fields without a zone (or with loc's abbreviation or
// offset) taken in loc.
std::pair<Time, Error> ParseInLocation(std::string_view layout, std::string_view text,
                                       Location loc);

// Civil calendar helpers (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d);
int DaysInMonth(int64_t y, int m);

}  // namespace utils
