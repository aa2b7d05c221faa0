// Layout-driven formatting and reading of Time (declared in timeutil.h).
#include <cstdlib>

#include "timeutil.h"

namespace utils {

namespace {

// NextChunk turns layout text into these elements, and both Format and ParseWith switch over them.
// A new element therefore needs a match in NextChunk and a case in each of the two switches. None
// stands for the end of the layout.
enum class Std : uint8_t {
  None,
  LongMonth,      // January
  Month,          // Jan
  NumMonth,       // 1
  ZeroMonth,      // 01
  LongWeekDay,    // Monday
  WeekDay,        // Mon
  Day,            // 2
  UnderDay,       // _2
  ZeroDay,        // 02
  UnderYearDay,   // __2
  ZeroYearDay,    // 002
  Hour,           // 15
  Hour12,         // 3
  ZeroHour12,     // 03
  Minute,         // 4
  ZeroMinute,     // 04
  Second,         // 5
  ZeroSecond,     // 05
  LongYear,       // 2006
  Year,           // 06
  PM,             // PM
  pm,             // pm
  TZ,             // MST
  ISO8601TZ,      // Z0700
  ISO8601SecTZ,   // Z070000
  ISO8601ShortTZ, // Z07
  ISO8601ColonTZ, // Z07:00
  ISO8601ColonSecTZ,  // Z07:00:00
  NumTZ,          // -0700
  NumSecTZ,       // -070000
  NumShortTZ,     // -07
  NumColonTZ,     // -07:00
  NumColonSecTZ,  // -07:00:00
  Frac0,          // .000 (fixed digits)
  Frac9,          // .999 (trailing zeros dropped)
};

// One step through a layout: the literal text before an element, the element, and what is left
// after it. The views point into the caller's layout, which must outlive the chunk. The two frac
// fields carry meaning for Frac0 and Frac9 alone.
struct Chunk {
  std::string_view prefix;
  Std std = Std::None;
  int fracDigits = 0;
  char fracSep = '.';
  std::string_view rest;
};

// i must not be past the end of s, since substr throws there. A text shorter than p simply
// compares unequal.
bool StartsWith(std::string_view s, size_t i, std::string_view p) { return s.substr(i, p.size()) == p; }
// Answers false past the end, so the readers below can probe a position without checking the
// length first.
bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Splits the layout at its first element.
Chunk NextChunk(std::string_view layout) {
  // Format and ParseWith call this in a loop, passing the returned rest as the next layout.
  // Characters that begin no element are stepped over and end up in the prefix.
  Chunk c;
  for (size_t i = 0; i < layout.size(); i++) {
    // Cuts the layout around an element of len characters at i. In each case below a longer
    // spelling has to be tried before a shorter one that begins it.
    auto found = [&](Std std, size_t len) {
      c.prefix = layout.substr(0, i);
      c.std = std;
      c.rest = layout.substr(i + len);
      return c;
    };
    switch (layout[i]) {
      case 'J':
        // With "Jan" tried first, "January" would match as the short month and leave "uary" behind
        // as literal text.
        if (StartsWith(layout, i, "January")) return found(Std::LongMonth, 7);
        if (StartsWith(layout, i, "Jan")) return found(Std::Month, 3);
        break;
      case 'M':
        if (StartsWith(layout, i, "Monday")) return found(Std::LongWeekDay, 6);
        if (StartsWith(layout, i, "Mon")) return found(Std::WeekDay, 3);
        if (StartsWith(layout, i, "MST")) return found(Std::TZ, 3);
        break;
      case '0':
        // Without this test the first 0 would pass as literal text and the remaining "02" would
        // match as the day.
        if (StartsWith(layout, i, "002")) return found(Std::ZeroYearDay, 3);
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          static constexpr Std kStd[] = {Std::ZeroMonth,  Std::ZeroDay,    Std::ZeroHour12,
                                         Std::ZeroMinute, Std::ZeroSecond, Std::Year};
          // The second digit picks the element: "03" gives index 2, ZeroHour12.
          return found(kStd[layout[i + 1] - '1'], 2);
        }
        break;
      case '1':
        // "15" has to win over "1", or the hour would be taken as a month followed by a second.
        if (StartsWith(layout, i, "15")) return found(Std::Hour, 2);
        return found(Std::NumMonth, 1);
      case '2':
        if (StartsWith(layout, i, "2006")) return found(Std::LongYear, 4);
        return found(Std::Day, 1);
      case '_':
        if (StartsWith(layout, i, "_2")) {
          // "_2006" is a literal "_" and a year.
          if (StartsWith(layout, i + 1, "2006")) {
            c.prefix = layout.substr(0, i + 1);
            c.std = Std::LongYear;
            c.rest = layout.substr(i + 5);
            return c;
          }
          return found(Std::UnderDay, 2);
        }
        // At the first of two underscores the "_2" test above fails, because the next character is
        // another underscore, so this form is still reached.
        if (StartsWith(layout, i, "__2")) return found(Std::UnderYearDay, 3);
        break;
      case '3':
        return found(Std::Hour12, 1);
      case '4':
        return found(Std::Minute, 1);
      case '5':
        return found(Std::Second, 1);
      case 'P':
        if (StartsWith(layout, i, "PM")) return found(Std::PM, 2);
        break;
      case 'p':
        if (StartsWith(layout, i, "pm")) return found(Std::pm, 2);
        break;
      case '-':
        // "-07" begins every other form here and "-0700" begins "-070000", so the order runs from
        // the longer spelling to the shorter. The Z forms below follow the same order.
        if (StartsWith(layout, i, "-070000")) return found(Std::NumSecTZ, 7);
        if (StartsWith(layout, i, "-07:00:00")) return found(Std::NumColonSecTZ, 9);
        if (StartsWith(layout, i, "-0700")) return found(Std::NumTZ, 5);
        if (StartsWith(layout, i, "-07:00")) return found(Std::NumColonTZ, 6);
        if (StartsWith(layout, i, "-07")) return found(Std::NumShortTZ, 3);
        break;
      case 'Z':
        if (StartsWith(layout, i, "Z070000")) return found(Std::ISO8601SecTZ, 7);
        if (StartsWith(layout, i, "Z07:00:00")) return found(Std::ISO8601ColonSecTZ, 9);
        if (StartsWith(layout, i, "Z0700")) return found(Std::ISO8601TZ, 5);
        if (StartsWith(layout, i, "Z07:00")) return found(Std::ISO8601ColonTZ, 6);
        if (StartsWith(layout, i, "Z07")) return found(Std::ISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        // A separator counts as a fraction only when a run of one repeated digit, 0 or 9, follows
        // and no other digit comes right after. In ".05" the run ends at the 5, so the point stays
        // literal and "05" is then matched as the second.
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          char ch = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) j++;
          if (!IsDigitAt(layout, j)) {
            // The length covers the separator too: ".000" is cut as 4 characters and gives 3
            // fraction digits.
            Chunk r = found(ch == '0' ? Std::Frac0 : Std::Frac9, j - i);
            r.fracDigits = static_cast<int>(j - i - 1);
            r.fracSep = layout[i];
            return r;
          }
        }
        break;
      default:
        break;
    }
  }
  // No element is left: the whole layout is literal text, std stays None and rest stays empty,
  // which ends the callers' loops.
  c.prefix = layout;
  return c;
}

