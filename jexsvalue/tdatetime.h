// TDateTime: a time as a 64-bit float count of days since 1899-12-30 00:00
// local time; the fraction is the elapsed part of the day (0.5 is noon).
// Conversions work on the civil date and time of day (calendar arithmetic),
// never on an instant at the epoch, so the zone history of 1899 plays no part
// and a time given in any zone keeps its own date.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "timeutil.h"

namespace jexsvalue {

struct TDateTime {
  double value = 0;

  constexpr TDateTime() = default;
  constexpr TDateTime(double d) : value(d) {}
  constexpr operator double() const { return value; }

  // The local time of the day number, to the millisecond: the fraction is
  // rounded to the precision the day number carries (at least to the
  // microsecond) and then cut to the millisecond, so every whole second of a
  // day comes back exactly; where the day number is coarser than half a
  // millisecond, the nearest millisecond, so that a day number converted to
  // a time and back stays put. Day counts beyond about +-2.7 million years
  // are clamped.
  utils::Time ToTime() const;
  // Stores the day number of t (the zero time included) in this value.
  void WrapTime2Self(const utils::Time& t);
};

// The day number of t's civil date and time of day in t's own location; 0
// for the zero time.
double Time2DelphiTime(const utils::Time& t);
// The day number of a civil date and time (nanos: fraction of the second).
double DelphiFromCivil(int64_t year, int month, int day, int hour, int minute, int second,
                       int64_t nanos = 0);

// The day number of a JSON date text Date(n) or /Date(n)/ (n in seconds up
// to nine characters, else in milliseconds; a zone suffix of a sign and at
// least two digits is accepted and does not move the instant), or -1 when
// the text is no such date.
double ParserJsonTime(std::string_view s);

// Text in one of the forms YYYY-MM-DDThh:mm:ssZ, YYYY-MM-DD hh:mm:ss and
// YYYY/MM/DD hh:mm:ss (hours of one or two digits, an optional fraction of a
// second, fields in range), read as UTC. False when no form fits.
bool ParseTextTime(std::string_view s, utils::Time& t);
// The day number of such a text, or -1.
double TextToDelphi(std::string_view s);

// "YYYY-MM-DD hh:mm:ss" of x; the fraction of a second is dropped.
void AppendDelphiText(std::string& out, double x);
// Writes the same text at p (room for 32 bytes); returns its end.
char* PutDelphiText(char* p, double x);
// Whole Unix seconds of ToTime(x), times 1000.
int64_t DelphiToUnixMillis(double x);

}  // namespace jexsvalue
