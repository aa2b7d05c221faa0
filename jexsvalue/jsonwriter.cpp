/*
 * Turns a value tree into compact or indented JSON text at the end of a caller's string. The
 * public functions open an Out on that string and call Write, which recurses through objects and
 * arrays and hands scalars to PutScalar, PutText and PutBinary. Those helpers store through Out's
 * raw pointer without bounds checks, so room has to be asked for with Need before the bytes go in.
 * While an Out lives, the string is longer than its real text; the destructor cuts it to what was
 * written, also when a Panic unwinds the writer.
 */
#include "jsonwriter.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "error.h"
#include "numtext.h"

namespace jexsvalue {

namespace {

// Writes through a raw pointer into the caller's string, which is grown
// geometrically and cut to the written length at the end.
class Out {
 public:
  // The text already in s stays, and writing starts behind it. Resizing up to the present capacity
  // makes the memory s already owns usable without a new allocation, and at least 256 bytes are
  // free at the start.
  explicit Out(std::string& s) : s_(s) {
    size_t n = s_.size();
    s_.resize(std::max(s_.capacity(), n + 256));
    p_ = s_.data() + n;
    e_ = s_.data() + s_.size();
  }
  ~Out() { s_.resize(static_cast<size_t>(p_ - s_.data())); }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  // May move the buffer, so a pointer taken from P() earlier is stale after this call. C, Bytes
  // and writes through P() rely on the room asked for here.
  void Need(size_t k) {
    if (static_cast<size_t>(e_ - p_) < k) Grow(k);
  }
  void C(char c) { *p_++ = c; }
  void Bytes(const char* d, size_t n) {
    // Keys and short texts: fixed-size moves instead of a call.
    if (n <= 16) {
      if (n >= 8) {
        // Two moves that may overlap cover 8 to 16 bytes: for n = 11 they write bytes 0-7 and
        // 3-10, and the shared bytes 3-7 get the same values twice.
        uint64_t a, b;
        std::memcpy(&a, d, 8);
        std::memcpy(&b, d + n - 8, 8);
        std::memcpy(p_, &a, 8);
        std::memcpy(p_ + n - 8, &b, 8);
      } else if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, d, 4);
        std::memcpy(&b, d + n - 4, 4);
        std::memcpy(p_, &a, 4);
        std::memcpy(p_ + n - 4, &b, 4);
      } else if (n > 0) {
        p_[0] = d[0];
        p_[n / 2] = d[n / 2];
        p_[n - 1] = d[n - 1];
      }
    } else {
      std::memcpy(p_, d, n);
    }
    p_ += n;
  }
  void Lit(std::string_view s) {
    Need(s.size());
    Bytes(s.data(), s.size());
  }
  void Spaces(size_t n) {
    Need(n);
    std::memset(p_, ' ', n);
    p_ += n;
  }
  char*& P() { return p_; }

 private:
  // The resize may move the buffer, so the offset is taken first and both pointers are set again.
  // With size 256, offset 250 and k = 10 the new size is max(512, 516) = 516.
  void Grow(size_t k) {
    size_t off = static_cast<size_t>(p_ - s_.data());
    s_.resize(std::max(s_.size() * 2, off + k + 256));
    p_ = s_.data() + off;
    e_ = s_.data() + s_.size();
  }

  std::string& s_;
  char* p_;
  char* e_;
};

enum class Esc { None, All, Control };

Esc Normalize(JsonEscapeStyle s) {
  if (s == EscapeNone) return Esc::None;
  return s == EscapeAll ? Esc::All : Esc::Control;
}

inline void PutStored(Out& o, std::string_view s) {
  o.Need(s.size() + 2);
  o.C('"');
  o.Bytes(s.data(), s.size());
  o.C('"');
}

// In ControlBytes 0x1F - 0x20 borrows and sets the top bit, so the byte is flagged, while 0x20
// gives 0. A byte such as 0xC3 also keeps its top bit after the subtraction, but ~x clears it, so
// UTF-8 text is not flagged.
constexpr uint64_t k01 = 0x0101010101010101ULL, k80 = 0x8080808080808080ULL;

// Flags the bytes of x below 0x20 (the lowest flag is exact, which is all a
// yes/no answer needs).
inline uint64_t ControlBytes(uint64_t x) { return (x - 0x20 * k01) & ~x & k80; }

// The rest of an as-read text from the first block with a control byte on:
// control bytes escaped, every other byte as it stands.
[[gnu::noinline]] void PutAsReadEscaping(Out& o, const char* p, size_t n, bool colon) {
  // Need works from the write pointer, so the caller must have moved it past the blocks already
  // copied. The 2 extra bytes are for the closing quote and the colon.
  o.Need(JexCommonLib::MaxEscapedSize(n) + 2);
  for (const char* e = p + n; p < e; p++) {
    if (static_cast<unsigned char>(*p) < 0x20)
      o.P() = JexCommonLib::EscapeJsonTo(o.P(), p, 1, false);
    else
      o.C(*p);
  }
  o.C('"');
  if (colon) o.C(':');
}