// How a numeric zone offset is spelled: with colons, with seconds, or with hours alone. With all
// three false it is a sign, two hour digits and two minute digits.
struct TzShape {
  bool colon, withSec, shortForm;
};

// Used for writing as well as reading, so that an offset written with an element can be read back
// with the same one.
TzShape ShapeOf(Std std) {
  return {std == Std::ISO8601ColonTZ || std == Std::ISO8601ColonSecTZ || std == Std::NumColonTZ ||
              std == Std::NumColonSecTZ,
          std == Std::ISO8601SecTZ || std == Std::ISO8601ColonSecTZ || std == Std::NumSecTZ ||
              std == Std::NumColonSecTZ,
          std == Std::ISO8601ShortTZ || std == Std::NumShortTZ};
}

// Indexed by month - 1. The short names are the first three letters of these, both in Format and
// in LookupName.
constexpr const char* kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};
// Starts with Sunday because CivilTime::weekday counts from 0 for Sunday.
constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};

// Pads with zeros up to width digits, not counting the sign: -5 with width 4 gives "-0005". A
// longer number is never cut, and width 0 means no padding.
void AppendInt(std::string& b, int64_t x, int width) {
  if (x < 0) {
    b += '-';
    x = -x;
  }
  std::string d = std::to_string(x);
  if (static_cast<int>(d.size()) < width) b.append(static_cast<size_t>(width) - d.size(), '0');
  b += d;
}

