// The system's time texts and time readers.
//
// Texts: YYYY-MM-DD hh:mm:ss (NowString, DateTimeString2), with up to three
// fraction digits (DateTimeString3); the zero time gives "". Readers never
// fail: TryStrToTime tries the eight accepted forms in order and falls back
// to the default; ParseDuration falls back to a time of day, then to 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "timeutil.h"

namespace utils {

// 0001-01-01 00:00:00 UTC without a location.
inline constexpr Time ZeroTime{};
// 1970-01-01 00:00:00 UTC shown in the local zone.
inline constexpr Time UnixZeroTime{0, 0, Location::Local()};
// 0000-01-01 00:00:00 UTC: the origin of times of day read by ParseDuration.
inline constexpr Time DayStartTime{-62167219200, 0, Location::UTC()};

// Layouts of the accepted time texts.
inline constexpr std::string_view kDateTimeLayout = "2006-01-02 15:04:05";
// Stored times read back as text: "YYYY-MM-DD hh:mm:ss +0800 CST".
inline constexpr std::string_view kStoredTimeLayout = "2006-01-02 15:04:05 -0700 MST";

// The local time now as YYYY-MM-DD hh:mm:ss.
std::string NowString();
std::string NowString(const Clock& clock);
// t in its own location as YYYY-MM-DD hh:mm:ss (the zero time included).
std::string DateTimeString(const Time& t);
// As DateTimeString; "" for the zero time.
std::string DateTimeString2(const Time& t);
// As DateTimeString2, then "." and up to three fraction digits without
// trailing zeros (nothing when those digits are all zero).
std::string DateTimeString3(const Time& t);

// text read with one layout in loc; def for an empty or unfitting text.
Time StrToTimeDef(std::string_view text, std::string_view layout, Location loc, const Time& def);
// text read in loc with the first fitting form of: YYYY-MM-DD hh:mm:ss (a
// fraction may follow the seconds in every form with seconds), the same with
// a fraction, YYYY/MM/DD hh:mm:ss, YYYY-MM-DD/hh:mm:ss, YYYY-MM-DDThh:mm:ssZ
// (the Z a plain letter), YYYYMMDDhhmmss, YYYY/MM/DD, YYYY-MM-DD; def when the
// text is empty or no form fits.
Time TryStrToTime(std::string_view text, Location loc, const Time& def);

// "300ms", "1.5h", "2h45m", "0"; else a time of day by length (hh:mm,
// hh:mm:ss, hhmm, hh) as the time since midnight; else 0.
Duration ParseDuration(std::string_view text);

// " %d天", " %d小时", " %d分钟", " %d秒" for each non-zero part, trimmed;
// "" for 0 and negative counts.
std::string HumanTimeStr(int64_t seconds);

// The start of the n-th interval after the one holding t, on a grid of the
// interval's whole seconds from 1970-01-01 UTC, in t's location (through
// LocationCopy). Intervals under one second count as one second.
Time FixintervalOffsetTime(const Time& t, Duration interval, int64_t n);

// True when t is at or before 1970-01-01 00:00:00 UTC (the zero time too).
bool TimeIsUnixZero(const Time& t);

// t's instant in a location chosen from reference: local for ZeroTime itself,
// UTC for another zero time, the reference's location after 1970, local for
// UnixZeroTime, UTC for any other time at or before 1970.
Time LocationCopy(const Time& t, const Time& reference);

}  // namespace utils
