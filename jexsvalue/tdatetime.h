// TDateTime: a time as a 64-bit float count of days since 1899-12-30 00:00
// local time; the fraction is the elapsed part of the day (0.5 is noon).
// Conversions work on the civil (wall-clock) date and time of day, never on
// an instant at the epoch, so zone history of 1899 plays no part.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace jexsvalue {

struct TDateTime {
  double value = 0;

  constexpr TDateTime() = default;
  constexpr TDateTime(double d) : value(d) {}
  constexpr operator double() const { return value; }
};

// Civil fields of a day number, to the millisecond.
struct CivilTime {
  int64_t year = 1899;
  int month = 12, day = 30, hour = 0, minute = 0, second = 0, millis = 0;
};

// The civil time of x: the fraction is rounded to the precision the day
// number carries (at least to the microsecond) and then cut to the
// millisecond, so every whole second of a day comes back exactly.
// Day counts beyond about +-2.7 million years are clamped.
CivilTime CivilFromDelphi(double x);
// The day number of a civil date and time of day (nanos: fraction of the second).
double DelphiFromCivil(int64_t year, int month, int day, int hour, int minute, int second,
                       int64_t nanos = 0);
// Days from 1970-01-01 to a civil date (proleptic Gregorian).
constexpr int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * static_cast<unsigned>(m > 2 ? m - 3 : m + 9) + 2) / 5 +
                       static_cast<unsigned>(d) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
int DaysInMonth(int64_t year, int month);

// Unix seconds of a civil time read in the host's local zone.
int64_t LocalCivilToUnix(const CivilTime& c);
// Civil fields of a Unix second in the local zone; false when out of range.
bool UnixToLocalCivil(int64_t unixSec, CivilTime& c);

// "YYYY-MM-DD hh:mm:ss" of x; the fraction of a second is dropped.
void AppendDelphiText(std::string& out, double x);
// Writes the same 19 bytes (more for years beyond 9999) at p; returns the end.
char* PutDelphiText(char* p, double x);
// Whole Unix seconds of x read as local time, times 1000.
int64_t DelphiToUnixMillis(double x);

// The day number of a JSON date text Date(n) or /Date(n)/ (n in seconds up to
// nine characters, else in milliseconds), or -1 when the text is no such date.
double ParserJsonTime(std::string_view s);

// Date and time text in one of the forms YYYY-MM-DDThh:mm:ssZ,
// YYYY-MM-DD hh:mm:ss and YYYY/MM/DD hh:mm:ss (hours of one or two digits,
// an optional fraction of a second), read as civil fields. False when the
// text has none of these forms.
bool ParseTextCivil(std::string_view s, CivilTime& c, int64_t& nanos);
// The day number of such a text, or -1.
double TextToDelphi(std::string_view s);

}  // namespace jexsvalue
