/*
 * Escapes, cuts, folds and trims UTF-8 text and writes bytes as hex. The SQL and JSON escapes
 * share one walk and differ in the callbacks they pass to it, while the URL escape and the hex
 * dumps go byte by byte. Loops over characters step by the size the decoder returns, which is at
 * least 1 while input remains. The state kept between calls is a locale handle, made once, and a
 * random generator used under its mutex.
 */
#include "strutil.h"

#include <locale.h>
#include <wctype.h>

#include <chrono>
#include <mutex>
#include <random>

#include "utf8.h"

namespace utils {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

void AppendHexByte(std::string& out, unsigned char c, const char* digits) {
  out += digits[c >> 4];
  out += digits[c & 0x0F];
}

void AppendU4(std::string& out, unsigned v) {
  char b[6] = {'\\', 'u', kUpperHex[(v >> 12) & 0xF], kUpperHex[(v >> 8) & 0xF],
               kUpperHex[(v >> 4) & 0xF], kUpperHex[v & 0xF]};
  out.append(b, 6);
}

// Appends the code point starting at s[i] (which is >= 0x80) in UTF-8 and
// returns the bytes consumed; an invalid byte is written as U+FFFD.
size_t CopyNonAscii(std::string& out, std::string_view s, size_t i) {
  auto d = DecodeRune(s.data() + i, s.size() - i);
  // The size tells the two cases apart: a real U+FFFD in the text decodes with size 3 and is
  // copied, an invalid byte reports size 1.
  if (d.rune == kRuneError && d.size == 1) {
    out.append("\xEF\xBF\xBD", 3);
  } else {
    out.append(s.data() + i, d.size);
  }
  return d.size;
}

// Short escapes of the control characters that JSON names; 0 for the rest.
char ShortControlEscape(unsigned char c) {
  switch (c) {
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    default: return 0;
  }
}

// Appends an ASCII byte with the JSON escapes common to both styles.
inline void AppendJsonAscii(std::string& out, unsigned char c) {
  if (c == '"' || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
  } else if (c < 0x20) {
    char e = ShortControlEscape(c);
    if (e) {
      out += '\\';
      out += e;
    } else {
      AppendU4(out, c);
    }
  } else {
    out += static_cast<char>(c);
  }
}

inline bool JsonPlainAscii(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// The walk shared by the escapes: runs of bytes that plain() accepts are
// copied as they are; any other ASCII byte goes to ascii(c), any other code
// point (starting at byte i) to other(i), which returns the bytes it used.
template <class Plain, class Ascii, class Other>
void EscapeWalk(std::string& out, std::string_view s, Plain plain, Ascii ascii, Other other) {
  // other must return at least 1, or the walk would not advance. plain has to refuse bytes from
  // 0x80 up, since a byte it accepts is copied without being decoded or repaired.
  for (size_t i = 0; i < s.size();) {
    size_t j = i;
    while (j < s.size() && plain(static_cast<unsigned char>(s[j]))) j++;
    out.append(s.data() + i, j - i);
    i = j;
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ascii(c);
      i++;
    } else {
      i += other(i);
    }
  }
}

locale_t Utf8Locale() {
  // Made on first use and kept for the life of the process. newlocale gives 0 when the system
  // lacks this locale; the case routines test for that and then change ASCII letters only.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

std::mutex& RandMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

std::mt19937_64& RandSource() {
  static std::mt19937_64* g = new std::mt19937_64(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count()));
  return *g;
}

}  // namespace

std::string EscapeSQLStr(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  // Quote and backslash are the two ASCII bytes the first callback refuses, and the second writes
  // them twice: it's becomes it''s. Non-ASCII text goes through the decoder, so invalid bytes come
  // out as U+FFFD.
  EscapeWalk(
      out, s, [](unsigned char c) { return c < 0x80 && c != '\'' && c != '\\'; },
      [&](unsigned char c) { out.append(2, static_cast<char>(c)); },
      [&](size_t i) { return CopyNonAscii(out, s, i); });
  return out;
}

void AppendEscapeJsonStrSimple(std::string& out, std::string_view s) {
  EscapeWalk(
      out, s, JsonPlainAscii, [&](unsigned char c) { AppendJsonAscii(out, c); },
      [&](size_t i) { return CopyNonAscii(out, s, i); });
}

