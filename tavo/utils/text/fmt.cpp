/*
 * Reads a format text once from left to right, copies the plain stretches and turns each percent
 * directive into a Spec and a verb, which FormatOne applies to the next argument. FormatOne picks
 * the writer by the argument's kind first and by the verb second; a pair that does not fit leaves
 * its switch and ends in BadVerb. Integers do their own padding, while the other kinds build their
 * text first and pass it to Pad. Mistakes in a format become text in the output, so callers get no
 * error result. Output is appended to the caller's string and no state is kept between calls.
 */
#include "fmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "utf8.h"

namespace utils {

namespace {

// The flags, width and precision of one directive. -1 means not given, which has to stay distinct
// from 0: a precision of 0 cuts a string to nothing, while -1 leaves it whole.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
};

// A rune takes at most four bytes, so a body of 40 bytes has at least 10 runes and a width of 10
// or less is met without counting them. Only bodies that might be too short pay for RuneCount.
void Pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  if (sp.width <= 0 || static_cast<size_t>(sp.width) <= body.size() / 4) {
    out.append(body);
    return;
  }
  // Widths count runes, not bytes.
  int n = static_cast<int>(RuneCount(body));
  if (sp.width <= n) {
    out.append(body);
    return;
  }
  size_t fill = static_cast<size_t>(sp.width - n);
  // Minus is tested before zero, so left alignment wins when both flags are set and zeros are
  // never put behind a number.
  if (sp.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (sp.zero) {
    // Zeros go after a sign (and a 0x prefix) of a number.
    size_t lead = 0;
    // With numeric set, "-1.5" at width 6 becomes "-001.5": lead is 1, and the two zeros go in
    // after the sign. Other text gets its zeros at the very front.
    if (numeric && !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) lead = 1;
    if (numeric && body.size() >= lead + 2 && body[lead] == '0' &&
        (body[lead + 1] == 'x' || body[lead + 1] == 'X'))
      lead += 2;
    out.append(body.substr(0, lead));
    out.append(fill, '0');
    out.append(body.substr(lead));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

std::string UintDigits(uint64_t v, int base, bool upper) {
  // 64 binary digits are the longest case, so 72 bytes are enough and the result of to_chars needs
  // no check.
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  std::string s(buf, r.ptr);
  if (upper)
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Takes sign and magnitude apart, so that the most negative int64 has a magnitude that fits. Zeros
// asked for by the precision and zeros that fill the width both go between the prefix and the
// digits.
void FormatInteger(std::string& out, bool neg, uint64_t mag, int base, bool upper, const Spec& sp,
                   char verb) {
  // Sign, prefix and digits are put together in a stack buffer.
  char digits[72];
  char* dend = std::to_chars(digits, digits + sizeof digits, mag, base).ptr;
  size_t nd = static_cast<size_t>(dend - digits);
  if (upper)
    for (size_t i = 0; i < nd; i++)
      digits[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(digits[i])));
  // An explicit precision of 0 prints the value 0 as no digits at all; a sign, prefix or padding
  // may still appear.
  if (sp.prec == 0 && mag == 0) nd = 0;
  char head[4];
  size_t nh = 0;
  if (neg)
    head[nh++] = '-';
  else if (sp.plus)
    head[nh++] = '+';
  else if (sp.space)
    head[nh++] = ' ';
  // The octal prefix is left out when the digits already begin with 0, so "%#o" gives "010" for 8
  // but a single "0" for 0. At most a sign and two prefix characters go into head.
  if (sp.sharp) {
    if (base == 16) {
      head[nh++] = '0';
      head[nh++] = verb == 'X' ? 'X' : 'x';
    } else if (base == 8 && (nd == 0 || digits[0] != '0')) {
      head[nh++] = '0';
    } else if (base == 2) {
      head[nh++] = '0';
      head[nh++] = 'b';
    }
  }
  size_t zeros = 0;
  if (sp.prec > 0 && static_cast<size_t>(sp.prec) > nd) zeros = static_cast<size_t>(sp.prec) - nd;
  size_t len = nh + zeros + nd;
  size_t fill = sp.width > 0 && static_cast<size_t>(sp.width) > len ? sp.width - len : 0;
  // The zero flag counts only without a precision. "%08d" of -42 has a length of 3, so the fill of
  // 5 turns into zeros: "-0000042". "%8.5d" keeps its fill as blanks: "  -00042".
  if (fill && !sp.minus && sp.zero && sp.prec < 0) {
    zeros += fill;
    fill = 0;
  }
  if (fill && !sp.minus) out.append(fill, ' ');
  out.append(head, nh);
  out.append(zeros, '0');
  out.append(digits, nd);
  if (fill && sp.minus) out.append(fill, ' ');
}

// Three ways lead to the text: the shortest form for v, g and G without precision, to_chars for
// plain f and e, and snprintf for the rest. NaN and infinities are settled before them.
void FormatFloatVerb(std::string& out, double v, bool bits32, char verb, const Spec& sp) {
  std::string body;
  if (std::isnan(v)) {
    body = "NaN";
  } else if (std::isinf(v)) {
    body = v > 0 ? "+Inf" : "-Inf";
    if (v > 0 && !sp.plus) body = sp.space ? " Inf" : "+Inf";
  } else if ((verb == 'v' || verb == 'g' || verb == 'G') && sp.prec < 0) {
    body = FormatFloatV(v, bits32);
    if (verb == 'G')
      for (auto& c : body)
        if (c == 'e') c = 'E';
    if (v >= 0 && (sp.plus || sp.space)) body = (sp.plus ? "+" : " ") + body;
  } else if (!sp.sharp && verb != 'v' && verb != 'g' && verb != 'G') {
    // Holds nearly every result without a heap allocation. 1e308 with "%.100f" needs 410
    // characters, so to_chars reports an error and the snprintf branch below takes over.
    char buf[400];
    int prec = sp.prec < 0 ? 6 : sp.prec;
    auto fmtKind = (verb == 'f' || verb == 'F') ? std::chars_format::fixed : std::chars_format::scientific;
    char* p = buf;
    // to_chars writes a minus but no plus or blank, so those are placed first and p moves past
    // them; the body is then taken from buf, sign included.
    if (!std::signbit(v)) {
      if (sp.plus) *p++ = '+';
      else if (sp.space) *p++ = ' ';
    }
    auto r = std::to_chars(p, buf + sizeof buf, v, fmtKind, prec);
    if (r.ec == std::errc()) {
      if (verb == 'E')
        for (char* q = p; q < r.ptr; q++)
          if (*q == 'e') *q = 'E';
      body.assign(buf, r.ptr);
    } else {
      char cfmt[8] = {'%', '.', '*', verb == 'F' ? 'f' : verb, 0};
      int n = std::snprintf(nullptr, 0, cfmt, prec, v);
      // snprintf also writes a terminating zero, so the string gets one byte more than the text
      // and is cut back afterwards.
      body.assign(static_cast<size_t>(n) + 1, '\0');
      std::snprintf(body.data(), body.size(), cfmt, prec, v);
      body.resize(static_cast<size_t>(n));
      if (!std::signbit(v) && (sp.plus || sp.space)) body = (sp.plus ? "+" : " ") + body;
    }
  } else {
    // Builds a C format with the same flags, leaving out the width because Pad applies it. The
    // precision is passed through the star.
    char cfmt[16];
    char* p = cfmt;
    *p++ = '%';
    if (sp.plus) *p++ = '+';
    if (sp.space) *p++ = ' ';
    if (sp.sharp) *p++ = '#';
    *p++ = '.';
    *p++ = '*';
    *p++ = verb == 'v' ? 'g' : (verb == 'F' ? 'f' : verb);
    *p = 0;
    int prec = sp.prec < 0 ? 6 : sp.prec;
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, cfmt, prec, v);
    if (n < 0) n = 0;
    // snprintf returns the full length even when it had to cut the text, so a result of 512 or
    // more is formatted again into a string of the right size.
    if (n >= static_cast<int>(sizeof buf)) {
      std::string big(static_cast<size_t>(n) + 1, '\0');
      std::snprintf(big.data(), big.size(), cfmt, prec, v);
      big.resize(static_cast<size_t>(n));
      body = std::move(big);
    } else {
      body.assign(buf, static_cast<size_t>(n));
    }
  }
  Spec s2 = sp;
  // Zeros in front of NaN or Inf would make no sense: "%06f" of NaN gives three blanks and "NaN".
  if (!std::isfinite(v)) s2.zero = false;
  Pad(out, body, s2, true);
}

void AppendRune(std::string& out, int64_t r) {
  // Surrogates and values outside the Unicode range have no valid encoding and are replaced by
  // U+FFFD.
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  EncodeRune(out, static_cast<char32_t>(r));
}

void QuoteRune(std::string& out, int64_t r) {
  out += '\'';
  if (r == '\'') {
    out += "\\'";
  } else if (r == '\\') {
    out += "\\\\";
  } else if (r >= 0x20 && r < 0x7f) {
    out += static_cast<char>(r);
  } else if (r >= 0x80 && r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF)) {
    EncodeRune(out, static_cast<char32_t>(r));
  } else {
    char buf[16];
    std::snprintf(buf, sizeof buf, r < 0x10000 ? "\\u%04x" : "\\U%08x", static_cast<unsigned>(r));
    if (r < 0 || r > 0x10FFFF) std::snprintf(buf, sizeof buf, "\\ufffd");
    out += buf;
  }
  out += '\'';
}

void HexBytes(std::string& out, std::string_view s, bool upper, const Spec& sp) {
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  const char* d = upper ? up : lo;
  std::string body;
  size_t n = s.size();
  // The precision limits the input bytes, not the hex digits written.
  if (sp.prec >= 0 && static_cast<size_t>(sp.prec) < n) n = static_cast<size_t>(sp.prec);
  for (size_t i = 0; i < n; i++) {
    // For the text "ab", the blank flag gives "61 62", sharp gives "0x6162", and both together
    // give "0x61 0x62", since the prefix is then repeated for each byte.
    if (sp.space && i > 0) body += ' ';
    if (sp.sharp && (sp.space || i == 0)) body += upper ? "0X" : "0x";
    unsigned char c = static_cast<unsigned char>(s[i]);
    body += d[c >> 4];
    body += d[c & 15];
  }
  Spec s2 = sp;
  s2.zero = false;
  Pad(out, body, s2, false);
}

// Moves forward by whole runes, so the cut never splits a multi-byte character. A negative
// precision means no limit.
void TruncRunes(std::string_view& s, int prec) {
  if (prec < 0) return;
  size_t i = 0;
  int count = 0;
  while (i < s.size() && count < prec) {
    i += DecodeRune(s.data() + i, s.size() - i).size;
    count++;
  }
  s = s.substr(0, i);
}

// AppendValue calls FormatOne again with 'v'. Each kind there accepts 'v', which is what ends the
// recursion; a new kind must accept it too.
void BadVerb(std::string& out, char verb, const FmtArg& a) {
  out += "%!";
  out += verb;
  out += '(';
  if (a.kind() == FmtArg::Kind::Nil) {
    out += "<nil>";
  } else {
    out += a.type_name();
    out += '=';
    AppendValue(out, a);
  }
  out += ')';
}

void FormatOne(std::string& out, char verb, const Spec& sp, const FmtArg& a) {
  using K = FmtArg::Kind;
  // The type name is available for each kind, nil included, so this verb is handled before the
  // switch.
  if (verb == 'T') {
    Pad(out, a.type_name(), sp, false);
    return;
  }
  switch (a.kind()) {
    case K::Nil:
      if (verb == 'v' || verb == 's') {
        Pad(out, "<nil>", sp, false);
        return;
      }
      break;
    case K::Bool:
      if (verb == 'v' || verb == 't') {
        Pad(out, a.bool_value() ? "true" : "false", sp, false);
        return;
      }
      break;
    case K::Int:
    case K::Uint: {
      bool neg = a.kind() == K::Int && a.int_value() < 0;
      // Negating as unsigned avoids the overflow that negating the smallest int64 would cause; its
      // magnitude comes out as 9223372036854775808.
      uint64_t mag = a.kind() == K::Uint ? a.uint_value()
                     : neg              ? 0 - static_cast<uint64_t>(a.int_value())
                                        : static_cast<uint64_t>(a.int_value());
      switch (verb) {
        case 'v':
        case 'd':
          FormatInteger(out, neg, mag, 10, false, sp, verb);
          return;
        case 'x':
        case 'X':
          FormatInteger(out, neg, mag, 16, verb == 'X', sp, verb);
          return;
        case 'o':
          FormatInteger(out, neg, mag, 8, false, sp, verb);
          return;
        case 'b':
          FormatInteger(out, neg, mag, 2, false, sp, verb);
          return;
        case 'c': {
          std::string r;
          // An unsigned value above the int64 range turns negative here, and AppendRune then
          // writes U+FFFD.
          AppendRune(r, a.kind() == K::Int ? a.int_value() : static_cast<int64_t>(a.uint_value()));
          Pad(out, r, sp, false);
          return;
        }
        case 'q': {
          std::string r;
          QuoteRune(r, a.kind() == K::Int ? a.int_value() : static_cast<int64_t>(a.uint_value()));
          Pad(out, r, sp, false);
          return;
        }
        default:
          break;
      }
      break;
    }
    case K::Float:
      switch (verb) {
        case 'v':
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
          FormatFloatVerb(out, a.float_value(), a.is_float32(), verb, sp);
          return;
        default:
          break;
      }
      break;
    case K::Str:
    case K::Custom: {
      // custom_text returns a new string, and s is only a view. holder keeps that string alive
      // until the verb has been carried out.
      std::string holder;
      std::string_view s;
      if (a.kind() == K::Str) {
        s = a.str_value();
      } else {
        holder = a.custom_text();
        s = holder;
      }
      switch (verb) {
        case 'v':
        case 's': {
          TruncRunes(s, sp.prec);
          Pad(out, s, sp, false);
          return;
        }
        case 'q': {
          // Cutting comes before quoting, so the precision counts runes of the raw text and can't
          // split an escape or lose the closing quote.
          TruncRunes(s, sp.prec);
          Pad(out, Quote(s), sp, false);
          return;
        }
        case 'x':
        case 'X':
          HexBytes(out, s, verb == 'X', sp);
          return;
        default:
          break;
      }
      break;
    }
    case K::Ptr: {
      auto v = reinterpret_cast<uintptr_t>(a.ptr_value());
      if (verb == 'v' || verb == 'p') {
        // Only 'v' writes a null pointer as "<nil>"; 'p' gives "0x0".
        if (v == 0 && verb == 'v') {
          Pad(out, "<nil>", sp, false);
          return;
        }
        Pad(out, "0x" + UintDigits(v, 16, false), sp, true);
        return;
      }
      if (verb == 'x' || verb == 'X') {
        FormatInteger(out, false, v, 16, verb == 'X', sp, verb);
        return;
      }
      break;
    }
  }
  BadVerb(out, verb, a);
}

}  // namespace