// Text as it stood in the JSON read (raw strings, keys in their read form):
// written as it stands, except that control bytes the reader let through
// are escaped, so that the output stays JSON. One pass: each block is
// tested as it is copied. colon: a key, followed by its colon.
inline void PutAsRead(Out& o, std::string_view s, bool colon = false) {
  const char* p = s.data();
  const size_t n = s.size();
  // Room for the text, two quotes and a colon; out is taken after this because Need may move the
  // buffer.
  o.Need(n + 3);
  o.C('"');
  char* out = o.P();
  if (n > 16) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i k1f = _mm_set1_epi8(0x1f), zero = _mm_setzero_si128();
    // x <= 0x1f, unsigned: saturating x - 0x1f is zero.
    auto control = [&](size_t at) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at), x);
      return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_subs_epu8(x, k1f), zero)) != 0;
    };
    // A break leaves i at the block with the control byte, with i + 16 <= n, so the tail test
    // below is skipped. For n = 40, blocks at 0 and 16 are copied, i stops at 32 and the tail
    // block starts at 24.
    for (; i + 16 <= n; i += 16)
      if (control(i)) break;
    // The last block may overlap the one before.
    if (i + 16 > n && !control(n - 16)) i = n;
#else
    auto control = [&](size_t at) {
      uint64_t x;
      std::memcpy(&x, p + at, 8);
      std::memcpy(out + at, &x, 8);
      return ControlBytes(x) != 0;
    };
    for (; i + 8 <= n; i += 8)
      if (control(i)) break;
    if (i + 8 > n && !control(n - 8)) i = n;
#endif
    // The bytes before i hold no control byte and are in place; the slow path writes again from i,
    // over what the failed block already stored.
    if (i < n) {
      o.P() = out + i;
      return PutAsReadEscaping(o, p + i, n - i, colon);
    }
  } else if (n >= 8) {
    // Two overlapping words, as Out::Bytes moves short texts.
    uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + n - 8, 8);
    if (ControlBytes(a) | ControlBytes(b)) return PutAsReadEscaping(o, p, n, colon);
    std::memcpy(out, &a, 8);
    std::memcpy(out + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    if (ControlBytes(a | (uint64_t{b} << 32))) return PutAsReadEscaping(o, p, n, colon);
    std::memcpy(out, &a, 4);
    std::memcpy(out + n - 4, &b, 4);
  } else if (n > 0) {
    const auto c0 = static_cast<unsigned char>(p[0]), c1 = static_cast<unsigned char>(p[n / 2]),
               c2 = static_cast<unsigned char>(p[n - 1]);
    if (c0 < 0x20 || c1 < 0x20 || c2 < 0x20) return PutAsReadEscaping(o, p, n, colon);
    out[0] = static_cast<char>(c0);
    out[n / 2] = static_cast<char>(c1);
    out[n - 1] = static_cast<char>(c2);
  }
  o.P() = out + n;
  o.C('"');
  if (colon) o.C(':');
}

inline void PutText(Out& o, std::string_view s, Esc e) {
  if (e == Esc::None) return PutStored(o, s);
  o.Need(JexCommonLib::MaxEscapedSize(s.size()) + 2);
  o.C('"');
  o.P() = JexCommonLib::EscapeJsonTo(o.P(), s.data(), s.size(), e == Esc::All);
  o.C('"');
}

inline void PutHex(Out& o, std::string_view b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  o.Need(2 * b.size());
  for (unsigned char c : b) {
    o.C(kHex[c >> 4]);
    o.C(kHex[c & 15]);
  }
}

void PutBinary(Out& o, JexValue* v, bool quoted) {
  std::string_view b = v->bin().view();
  if (v->ExtType == 7 || v->ExtType == 19) {
    o.Lit(v->ExtType == 7 ? "{\"$oid\":\"" : "{\"Decimal128\":\"");
    PutHex(o, b.substr(0, v->ExtType == 7 ? 12 : 16));
    o.Lit("\"}");
  } else {
    // The compact writer gives the text as a JSON string.
    if (quoted) o.Lit("\"");
    o.Lit("Bin(");
    PutHex(o, b.substr(0, 12));
    o.Lit(quoted ? ")\"" : ")");
  }
}

