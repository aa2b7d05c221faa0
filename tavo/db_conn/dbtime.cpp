/*
 * Turns date and time columns into DbValues, either from the text of a column or from a bound
 * MYSQL_TIME. Both routes give the zero time for an all-zero date and otherwise build the time in
 * loc. A value that does not parse, or for which no time is wanted, is handed back as text.
 */
#include "dbtime.h"

#include <cstdio>
#include <string>

namespace dbutils {
namespace {

// Gives -1 at a non-digit or past the end, so TextToTime can read its fields before it checks the
// length.
int Digits(std::string_view s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

bool IsTimeType(int t) {
  return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_DATETIME || t == MYSQL_TYPE_TIMESTAMP || t == MYSQL_TYPE_NEWDATE;
}

DbValue TextToTime(std::string_view s, const utils::Location& loc) {
  int y = Digits(s, 0, 4), mo = Digits(s, 5, 2), d = Digits(s, 8, 2);
  if (s.size() < 10 || y < 0 || mo < 0 || d < 0) return std::string(s);
  int h = 0, mi = 0, sec = 0, ns = 0;
  if (s.size() >= 19) {
    h = Digits(s, 11, 2), mi = Digits(s, 14, 2), sec = Digits(s, 17, 2);
    if (h < 0 || mi < 0 || sec < 0) return std::string(s);
    if (s.size() > 20 && s[19] == '.') {
      // The first fraction digit counts 100000000 ns: ".25" gives 200000000 + 50000000 =
      // 250000000. After nine digits scale is 0 and the rest is dropped.
      int scale = 100000000;
      for (size_t i = 20; i < s.size() && scale > 0; ++i, scale /= 10) ns += (s[i] - '0') * scale;
    }
  }
  if (y == 0 && mo == 0 && d == 0) return utils::Time();
  return utils::Date(y, mo, d, h, mi, sec, ns, loc);
}

DbValue MysqlTimeValue(const MYSQL_TIME& t, int type, bool parseTime, const utils::Location& loc) {
  if (parseTime && IsTimeType(type)) {
    if (t.year == 0 && t.month == 0 && t.day == 0) return utils::Time();
    return utils::Date(static_cast<int>(t.year), static_cast<int>(t.month), static_cast<int>(t.day),
                       static_cast<int>(t.hour), static_cast<int>(t.minute), static_cast<int>(t.second),
                       static_cast<int>(t.second_part * 1000), loc);
  }
  char buf[64];
  int n;
  if (type == MYSQL_TYPE_TIME) {
    // The widths are minimums, so 123 hours print as "123".
    n = std::snprintf(buf, sizeof buf, "%s%02u:%02u:%02u", t.neg ? "-" : "", t.hour, t.minute, t.second);
  } else if (type == MYSQL_TYPE_DATE || type == MYSQL_TYPE_NEWDATE) {
    n = std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", t.year, t.month, t.day);
  } else {
    n = std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute,
                      t.second);
  }
  std::string out(buf, static_cast<size_t>(n));
  // Microseconds, padded to six digits: 2500 becomes ".002500", and zero adds nothing.
  if (t.second_part) {
    std::snprintf(buf, sizeof buf, ".%06lu", t.second_part);
    out += buf;
  }
  return out;
}

}  // namespace dbutils
