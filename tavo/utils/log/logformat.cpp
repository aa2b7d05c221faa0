/*
 * Expands a log format against one record by walking it from one percent sign to the next,
 * appending straight to the caller's string. Date and time codes go through the Fmt functions,
 * which share one zero-padding helper and one CivilTime per expansion; the other codes copy record
 * fields. FormatLogRecord wraps this for callers who want a new string and may hold a null record.
 */
#include "logformat.h"

#include <optional>

#include "utf8.h"

namespace utils {

namespace {

// Appends v with at least `width` digits (leading zeros); v >= 0 expected,
// a negative year is written with its sign.
void AppendPadded(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out += '-';
    v = -v;
  }
  // Digits are stored lowest first and copied out backwards; an int64_t has at most 19, so 24 is
  // enough.
  char buf[24];
  int n = 0;
  // The test comes last so that 0 still yields one digit: width 2 then gives "00".
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; i++) out += '0';
  while (n > 0) out += buf[--n];
}

int ShortYear(const CivilTime& c) {
  // The remainder keeps the sign of the year, so -44 gives -44 and is turned into 44; 2024 gives
  // 24.
  int y = c.year % 100;
  return y < 0 ? -y : y;
}

}  // namespace

void FmtLongDate(std::string& out, const CivilTime& c) {
  AppendPadded(out, c.year, 4);
  out += '-';
  AppendPadded(out, c.month, 2);
  out += '-';
  AppendPadded(out, c.day, 2);
}

void FmtELongDate(std::string& out, const CivilTime& c) {
  AppendPadded(out, c.year, 4);
  AppendPadded(out, c.month, 2);
  AppendPadded(out, c.day, 2);
}

void FmtShortDate(std::string& out, const CivilTime& c) {
  AppendPadded(out, ShortYear(c), 2);
  out += '-';
  AppendPadded(out, c.month, 2);
  out += '-';
  AppendPadded(out, c.day, 2);
}

void FmtEShortDate(std::string& out, const CivilTime& c) {
  AppendPadded(out, ShortYear(c), 2);
  AppendPadded(out, c.month, 2);
  AppendPadded(out, c.day, 2);
}

void FmtLongTime(std::string& out, const CivilTime& c) {
  AppendPadded(out, c.hour, 2);
  out += ':';
  AppendPadded(out, c.minute, 2);
  out += ':';
  AppendPadded(out, c.second, 2);
  out += ' ';
  out += c.zone.abbr;
}

void FmtShortTime(std::string& out, const CivilTime& c) {
  AppendPadded(out, c.hour, 2);
  out += ':';
  AppendPadded(out, c.minute, 2);
}

void AppendLogRecord(std::string& out, std::string_view format, const LogRecord& rec) {
  std::optional<CivilTime> civil;  // looked up once, on the first date code
  auto cv = [&]() -> const CivilTime& {
    if (!civil) civil = rec.Created.Civil();
    return *civil;
  };
  size_t pct = format.find('%');
  // Without any percent sign pct is npos, so this copies the whole format and the loop is skipped.
  out.append(format.substr(0, pct));
  while (pct != std::string_view::npos) {
    size_t start = pct + 1;
    pct = format.find('%', start);
    std::string_view piece = format.substr(start, pct == std::string_view::npos ? pct : pct - start);
    // pct has already moved on, so skipping still advances: in "%%D" the empty piece is passed
    // over and D then prints the date.
    if (piece.empty()) continue;
    size_t codeLen = 1;
    switch (piece[0]) {
      case 'D': FmtLongDate(out, cv()); break;
      case 'E': FmtELongDate(out, cv()); break;
      case 'd': FmtShortDate(out, cv()); break;
      case 'e': FmtEShortDate(out, cv()); break;
      case 'T': FmtLongTime(out, cv()); break;
      case 't': FmtShortTime(out, cv()); break;
      case 'L': out += LogLevelString(rec.Level); break;
      case 'M': out += rec.Msg; break;
      case 'P': out += rec.Typestr; break;
      case 'S': out += rec.Source; break;
      case 's': {
        size_t slash = rec.Source.rfind('/');
        // "a/b.cpp:12" gives "b.cpp:12"; a source without a slash is written whole.
        out.append(slash == std::string::npos ? std::string_view(rec.Source)
                                              : std::string_view(rec.Source).substr(slash + 1));
        break;
      }
      default:
        // An unknown code character is dropped whole, never half a UTF-8 sequence.
        codeLen = DecodeRune(piece).size;
        break;
    }
    // For a piece that is only its code, such as "M", substr(1) is empty, not an error.
    out.append(piece.substr(codeLen));
  }
}

std::string FormatLogRecord(std::string_view format, const LogRecord* rec) {
  std::string out;
  if (format.empty() || rec == nullptr) return out;
  out.reserve(format.size() + rec->Msg.size() + 48);
  AppendLogRecord(out, format, *rec);
  return out;
}

}  // namespace utils