void PutScalar(Out& o, JexValue* v, Esc e, bool dateForm, bool indent) {
  switch (v->Type()) {
    case TypeString: return PutText(o, v->str().view(), e);
    case TypeRawString: return PutAsRead(o, v->str().view());
    case TypeInt:
      // The longest int64, -9223372036854775808, has 20 characters.
      o.Need(24);
      o.P() = PutIntText(o.P(), v->simpleV.i);
      return;
    case TypeFloat:
      o.Need(kMaxFloatText);
      o.P() = PutFloatText(o.P(), static_cast<double>(v->simpleV.f));
      return;
    case TypeDouble:
      o.Need(kMaxFloatText);
      o.P() = PutFloatText(o.P(), v->simpleV.d);
      return;
    case TypeDateTime:
      o.Need(64);
      if (dateForm) {
        o.Bytes("\"/Date(", 7);
        o.P() = PutIntText(o.P(), DelphiToUnixMillis(v->simpleV.d));
        o.Bytes(")/\"", 3);
      } else {
        o.C('"');
        o.P() = PutDelphiText(o.P(), v->simpleV.d);
        o.C('"');
      }
      return;
    case TypeBinary: return PutBinary(o, v, !indent);
    case TypeTrue: return o.Lit("true");
    case TypeFalse: return o.Lit("false");
    case TypeNaN: return o.Lit("NaN");
    case TypeInf: return o.Lit("Inf");
    default: return o.Lit("null");  // null, extension values
  }
}

template <bool Indent>
void Write(Out& o, JexValue* v, Esc e, bool dateForm, int level) {
  if (!v) return o.Lit("null");
  const ValueType t = v->Type();
  if (t == TypeString) return PutText(o, v->str().view(), e);
  if (t != TypeObject && t != TypeArray) return PutScalar(o, v, e, dateForm, Indent);
  // The root normally stands at level 0, so 1000 nested containers pass and the next one panics. A
  // start level given to formatValue uses up part of this depth.
  if (level >= kMaxNestingDepth) throw utils::Panic("value tree nested too deeply to write");
  const char open = t == TypeObject ? '{' : '[';
  const char close = t == TypeObject ? '}' : ']';
  const size_t n = static_cast<size_t>(v->Count());
  const size_t inner = 2 * static_cast<size_t>(level + 1);
  // Has to run before the loop, which asks keysUnescaped() to decide how keys are written.
  if (t == TypeObject && e == Esc::None) v->obj().UnEscapestrs();
  o.Need(1);
  o.C(open);
  if (n == 0) {
    // An empty container still spans lines: at level 0 it comes out as the open bracket, CR LF CR
    // LF and the close bracket.
    if (Indent) {
      o.Lit("\r\n\r\n");
      o.Spaces(inner - 2);
    }
    o.Need(1);
    o.C(close);
    return;
  }
  if (Indent) o.Lit("\r\n");
  for (size_t i = 0; i < n; i++) {
    if (i) {
      if (Indent) {
        o.Lit(",\r\n");
      } else {
        o.Need(1);
        o.C(',');
      }
    }
    if (Indent) o.Spaces(inner);
    JexValue* child;
    if (t == TypeObject) {
      VObject& obj = v->obj();
      const strkv& kv = obj.At(i);
      if (!obj.keysUnescaped()) {
        PutAsRead(o, kv.K.view(), true);
      } else {
        if (e != Esc::None)
          PutText(o, kv.K.view(), e);
        else
          PutStored(o, kv.K.view());
        o.Need(1);
        o.C(':');
      }
      child = kv.V.get();
    } else {
      child = v->arr().At(i).get();
    }
    // Scalars without a call of their own.
    const ValueType ct = child ? child->Type() : TypeObject;
    if (ct == TypeString)
      PutText(o, child->str().view(), e);
    else if (ct != TypeObject && ct != TypeArray)
      PutScalar(o, child, e, dateForm, Indent);
    else
      Write<Indent>(o, child, e, dateForm, level + 1);
  }
  if (Indent) {
    o.Lit("\r\n");
    o.Spaces(inner - 2);
  }
  o.Need(1);
  o.C(close);
}

}  // namespace

std::string& Value2Json(JexValue* v, JsonEscapeStyle style, bool dateForm, std::string& buf) {
  {
    Out o(buf);
    Write<false>(o, v, Normalize(style), dateForm, 0);
  }
  return buf;
}

std::string Value2Json(JexValue* v, JsonEscapeStyle style, bool dateForm) {
  std::string buf;
  buf.reserve(256);
  Value2Json(v, style, dateForm, buf);
  return buf;
}

// The opening bracket is written where buf ends, without indentation; level sets the blanks of
// what follows. At level 2 members get 6 blanks and the closing bracket 4, and a negative level
// counts as 0.
std::string& formatValue(JexValue* v, JsonEscapeStyle style, bool dateForm, std::string& buf,
                         int level) {
  {
    Out o(buf);
    Write<true>(o, v, Normalize(style), dateForm, level < 0 ? 0 : level);
  }
  return buf;
}

std::string& Value2FormatJson(JexValue* v, JsonEscapeStyle style, bool dateForm, std::string& buf) {
  return formatValue(v, style, dateForm, buf, 0);
}

std::string Value2FormatJson(JexValue* v, JsonEscapeStyle style, bool dateForm) {
  std::string buf;
  buf.reserve(256);
  formatValue(v, style, dateForm, buf, 0);
  return buf;
}

}  // namespace jexsvalue