// Formats in exponent form first to learn the decimal exponent, then again in fixed form when it
// lies from -4 to 20. So 1e20 is written out in full, while 1e21 stays "1e+21" and 0.00001 becomes
// "1e-05".
std::string FormatFloatV(double v, bool bits32) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  std::to_chars_result r;
  // Narrowing back to float gives the shortest text for that type: a float 0.1 prints as "0.1" and
  // not with the extra digits it has as a double.
  if (bits32)
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific);
  else
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* e = static_cast<const char*>(std::memchr(buf, 'e', static_cast<size_t>(r.ptr - buf)));
  // to_chars does not terminate the text: read the exponent within it.
  int exp = 0;
  // from_chars accepts a minus but not a plus, so a plus after the 'e' is stepped over.
  if (e) std::from_chars(e + (e[1] == '+' ? 2 : 1), r.ptr, exp);
  if (exp < -4 || exp >= 21) return std::string(buf, r.ptr);
  if (bits32)
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::fixed);
  else
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      auto d = DecodeRune(s.data() + i, s.size() - i);
      // A U+FFFD really present in the text takes three bytes, so size 1 marks a byte that could
      // not be decoded. That byte is written as a hex escape, and decoding goes on with the next
      // one.
      if (d.rune == 0xFFFD && d.size == 1) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
      } else {
        out.append(s.substr(i, d.size));
      }
      i += d.size;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
    i++;
  }
  out += '"';
  return out;
}