void AppendEscapeJsonStr(std::string& out, std::string_view s) {
  EscapeWalk(out, s, JsonPlainAscii, [&](unsigned char c) { AppendJsonAscii(out, c); },
             [&](size_t i) {
               auto d = DecodeRune(s.data() + i, s.size() - i);
               char32_t r = d.rune;
               if (r > 0xFFFF) {
                 r -= 0x10000;
                 AppendU4(out, 0xD800 + (r >> 10));
                 AppendU4(out, 0xDC00 + (r & 0x3FF));
               } else {
                 AppendU4(out, r);
               }
               return d.size;
             });
}

std::string EscapeJsonStrSimple(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  AppendEscapeJsonStrSimple(out, s);
  return out;
}

std::string EscapeJsonStr(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  AppendEscapeJsonStr(out, s);
  return out;
}

std::string Binary2Hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) AppendHexByte(out, static_cast<unsigned char>(c), kUpperHex);
  return out;
}

std::string BufToHexStr(std::string_view bytes, int n, std::string_view sep) {
  size_t count = bytes.size();
  if (n > 0 && static_cast<size_t>(n) < count) count = static_cast<size_t>(n);
  std::string out;
  out.reserve(count * (2 + sep.size()));
  for (size_t i = 0; i < count; i++) {
    AppendHexByte(out, static_cast<unsigned char>(bytes[i]), kUpperHex);
    out.append(sep);
  }
  return out;
}

int RangeStringSep2(std::string_view s, const std::function<bool(int, std::string_view)>& fn,
                    char32_t sep1, char32_t sep2) {
  int calls = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    auto d = DecodeRune(s.data() + i, s.size() - i);
    if (d.rune == sep1 || d.rune == sep2) {
      // On a break, start still marks the refused part, so the call after the loop hands it out
      // with everything behind it. Empty parts between separators are reported, but a separator at
      // the very end leaves no trailing part: "a,,b," cut at commas gives "a", "" and "b".
      if (!fn(calls++, s.substr(start, i - start))) break;
      start = i + d.size;
    }
    i += d.size;
  }
  if (start < s.size()) fn(calls++, s.substr(start));
  return calls;
}

std::pair<std::string, std::string> CutPrefixFunc(std::string_view s, bool inclusive,
                                                  const RunePredicate& pred) {
  for (size_t i = 0; i < s.size();) {
    auto d = DecodeRune(s.data() + i, s.size() - i);
    if (pred(d.rune)) {
      size_t cut = inclusive ? i + d.size : i;
      return {std::string(s.substr(0, cut)), std::string(s.substr(cut))};
    }
    i += d.size;
  }
  return {std::string(), std::string(s)};
}

std::pair<std::string, std::string> CutNPrefixFunc(std::string_view s, int n, bool inclusive,
                                                   const RunePredicate& pred) {
  int seen = 0;
  // seen grows only for accepted characters, as && skips the increment for the others. With n = 1
  // and a dot predicate, "a.b.c" is cut into "a.b" and ".c" when not inclusive. A negative n
  // matches nothing and leaves the prefix empty.
  return CutPrefixFunc(s, inclusive, [&](char32_t r) { return pred(r) && ++seen == n + 1; });
}

std::pair<std::string, std::string> CutPrefixByRune(std::string_view s, int n, bool inclusive,
                                                    char32_t r) {
  return CutNPrefixFunc(s, n, inclusive, [r](char32_t c) { return c == r; });
}

std::pair<std::string, std::string> Split2Str(std::string_view s, std::string_view sep) {
  if (s.empty()) return {};
  // find would report an empty sep at position 0 and leave the first part empty, so this case is
  // handled apart. The cut uses the decoded size, which keeps a multi-byte first character whole.
  if (sep.empty()) {
    size_t n = DecodeRune(s).size;
    return {std::string(s.substr(0, n)), std::string(s.substr(n))};
  }
  size_t pos = s.find(sep);
  if (pos == std::string_view::npos) return {std::string(s), std::string()};
  return {std::string(s.substr(0, pos)), std::string(s.substr(pos + sep.size()))};
}