// offset is in seconds east of UTC. 19800 becomes 330 minutes and is written "+0530", "+05:30"
// with colon, or "+05" in the short form, which stops after the hours.
void AppendOffset(std::string& b, int offset, bool colon, bool withSec, bool shortForm) {
  int zone = offset / 60;
  int absOff = offset;
  if (zone < 0) {
    b += '-';
    zone = -zone;
    absOff = -absOff;
  } else {
    b += '+';
  }
  AppendInt(b, zone / 60, 2);
  if (shortForm) return;
  if (colon) b += ':';
  AppendInt(b, zone % 60, 2);
  if (withSec) {
    if (colon) b += ':';
    AppendInt(b, absOff % 60, 2);
  }
}

void AppendFrac(std::string& b, int nsec, int digits, char sep, bool trim) {
  // All nine digits are laid out from the right first, so leading zeros survive: 5000000 ns
  // becomes "005000000", and three digits of it are "005".
  std::string d(9, '0');
  int v = nsec;
  for (int i = 8; i >= 0; i--) {
    d[static_cast<size_t>(i)] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  // Nanoseconds have nine digits, so a layout asking for more still gets nine. Shortening drops
  // digits and does not round.
  if (digits > 9) digits = 9;
  d.resize(static_cast<size_t>(digits));
  if (trim) {
    while (!d.empty() && d.back() == '0') d.pop_back();
    // When trimming leaves no digit the separator is left out as well, so a whole second shows no
    // bare point.
    if (d.empty()) return;
  }
  b += sep;
  b += d;
}

}  // namespace

std::string Time::Format(std::string_view layout) const {
  // The time is broken down once, so every element below shows the same instant in the same zone.
  CivilTime c = Civil();
  std::string b;
  b.reserve(layout.size() + 10);
  while (!layout.empty()) {
    Chunk ch = NextChunk(layout);
    // The prefix is added before the test for None, because the last chunk carries the literal
    // tail of the layout.
    b.append(ch.prefix);
    if (ch.std == Std::None) break;
    layout = ch.rest;
    // Hours 0 and 12 both show as 12, and 13 shows as 1.
    int hr12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
    switch (ch.std) {
      case Std::None:
        break;
      case Std::LongMonth:
        b += kLongMonths[c.month - 1];
        break;
      case Std::Month:
        b.append(kLongMonths[c.month - 1], 3);
        break;
      case Std::NumMonth:
        AppendInt(b, c.month, 0);
        break;
      case Std::ZeroMonth:
        AppendInt(b, c.month, 2);
        break;
      case Std::LongWeekDay:
        b += kLongDays[c.weekday];
        break;
      case Std::WeekDay:
        b.append(kLongDays[c.weekday], 3);
        break;
      case Std::Day:
        AppendInt(b, c.day, 0);
        break;
      case Std::UnderDay:
        if (c.day < 10) b += ' ';
        AppendInt(b, c.day, 0);
        break;
      case Std::ZeroDay:
        AppendInt(b, c.day, 2);
        break;
      case Std::UnderYearDay:
        // Blanks fill the day of the year to three places: two before 7, one before 45, none
        // before 200.
        if (c.yearday < 100) b += ' ';
        if (c.yearday < 10) b += ' ';
        AppendInt(b, c.yearday, 0);
        break;
      case Std::ZeroYearDay:
        AppendInt(b, c.yearday, 3);
        break;
      case Std::Hour:
        AppendInt(b, c.hour, 2);
        break;
      case Std::Hour12:
        AppendInt(b, hr12, 0);
        break;
      case Std::ZeroHour12:
        AppendInt(b, hr12, 2);
        break;
      case Std::Minute:
        AppendInt(b, c.minute, 0);
        break;
      case Std::ZeroMinute:
        AppendInt(b, c.minute, 2);
        break;
      case Std::Second:
        AppendInt(b, c.second, 0);
        break;
      case Std::ZeroSecond:
        AppendInt(b, c.second, 2);
        break;
      case Std::LongYear:
        AppendInt(b, c.year, 4);
        break;
      case Std::Year:
        AppendInt(b, c.year % 100, 2);
        break;
      case Std::PM:
        b += c.hour >= 12 ? "PM" : "AM";
        break;
      case Std::pm:
        b += c.hour >= 12 ? "pm" : "am";
        break;
      case Std::TZ:
        // A zone without an abbreviation is written as its offset in the form +hhmm, which
        // ZoneNameLength accepts when the text is read back with the same element.
        if (!c.zone.abbr.empty())
          b += c.zone.abbr;
        else
          AppendOffset(b, c.zone.offset, false, false, false);
        break;
      case Std::ISO8601TZ:
      case Std::ISO8601SecTZ:
      case Std::ISO8601ShortTZ:
      case Std::ISO8601ColonTZ:
      case Std::ISO8601ColonSecTZ:
        // The Z elements write a plain Z at offset zero. Any other offset falls through to the
        // numeric forms below.
        if (c.zone.offset == 0) {
          b += 'Z';
          break;
        }
        [[fallthrough]];
      case Std::NumTZ:
      case Std::NumSecTZ:
      case Std::NumShortTZ:
      case Std::NumColonTZ:
      case Std::NumColonSecTZ: {
        TzShape sh = ShapeOf(ch.std);
        AppendOffset(b, c.zone.offset, sh.colon, sh.withSec, sh.shortForm);
        break;
      }
      case Std::Frac0:
        AppendFrac(b, c.nanosecond, ch.fracDigits, ch.fracSep, false);
        break;
      case Std::Frac9:
        AppendFrac(b, c.nanosecond, ch.fracDigits, ch.fracSep, true);
        break;
    }
  }
  return b;
}