void AppendValue(std::string& out, const FmtArg& a) { FormatOne(out, 'v', Spec{}, a); }

// argi is the next unused argument. Only directives that consume a value advance it, so whatever
// remains at the end is listed as extra.
void AppendFormat(std::string& out, std::string_view fmt, const FmtArg* args, size_t n) {
  size_t argi = 0;
  size_t i = 0;
  const size_t end = fmt.size();
  while (i < end) {
    size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(fmt.substr(i));
      break;
    }
    out.append(fmt.substr(i, pct - i));
    i = pct + 1;
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // Flags may come in any order and may repeat. A zero after a minus is ignored; a minus after a
    // zero leaves both set, and the writers then let minus win.
    for (; i < end; i++) {
      char c = fmt[i];
      if (c == '-') sp.minus = true;
      else if (c == '+') sp.plus = true;
      else if (c == '#') sp.sharp = true;
      else if (c == ' ') sp.space = true;
      else if (c == '0') sp.zero = !sp.minus;
      else break;
    }
    // Reads digits at i and leaves dst alone when there are none. Digits stop counting once v
    // reaches 1000000, so "12345678901" yields 1234567: the int can't overflow, yet the whole
    // number is still consumed.
    auto readNum = [&](int& dst) {
      bool any = false;
      int v = 0;
      while (i < end && fmt[i] >= '0' && fmt[i] <= '9') {
        if (v < 1000000) v = v * 10 + (fmt[i] - '0');
        i++;
        any = true;
      }
      if (any) dst = v;
      return any;
    };
    readNum(sp.width);
    if (i < end && fmt[i] == '.') {
      i++;
      // A dot without digits means precision 0, so "%.f" prints no decimals.
      if (!readNum(sp.prec)) sp.prec = 0;
    }
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    // A verb is one rune.
    auto d = DecodeRune(fmt.data() + i, end - i);
    i += d.size;
    // A percent sign takes no argument, and flags or width before it have no effect: "%5%" gives
    // "%".
    if (d.rune == '%') {
      out += '%';
      continue;
    }
    char verb = d.rune < 0x80 ? static_cast<char>(d.rune) : '?';
    if (argi >= n) {
      out += "%!";
      // i is already past the verb, so stepping back by its size copies its original bytes, even
      // when it is not ASCII.
      out.append(fmt.substr(i - d.size, d.size));
      out += "(MISSING)";
      continue;
    }
    // BadVerb takes the verb as one char, so a longer one is reported here with its own bytes. The
    // argument still counts as used.
    if (d.rune >= 0x80) {
      out += "%!";
      out.append(fmt.substr(i - d.size, d.size));
      out += '(';
      out += args[argi].type_name();
      out += '=';
      AppendValue(out, args[argi]);
      out += ')';
      argi++;
      continue;
    }
    FormatOne(out, verb, sp, args[argi++]);
  }
  // With 3 and "a" left over, this appends "%!(EXTRA int=3, string=a)".
  if (argi < n) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < n; k++) {
      if (k > argi) out += ", ";
      if (args[k].kind() == FmtArg::Kind::Nil) {
        out += "<nil>";
        continue;
      }
      out += args[k].type_name();
      out += '=';
      AppendValue(out, args[k]);
    }
    out += ')';
  }
}

void AppendPrint(std::string& out, const FmtArg* args, size_t n) {
  for (size_t k = 0; k < n; k++) {
    bool isStr = args[k].kind() == FmtArg::Kind::Str;
    // The blank needs a non-string on both sides: 1, 2, "a", 3 gives "1 2a3". Custom arguments
    // count as non-strings, although they print as text.
    if (k > 0 && !isStr && args[k - 1].kind() != FmtArg::Kind::Str) out += ' ';
    AppendValue(out, args[k]);
  }
}

}  // namespace utils