std::string UnicodeLower(std::string_view s) {
  locale_t loc = Utf8Locale();
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      i++;
      continue;
    }
    auto d = DecodeRune(s.data() + i, s.size() - i);
    i += d.size;
    char32_t r = d.rune;
    if (loc != static_cast<locale_t>(0)) r = static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
    EncodeRune(out, r);
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  locale_t loc = Utf8Locale();
  auto fold = [loc](char32_t r) -> char32_t {
    if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r;
    if (loc == static_cast<locale_t>(0)) return r;
    // Through the upper form first, so that forms such as U+017F (long s)
    // meet their plain letter.
    wint_t u = towupper_l(static_cast<wint_t>(r), loc);
    return static_cast<char32_t>(towlower_l(u, loc));
  };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    // Both sides must be ASCII to take the short way. A plain s can equal U+017F, which takes two
    // bytes, so a mixed pair is decoded and each index moves by its own size. For the same reason
    // the byte lengths are not compared up front.
    if (ca < 0x80 && cb < 0x80) {
      if (fold(ca) != fold(cb)) return false;
      i++;
      j++;
      continue;
    }
    auto da = DecodeRune(a.data() + i, a.size() - i);
    auto db = DecodeRune(b.data() + j, b.size() - j);
    i += da.size;
    j += db.size;
    if (da.rune != db.rune && fold(da.rune) != fold(db.rune)) return false;
  }
  return i == a.size() && j == b.size();
}

int StrIndexIgnoreCase(std::string_view s, const std::vector<std::string>& list) {
  // This compares lower-case forms without the upper-case step of EqualFold, so U+017F does not
  // match s here. Duplicates in the list resolve to the lowest index.
  std::string want = UnicodeLower(s);
  for (size_t i = 0; i < list.size(); i++) {
    if (UnicodeLower(list[i]) == want) return static_cast<int>(i);
  }
  return -1;
}

std::string RandKeyString(int n) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string out;
  if (n <= 0) return out;
  out.reserve(static_cast<size_t>(n));
  // Both bounds are included, so 0 to 35 covers the 36 characters of kAlphabet and must change
  // along with it.
  std::uniform_int_distribution<int> pick(0, 35);
  std::lock_guard lk(RandMutex());
  auto& g = RandSource();
  for (int i = 0; i < n; i++) out += kAlphabet[pick(g)];
  return out;
}

namespace {

bool UrlShouldEscape(unsigned char c, int mode) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-': case '.': case '_': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?':
    case '@':
      // Mode 1 keeps the slash, so whole paths can be passed. Mode 3 has no case of its own and
      // falls to the default, where every character of this group is escaped.
      switch (mode) {
        case 1: return c == '?';
        case 2: return c == '@' || c == '/' || c == ':';
        case 4: return false;
        default: return true;
      }
    default:
      // The percent sign and all bytes from 0x80 up end here, so text that is already encoded is
      // encoded again: %20 becomes %2520.
      return true;
  }
}

}  // namespace

std::string EscapeExUrl(std::string_view s, int mode) {
  size_t hex = 0;
  bool blanks = false;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (UrlShouldEscape(c, mode)) {
      if (c == ' ' && mode == 3) {
        blanks = true;
      } else {
        hex++;
      }
    }
  }
  // blanks is kept apart from hex because a blank turned into + adds no length but still forces a
  // rewrite. "a b&c" in mode 3 counts one hex escape, reserves 5 + 2 bytes and becomes "a+b%26c".
  if (hex == 0 && !blanks) return std::string(s);
  std::string out;
  out.reserve(s.size() + 2 * hex);
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    // This test has to come first, since UrlShouldEscape also answers true for a blank.
    if (c == ' ' && mode == 3) {
      out += '+';
    } else if (UrlShouldEscape(c, mode)) {
      out += '%';
      AppendHexByte(out, c, kUpperHex);
    } else {
      out += ch;
    }
  }
  return out;
}

std::string Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \r\n\t";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(kSpace) - first + 1));
}

std::string TrimUtf8Buf(std::string_view bytes, size_t limit) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    auto d = DecodeRune(bytes.data() + i, bytes.size() - i);
    bool valid = !(d.rune == kRuneError && d.size == 1);
    if (valid) {
      // limit counts the bytes kept, not those read. Stopping here, instead of looking for a
      // smaller character, leaves no valid character out of the middle: "aéb" with limit 2 gives
      // "a", although b alone would still fit.
      if (out.size() + d.size > limit) break;
      out.append(bytes.data() + i, d.size);
    }
    i += d.size;
  }
  return out;
}

}  // namespace utils