// The nines drop trailing zeros, so 250 ms shows as ".25" and a whole second shows no fraction.
std::string Time::String() const { return Format("2006-01-02 15:04:05.999999999 -0700 MST"); }

// ---- reading ----

namespace {

// A cursor over the text being read. value shrinks from the front as elements are taken, and ok
// never returns to true once a read has failed. The 0 returned on failure is no result, so callers
// must test ok before judging the number.
struct Reader {
  std::string_view value;
  bool ok = true;

  // One or two digits (exactly two when fixed).
  int Num(bool fixed) {
    if (!IsDigitAt(value, 0)) return Fail();
    if (!IsDigitAt(value, 1)) {
      if (fixed) return Fail();
      int v = value[0] - '0';
      value.remove_prefix(1);
      return v;
    }
    // Takes two digits whenever two are there: "123" gives 12 and leaves "3" for the next element
    // or literal.
    int v = (value[0] - '0') * 10 + (value[1] - '0');
    value.remove_prefix(2);
    return v;
  }
  // One to three digits (exactly three when fixed).
  int Num3(bool fixed) {
    int v = 0;
    size_t i = 0;
    for (; i < 3 && IsDigitAt(value, i); i++) v = v * 10 + (value[i] - '0');
    if (i == 0 || (fixed && i != 3)) return Fail();
    value.remove_prefix(i);
    return v;
  }
  int Fail() {
    ok = false;
    return 0;
  }
};

// Reads a fraction: a separator and then digits (all of them, the first
// nine counting); returns nanoseconds and consumes what it read.
int ReadFraction(std::string_view& value) {
  // Position 0 is skipped unchecked, so callers must have seen a separator there and a digit after
  // it. For ".25", v is 25 after two digits and is then scaled seven times by ten to 250000000.
  // Digits past the ninth are consumed but not counted, which keeps v within an int.
  size_t n = 1;
  int v = 0, digits = 0;
  for (; IsDigitAt(value, n); n++) {
    if (digits < 9) {
      v = v * 10 + (value[n] - '0');
      digits++;
    }
  }
  for (; digits < 9; digits++) v *= 10;
  value.remove_prefix(n);
  return v;
}

// Matches text against a literal, a run of blanks in the literal standing for
// a run of at least one blank in the text.
bool SkipLiteral(std::string_view& value, std::string_view prefix) {
  // On a mismatch value may already be partly consumed, so a caller cannot retry with it.
  // ParseWith gives up at that point.
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      if (value.empty() || value[0] != ' ') return false;
      while (!prefix.empty() && prefix[0] == ' ') prefix.remove_prefix(1);
      while (!value.empty() && value[0] == ' ') value.remove_prefix(1);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// Folds the letters A to Z alone and does not depend on the C locale, so names read the same on
// every system setting.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Index of the name (full, or its first three letters) at the text's start.
int LookupName(std::string_view& value, const char* const* names, int n, bool shortForm) {
  // On a match the name is consumed and its index from 0 is returned; on -1 value is untouched.
  // Case does not matter, so "JAN" and "jan" both give 0.
  for (int i = 0; i < n; i++) {
    std::string_view nm = names[i];
    if (shortForm) nm = nm.substr(0, 3);
    if (value.size() >= nm.size() && EqualFoldAscii(value.substr(0, nm.size()), nm)) {
      value.remove_prefix(nm.size());
      return i;
    }
  }
  return -1;
}

// Length of a zone abbreviation at the start of the text, 0 when none.
size_t ZoneNameLength(std::string_view v) {
  if (v.size() < 3) return 0;
  if (v.substr(0, 3) == "GMT") {
    // "GMT" may carry a sign and one or two digits: "GMT+3" has length 5 and "GMT-11" length 6. A
    // sign without a digit is not part of the name, so "GMT+" gives 3.
    size_t n = 3;
    if (n < v.size() && (v[n] == '+' || v[n] == '-')) {
      size_t k = n + 1;
      while (k < v.size() && k < n + 3 && IsDigitAt(v, k)) k++;
      if (k > n + 1) n = k;
    }
    return n;
  }
  // Zones named by their offset: a sign with two digits, as "+03", or with four, as "+0530". Any
  // other number of digits is no name.
  if (v[0] == '+' || v[0] == '-') {
    size_t k = 1;
    while (IsDigitAt(v, k) && k < 5) k++;
    return (k == 3 || k == 5) ? k : 0;
  }
  // Counting goes up to six so that a run of six or more capitals is refused instead of being cut
  // to five. Three letters always pass, while four or five must end in T, as CEST does, with WITA
  // as the one exception.
  size_t up = 0;
  while (up < 6 && up < v.size() && v[up] >= 'A' && v[up] <= 'Z') up++;
  if (up == 3) return 3;
  if (up == 4 && (v[3] == 'T' || v.substr(0, 4) == "WITA")) return 4;
  if (up == 5 && v[4] == 'T') return 5;
  return 0;
}

std::pair<Time, Error> ParseWith(std::string_view layout, std::string_view text, Location defaultLoc,
                                 Location local) {
  // layout shrinks in the loop below, so the full texts are kept for the error messages.
  const std::string_view origLayout = layout, origText = text;
  auto cannot = [&](std::string_view rest, std::string_view elem) {
    return std::pair{Time(), Errorf("parsing time %s as %s: cannot parse %s as %s", Quote(origText),
                                    Quote(origLayout), Quote(rest), Quote(elem))};
  };
  auto outOfRange = [&](std::string_view what) {
    return std::pair{Time(), Errorf("parsing time %s: %s out of range", Quote(origText), what)};
  };

  Reader r{text};
  // -1 means the layout did not give the field, which the steps after the loop tell apart from a
  // value read. Year has no such mark and stays 0, so a layout holding only a time of day lands on
  // 0000-01-01.
  int year = 0, month = -1, day = -1, yday = -1, hour = 0, min = 0, sec = 0, nsec = 0;
  bool pmSet = false, amSet = false, utcZ = false;
  int zoneOffset = 0;
  bool haveOffset = false;
  std::string zoneName;

  // Each round matches the literal prefix and then reads one element. The loop ends when the
  // layout has no element left, or at the first error.
  while (true) {
    Chunk ch = NextChunk(layout);
    // The element's own spelling, the part of the layout between prefix and rest, for the error
    // message.
    std::string_view elem = layout.substr(ch.prefix.size(), layout.size() - ch.prefix.size() - ch.rest.size());
    if (!SkipLiteral(r.value, ch.prefix)) return cannot(r.value, ch.prefix);
    if (ch.std == Std::None) {
      // The layout is used up, so the text must be too: "2024-01-02 x" does not fit a layout that
      // holds the date alone.
      if (!r.value.empty())
        return {Time(), Errorf("parsing time %s: extra text: %s", Quote(origText), Quote(r.value))};
      break;
    }
    layout = ch.rest;
    // Kept from before the element is read, so the message can show the text that did not fit even
    // after part of it was consumed.
    std::string_view before = r.value;
    // Set when a number was read but lies outside its bounds. That gives an "out of range" message
    // rather than "cannot parse".
    const char* range = nullptr;
    switch (ch.std) {
      case Std::LongYear:
        // Takes exactly four digits without a sign, so years read here run from 0 to 9999.
        if (r.value.size() < 4) {
          r.ok = false;
          break;
        }
        for (int i = 0; i < 4; i++)
          if (!IsDigitAt(r.value, static_cast<size_t>(i))) r.ok = false;
        if (!r.ok) break;
        year = (r.value[0] - '0') * 1000 + (r.value[1] - '0') * 100 + (r.value[2] - '0') * 10 + (r.value[3] - '0');
        r.value.remove_prefix(4);
        break;
      case Std::Year:
        year = r.Num(true);
        // Two-digit years from 69 belong to the 1900s: 69 gives 1969 and 68 gives 2068.
        year += year >= 69 ? 1900 : 2000;
        break;
      case Std::LongMonth:
      case Std::Month:
        // LookupName counts from 0 and gives -1 for no match, so after the + 1 a month of 0 means
        // failure.
        month = LookupName(r.value, kLongMonths, 12, ch.std == Std::Month) + 1;
        if (month == 0) r.ok = false;
        break;
      case Std::NumMonth:
      case Std::ZeroMonth:
        month = r.Num(ch.std == Std::ZeroMonth);
        if (r.ok && (month <= 0 || month > 12)) range = "month";
        break;
      case Std::LongWeekDay:
      case Std::WeekDay:
        // The weekday must be a known name, but it is not compared with the date.
        if (LookupName(r.value, kLongDays, 7, ch.std == Std::WeekDay) < 0) r.ok = false;
        break;
      case Std::Day:
      case Std::UnderDay:
      case Std::ZeroDay:
        if (ch.std == Std::UnderDay && !r.value.empty() && r.value[0] == ' ') r.value.remove_prefix(1);
        // The day's bounds wait until after the loop, because they depend on month and year, which
        // may come later in the text.
        day = r.Num(ch.std == Std::ZeroDay);
        break;
      case Std::UnderYearDay:
      case Std::ZeroYearDay:
        if (ch.std == Std::UnderYearDay) {
          for (int i = 0; i < 2 && !r.value.empty() && r.value[0] == ' '; i++) r.value.remove_prefix(1);
        }
        yday = r.Num3(ch.std == Std::ZeroYearDay);
        if (r.ok && (yday < 1 || yday > 366)) range = "day-of-year";
        break;
      case Std::Hour:
        // Reads one or two digits, although Format writes two here, so "7:30" is accepted as well
        // as "07:30".
        hour = r.Num(false);
        if (r.ok && hour > 23) range = "hour";
        break;
      case Std::Hour12:
      case Std::ZeroHour12:
        hour = r.Num(ch.std == Std::ZeroHour12);
        if (r.ok && hour > 12) range = "hour";
        break;
      case Std::Minute:
      case Std::ZeroMinute:
        min = r.Num(ch.std == Std::ZeroMinute);
        if (r.ok && min > 59) range = "minute";
        break;
      case Std::Second:
      case Std::ZeroSecond: {
        sec = r.Num(ch.std == Std::ZeroSecond);
        if (!r.ok) break;
        if (sec > 59) {
          range = "second";
          break;
        }
        // A fraction the layout does not name.
        if (r.value.size() >= 2 && (r.value[0] == '.' || r.value[0] == ',') && IsDigitAt(r.value, 1)) {
          // When the layout names a fraction next, the digits are left for that element. Otherwise
          // they are consumed here, so "10:20:30.25" fits a layout ending in the seconds and keeps
          // its 250 ms.
          Std next = NextChunk(layout).std;
          if (next == Std::Frac0 || next == Std::Frac9) break;
          nsec = ReadFraction(r.value);
        }
        break;
      }
      case Std::PM:
      case Std::pm: {
        if (r.value.size() < 2) {
          r.ok = false;
          break;
        }
        std::string_view p = r.value.substr(0, 2);
        // The mark must have the same case as the layout's element: "pm" does not fit PM.
        bool upper = ch.std == Std::PM;
        if (p == (upper ? "PM" : "pm"))
          pmSet = true;
        else if (p == (upper ? "AM" : "am"))
          amSet = true;
        else
          r.ok = false;
        if (r.ok) r.value.remove_prefix(2);
        break;
      }
      case Std::ISO8601TZ:
      case Std::ISO8601SecTZ:
      case Std::ISO8601ShortTZ:
      case Std::ISO8601ColonTZ:
      case Std::ISO8601ColonSecTZ:
        if (!r.value.empty() && r.value[0] == 'Z') {
          r.value.remove_prefix(1);
          utcZ = true;
          break;
        }
        [[fallthrough]];
      case Std::NumTZ:
      case Std::NumSecTZ:
      case Std::NumShortTZ:
      case Std::NumColonTZ:
      case Std::NumColonSecTZ: {
        std::string_view v = r.value;
        std::string_view hh, mm = "00", ss = "00";
        size_t used;
        auto [colon, withSec, shortForm] = ShapeOf(ch.std);
        // used is the length of the whole offset in this shape, sign and colons included: "+08" is
        // 3, "+0800" 5, "+08:00" 6 and "+08:00:00" 9.
        if (shortForm) {
          used = 3;
        } else if (colon) {
          used = withSec ? 9 : 6;
        } else {
          used = withSec ? 7 : 5;
        }
        // After this check the fixed positions read below all lie inside the text.
        if (v.size() < used) {
          r.ok = false;
          break;
        }
        hh = v.substr(1, 2);
        if (!shortForm) {
          if (colon) {
            if (v[3] != ':' || (withSec && v[6] != ':')) {
              r.ok = false;
              break;
            }
            mm = v.substr(4, 2);
            if (withSec) ss = v.substr(7, 2);
          } else {
            mm = v.substr(3, 2);
            if (withSec) ss = v.substr(5, 2);
          }
        }
        // Each part has its own reader, so a failure there leaves r untouched. Parts the shape
        // does not have keep their "00" and read as zero.
        Reader h{hh}, m{mm}, s{ss};
        int hv = h.Num(true), mv = m.Num(true), sv = s.Num(true);
        if (!h.ok || !m.ok || !s.ok || (v[0] != '+' && v[0] != '-')) {
          r.ok = false;
          break;
        }
        if (hv > 24) range = "time zone offset hour";
        if (mv > 60) range = "time zone offset minute";
        if (sv > 60) range = "time zone offset second";
        // "-0330" gives (3 * 60 + 30) * 60 = 12600, then -12600 for the minus sign.
        zoneOffset = (hv * 60 + mv) * 60 + sv;
        if (v[0] == '-') zoneOffset = -zoneOffset;
        haveOffset = true;
        r.value.remove_prefix(used);
        break;
      }
      case Std::TZ: {
        // UTC is handled apart from other abbreviations: it sets utcZ, which after the loop
        // outranks an offset read earlier, as in "+0000 UTC".
        if (r.value.size() >= 3 && r.value.substr(0, 3) == "UTC") {
          r.value.remove_prefix(3);
          utcZ = true;
          break;
        }
        size_t n = ZoneNameLength(r.value);
        if (n == 0) {
          r.ok = false;
          break;
        }
        // The name is only stored here. Its offset can depend on the date, so it is worked out
        // once the whole text has been read.
        zoneName = std::string(r.value.substr(0, n));
        r.value.remove_prefix(n);
        break;
      }
      case Std::Frac0: {
        // Exactly the layout's number of digits is required. Further digits stay in the text and
        // must fit what comes next.
        size_t n = static_cast<size_t>(ch.fracDigits) + 1;
        if (r.value.size() < n || (r.value[0] != '.' && r.value[0] != ',')) {
          r.ok = false;
          break;
        }
        for (size_t i = 1; i < n; i++)
          if (!IsDigitAt(r.value, i)) r.ok = false;
        if (!r.ok) break;
        // ReadFraction takes all digits it sees, so it gets a view cut to n characters, and the
        // text itself is advanced separately.
        std::string_view digits = r.value.substr(0, n);
        nsec = ReadFraction(digits);
        r.value.remove_prefix(n);
        break;
      }
      case Std::Frac9:
        // This fraction is optional. Without a separator and a digit nothing is consumed and the
        // element still counts as read.
        if (r.value.size() >= 2 && (r.value[0] == '.' || r.value[0] == ',') && IsDigitAt(r.value, 1))
          nsec = ReadFraction(r.value);
        break;
      case Std::None:
        break;
    }
    // The range message comes first, since ok is still true when a number was read but lies out of
    // bounds.
    if (range) return outOfRange(range);
    if (!r.ok) return cannot(before, elem);
  }

  // Applied after the loop because the mark usually follows the hour. 12 PM stays 12, 12 AM
  // becomes 0, and 1 PM becomes 13.
  if (pmSet && hour < 12)
    hour += 12;
  else if (amSet && hour == 12)
    hour = 0;

  // A day of the year is turned into month and day by taking off whole months. Day 60 leaves 29
  // after January, which is February 29 in 2024 but March 1 in 2023. A month or day also given in
  // the text must agree with the result.
  if (yday >= 0) {
    int leap = DaysInMonth(year, 2) == 29 ? 1 : 0;
    if (yday > 365 + leap) return {Time(), Errorf("parsing time %s: day-of-year out of range", Quote(origText))};
    int m = 1, d = yday;
    while (d > DaysInMonth(year, m)) d -= DaysInMonth(year, m++);
    if (month >= 0 && month != m)
      return {Time(), Errorf("parsing time %s: day-of-year does not match month", Quote(origText))};
    if (day >= 0 && day != d)
      return {Time(), Errorf("parsing time %s: day-of-year does not match day", Quote(origText))};
    month = m;
    day = d;
  } else {
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
  // Date would carry February 30 into March, so an impossible day has to be refused before it is
  // called.
  if (day < 1 || day > DaysInMonth(year, month)) return outOfRange("day");

  // The zone is settled in this order: a UTC mark, a numeric offset, an abbreviation, and last the
  // default location.
  if (utcZ) return {Date(year, month, day, hour, min, sec, nsec, Location::UTC()), Error()};
  if (haveOffset) {
    // The fields are first taken as UTC and the offset is then taken off: 08:00 at +0800 is 00:00
    // UTC.
    Time t = Date(year, month, day, hour, min, sec, nsec, Location::UTC()).Add(Second * -zoneOffset);
    Location::Zone z = local.Lookup(t.Unix());
    // If the local zone has this offset, and the given name if there is one, at that instant, the
    // result keeps the local location. Otherwise it gets a fixed zone holding what was read.
    if (z.offset == zoneOffset && (zoneName.empty() || z.abbr == zoneName)) return {t.In(local), Error()};
    return {t.In(Location::Fixed(zoneName, zoneOffset)), Error()};
  }
  if (!zoneName.empty()) {
    Time t = Date(year, month, day, hour, min, sec, nsec, Location::UTC());
    // The local zone's own abbreviation at that time gives its offset.
    if (local.kind() == Location::Kind::Local || local.kind() == Location::Kind::Fixed) {
      Location::Zone z = local.Lookup(t.Unix());
      if (z.abbr == zoneName) {
        // The first lookup treats the civil time as UTC and may land on the wrong side of a clock
        // change. The second, at the resulting instant, supplies the offset that is used, and both
        // must show the name.
        Time u = t.Add(Second * -z.offset);
        Location::Zone z2 = local.Lookup(u.Unix());
        if (z2.abbr == zoneName) return {t.Add(Second * -z2.offset).In(local), Error()};
      }
    }
    // An abbreviation alone does not tell its offset, so an unknown one keeps its name with offset
    // zero. "GMT+3" gives 10800, and "+0530" is split from 530 into 5 hours and 30 minutes, 19800.
    int offset = 0;
    if (zoneName.size() > 3 && zoneName.compare(0, 3, "GMT") == 0) offset = std::atoi(zoneName.c_str() + 3) * 3600;
    else if (zoneName[0] == '+' || zoneName[0] == '-') {
      int v = std::atoi(zoneName.c_str() + 1);
      offset = zoneName.size() == 3 ? v * 3600 : (v / 100) * 3600 + (v % 100) * 60;
      if (zoneName[0] == '-') offset = -offset;
    }
    return {t.Add(Second * -offset).In(Location::Fixed(zoneName, offset)), Error()};
  }
  return {Date(year, month, day, hour, min, sec, nsec, defaultLoc), Error()};
}

}  // namespace

std::pair<Time, Error> Parse(std::string_view layout, std::string_view text) {
  // A text without a zone is taken as UTC, but offsets and abbreviations in it are still compared
  // with the local zone.
  return ParseWith(layout, text, Location::UTC(), Location::Local());
}

std::pair<Time, Error> ParseInLocation(std::string_view layout, std::string_view text, Location loc) {
  // loc plays both parts: it is the zone of a text that names none, and the one that offsets and
  // abbreviations are compared with.
  return ParseWith(layout, text, loc, loc);
}

}  // namespace utils
