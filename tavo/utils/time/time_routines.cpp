/*
 * Formats times, reads them from text with fallbacks, and aligns them to intervals. The parsers
 * swallow errors and return the given default or a default Duration, so callers cannot see that a
 * text failed. Aligned times are computed in UTC and then take their zone from the reference time.
 */
#include "time_routines.h"

#include "fmt.h"

namespace utils {

namespace {

constexpr std::string_view kTryLayouts[] = {
    "2006-01-02 15:04:05",  "2006-01-02 15:04:05.999999999", "2006/01/02 15:04:05", "2006-01-02/15:04:05",
    "2006-01-02T15:04:05Z", "20060102150405",                "2006/01/02",          "2006-01-02",
};

}  // namespace

std::string NowString() { return Now().Format(kDateTimeLayout); }

std::string NowString(const Clock& clock) { return Now(clock).Format(kDateTimeLayout); }

std::string DateTimeString(const Time& t) { return t.Format(kDateTimeLayout); }

std::string DateTimeString2(const Time& t) {
  if (t.IsZero()) return "";
  return t.Format(kDateTimeLayout);
}

std::string DateTimeString3(const Time& t) {
  if (t.IsZero()) return "";
  return t.Format("2006-01-02 15:04:05.999");
}

Time StrToTimeDef(std::string_view text, std::string_view layout, Location loc, const Time& def) {
  if (text.empty()) return def;
  auto [t, err] = ParseInLocation(layout, text, loc);
  return err ? def : t;
}

Time TryStrToTime(std::string_view text, Location loc, const Time& def) {
  if (text.empty()) return def;
  // The first layout that parses wins, so order matters wherever two layouts accept the same text.
  for (std::string_view layout : kTryLayouts) {
    auto [t, err] = ParseInLocation(layout, text, loc);
    if (!err) return t;
  }
  return def;
}

Duration ParseDuration(std::string_view text) {
  auto [d, err] = Duration::Parse(text);
  if (!err) return d;
  std::string_view layout;
  // The byte length alone picks the layout: "08:30" has 5 bytes and is read as 15:04.
  switch (text.size()) {
    case 5: layout = "15:04"; break;
    case 8: layout = "15:04:05"; break;
    case 4: layout = "1504"; break;
    case 2: layout = "15"; break;
    default: return Duration();
  }
  auto [t, perr] = ParseInLocation(layout, text, Location::UTC());
  if (perr) return Duration();
  return t.Sub(DayStartTime);
}

std::string HumanTimeStr(int64_t seconds) {
  if (seconds <= 0) return "";
  // 93784 seconds split into 1 day, 2 hours, 3 minutes and 4 seconds. Units that are zero are left
  // out below, so 3600 gives only the hour part.
  int64_t days = seconds / 86400, hours = seconds % 86400 / 3600, mins = seconds % 3600 / 60,
          rest = seconds % 60;
  std::string s;
  if (days > 0) s += Sprintf(" %d天", days);
  if (hours > 0) s += Sprintf(" %d小时", hours);
  if (mins > 0) s += Sprintf(" %d分钟", mins);
  if (rest > 0) s += Sprintf(" %d秒", rest);
  if (!s.empty() && s[0] == ' ') s.erase(0, 1);
  return s;
}

Time FixintervalOffsetTime(const Time& t, Duration interval, int64_t n) {
  int64_t s = interval.Nanoseconds() / 1000000000;
  if (s < 1) s = 1;
  int64_t u = t.Unix();
  // The steps are counted from the Unix epoch. With s = 300, second 1000 falls in step 3, and n =
  // 1 gives (3 + 1) * 300 = 1200. The product may pass 64 bits, so it is formed in 128 and then
  // clamped.
  __int128 r = (static_cast<__int128>(u / s) + n) * s;
  int64_t sec = r > INT64_MAX ? INT64_MAX : r < INT64_MIN ? INT64_MIN : static_cast<int64_t>(r);
  return LocationCopy(Time::FromUnix(sec, 0, Location::UTC()), t);
}

bool TimeIsUnixZero(const Time& t) { return t.Unix() <= 0; }

Time LocationCopy(const Time& t, const Time& reference) {
  if (reference == ZeroTime) return t.Local();
  if (reference.IsZero()) return t.UTC();
  // Only a reference after the epoch hands on its own zone; those left below get local time or
  // UTC.
  if (!TimeIsUnixZero(reference)) return t.In(reference.Loc());
  if (reference == UnixZeroTime) return t.Local();
  return t.UTC();
}

}  // namespace utils
