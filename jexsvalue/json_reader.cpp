#include "json_reader.h"

#include <cstring>
#include <limits>

#include "fileutil.h"
#include "jsonscan.h"
#include "jsonwriter.h"
#include "numparse.h"
#include "valuecache.h"

namespace jexsvalue {

std::string_view String(JsonErrType t) {
  switch (t) {
    case JsonErrObjectEnd: return "缺少对象的结束返回符}";
    case JsonErrArrayEnd: return "缺少数组结构的结束返回符]";
    case JsonErrKeyStart: return "缺少键值开始的\"";
    case JsonErrKeyEnd: return "缺少键值结束的\"";
    case JsonErrStringStart: return "缺少字符串开始\"";
    case JsonErrStringEnd: return "缺少字符串结束\"";
    case JsonErrKeySeparator: return "缺少键值分隔符：";
    case JsonErrValueSeparator: return "缺少值分隔符,";
    default: return "未知的错误";
  }
}

std::string ErrorParseJson::Error() const {
  std::string_view near;
  if (InvalidIndex >= 0 && static_cast<size_t>(InvalidIndex) < parseB.size())
    near = parseB.substr(static_cast<size_t>(InvalidIndex), 32);
  return utils::Sprintf("解析在数据%s处发生错误：%s", near, String(Type));
}

namespace {

// Byte classes: white space (blank, tab, LF, CR) and the bytes of a number
// run (0-9 + - . e E).
enum : uint8_t { kWhite = 1, kNumRun = 2 };
struct ByteClasses {
  uint8_t t[256] = {};
  constexpr ByteClasses() {
    for (int c : {' ', '\t', '\n', '\r'}) t[c] = kWhite;
    for (int c = '0'; c <= '9'; c++) t[c] = kNumRun;
    for (int c : {'+', '-', '.', 'e', 'E'}) t[c] = kNumRun;
  }
};
constexpr ByteClasses kClass;

inline bool IsWhite(char c) { return kClass.t[static_cast<uint8_t>(c)] & kWhite; }
inline bool IsRunByte(char c) { return kClass.t[static_cast<uint8_t>(c)] & kNumRun; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

inline bool EqualFold3(const char* p, const char* w) {
  return (p[0] | 0x20) == w[0] && (p[1] | 0x20) == w[1] && (p[2] | 0x20) == w[2];
}

constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// What one read left behind when it failed.
struct Failure {
  bool failed = false;
  bool general = false;
  JsonErrType kind = JsonErrUnknown;
  const char* at = nullptr;  // start of the unread input; none: empty
};

// One read. Cached: nodes from cache_, each held by its parent through the
// reference it was born with (no count is touched); otherwise standalone
// nodes, each held by its parent.
template <bool Cached>
class Reader {
 public:
  // heapText (with a cache): long texts are copied onto the heap, not into
  // the cache's arena.
  Reader(std::string_view in, jexsvalue::ValueCache* cache, bool viewText, bool heapText = false)
      : p_(in.data()), end_(in.data() + in.size()), cache_(cache), view_(viewText), heap_(heapText) {}

  Failure& failure() { return f_; }
  const char* end() const { return end_; }
  const char*& pos() { return p_; }

  void SkipWhite() { p_ = jsonscan::SkipWhite(p_, end_); }

  // Reads the value at p_ (which is not white space and not the end). Returns
  // the node made, also when the read failed inside it, so that the caller
  // takes it over; none when nothing was made.
  JexValue* Parse(int depth) {
    switch (*p_) {
      case '{': {
        if (depth >= kMaxNestingDepth) return General();
        ++p_;
        JexValue* n = NewNode(TypeObject);
        FillObject(n, depth);
        return n;
      }
      case '[': {
        if (depth >= kMaxNestingDepth) return General();
        ++p_;
        JexValue* n = NewNode(TypeArray);
        FillArray(n, depth);
        return n;
      }
      default: {
        Scalar s;
        if (!ReadScalar(s)) return nullptr;
        if (s.shared) return s.shared;
        JexValue* n = NewNode(s.type);
        Store(n, s);
        return n;
      }
    }
  }

  // Reads the value at p_ into n, which takes its type.
  void ParseInto(JexValue* n) {
    if (*p_ == '{' || *p_ == '[') {
      const bool obj = *p_++ == '{';
      n->Reset(obj ? TypeObject : TypeArray);
      obj ? FillObject(n, 0) : FillArray(n, 0);
      return;
    }
    Scalar s;
    if (!ReadScalar(s)) return;
    n->Reset(s.shared ? s.shared->Type() : s.type);
    if (!s.shared) Store(n, s);
  }

  bool Fail(JsonErrType kind, const char* at) {
    f_.failed = true;
    f_.kind = kind;
    f_.at = at;
    return false;
  }
  JexValue* General() {
    f_.failed = true;
    f_.general = true;
    return nullptr;
  }

 private:
  struct Scalar {
    JexValue* shared = nullptr;
    ValueType type = TypeNull;
    JexValue::Simple num{};
    std::string_view text;
  };

  [[gnu::always_inline]] JexValue* NewNode(ValueType t) {
    if constexpr (Cached) {
      return cache_->TakeRecord(t);
    } else {
      return getValue(nullptr, t).release();
    }
  }

  [[gnu::always_inline]] ValRef Ref(const JexValue* holder, JexValue* v) {
    if (Cached || v->IsShared()) return ValRef::SameSlab(v);
    return ValRef::Adopt(holder, JexRef::Adopt(v));
  }

  [[gnu::always_inline]] void SetText(JStr& dst, std::string_view s) {
    if constexpr (Cached) {
      if (view_)
        dst.SetView(s);
      else if (s.size() <= JStr::kInline || heap_)
        dst.Set(s);
      else
        dst.SetView(cache_->CopyText(s));
    } else {
      dst.Set(s);
    }
  }

  [[gnu::always_inline]] void Store(JexValue* n, const Scalar& s) {
    if (s.type == TypeRawString)
      SetText(n->str(), s.text);
    else
      n->simpleV = s.num;
  }

  // After "{".
  bool FillObject(JexValue* o, int depth) {
    const char* at = p_;
    SkipWhite();
    if (p_ == end_) return Fail(JsonErrObjectEnd, at);
    if (*p_ == '}') {
      ++p_;
      return true;
    }
    VObject& members = o->obj();
    for (;;) {
      if (p_ == end_ || *p_ != '"') return Fail(JsonErrKeyStart, at);
      ++p_;
      std::string_view key;
      if (!ReadQuoted(key)) return Fail(JsonErrKeyEnd, nullptr);
      at = p_;
      SkipWhite();
      if (p_ == end_ || *p_ != ':') return Fail(JsonErrKeySeparator, at);
      ++p_;
      SkipWhite();
      if (p_ == end_) return Fail(JsonErrObjectEnd, nullptr);
      strkv& kv = members.getKv();
      SetText(kv.K, key);
      JexValue* v = Parse(depth + 1);
      if (v) kv.V = Ref(o, v);
      if (f_.failed) return false;
      at = p_;
      SkipWhite();
      if (p_ == end_) return Fail(JsonErrObjectEnd, at);
      if (*p_ == ',') {
        at = ++p_;
        SkipWhite();
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      return Fail(JsonErrValueSeparator, at);
    }
  }

  // After "[".
  bool FillArray(JexValue* a, int depth) {
    const char* at = p_;
    SkipWhite();
    if (p_ == end_) return Fail(JsonErrArrayEnd, at);
    if (*p_ == ']') {
      ++p_;
      return true;
    }
    ElemList& elems = a->arr();
    for (;;) {
      if (p_ == end_) return Fail(JsonErrObjectEnd, nullptr);
      JexValue* v = Parse(depth + 1);
      if (v) elems.Append(Ref(a, v));
      if (f_.failed) return false;
      at = p_;
      SkipWhite();
      if (p_ == end_) return Fail(JsonErrArrayEnd, at);
      if (*p_ == ',') {
        ++p_;
        SkipWhite();
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      return Fail(JsonErrValueSeparator, at);
    }
  }

  // After an opening quote: up to the first quote after an even number of
  // backslashes. The text is taken as it stands.
  [[gnu::always_inline]] bool ReadQuoted(std::string_view& out) {
    const char* start = p_;
    const char* s = p_;
    for (;;) {
      const char* q = jsonscan::FindQuote(s, end_);
      if (!q) return false;
      const char* b = q;
      while (b > start && b[-1] == '\\') --b;
      if (((q - b) & 1) == 0) {
        out = {start, static_cast<size_t>(q - start)};
        p_ = q + 1;
        return true;
      }
      s = q + 1;
    }
  }

  bool Word(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    return true;
  }

  [[gnu::always_inline]] bool ReadScalar(Scalar& s) {
    switch (*p_) {
      case '"': {
        ++p_;
        if (!ReadQuoted(s.text)) return Fail(JsonErrStringEnd, nullptr);
        if (s.text.size() >= 5 && (s.text[0] == 'D' || s.text[0] == '/')) {
          const double d = ParserJsonTime(s.text);
          if (d >= 0) {
            s.type = TypeDateTime;
            s.num.d = d;
            return true;
          }
        }
        s.type = TypeRawString;
        return true;
      }
      case 't':
        if (Word("true")) return s.shared = valueTrue, true;
        return General(), false;
      case 'f':
        if (Word("false")) return s.shared = valueFalse, true;
        return General(), false;
      case 'n':
        if (Word("null")) return s.shared = valueNull, true;
        if (Word("nan")) return s.shared = valueNaN, true;
        return General(), false;
      default: return ReadNumber(s);
    }
  }

  // The number is the longest run of the bytes 0-9 + - . e E: an optional
  // minus, digits, an optional point with digits (none only before an
  // exponent), an optional exponent with an optional sign. An empty run or a
  // lone sign may be followed by the words inf or nan.
  [[gnu::always_inline]] bool ReadNumber(Scalar& s) {
    const char* const start = p_;
    const char* i = start;
    const bool neg = *i == '-';
    if (neg) ++i;
    if (i == end_ || !IsDigit(*i)) return ReadWord(s);
    uint64_t mant = 0;
    int digits = 0;
    for (; i < end_ && IsDigit(*i); ++i, ++digits)
      if (digits < 19) mant = mant * 10 + static_cast<unsigned>(*i - '0');
    bool isFloat = false;
    int fracDigits = 0;
    if (i < end_ && *i == '.') {
      isFloat = true;
      ++i;
      for (; i < end_ && IsDigit(*i); ++i, ++fracDigits, ++digits)
        if (digits < 19) mant = mant * 10 + static_cast<unsigned>(*i - '0');
      if (fracDigits == 0 && (i == end_ || (*i != 'e' && *i != 'E'))) return General(), false;
    }
    int64_t exp = 0;
    if (i < end_ && (*i == 'e' || *i == 'E')) {
      isFloat = true;
      ++i;
      bool expNeg = false;
      if (i < end_ && (*i == '+' || *i == '-')) expNeg = *i++ == '-';
      if (i == end_ || !IsDigit(*i)) return General(), false;
      for (; i < end_ && IsDigit(*i); ++i)
        if (exp < 100000) exp = exp * 10 + (*i - '0');
      if (expNeg) exp = -exp;
    }
    // The run goes on where the number ends: malformed.
    if (i < end_ && IsRunByte(*i)) return General(), false;
    p_ = i;
    const std::string_view run(start, static_cast<size_t>(i - start));
    if (!isFloat) {
      if (digits <= 18) {
        s.type = TypeInt;
        s.num.i = neg ? -static_cast<int64_t>(mant) : static_cast<int64_t>(mant);
        return true;
      }
      auto [v, err] = JexCommonLib::StrictParseInt64(run);
      if (!err) {
        s.type = TypeInt;
        s.num.i = v;
        return true;
      }
      s.type = TypeDouble;
      s.num.d = JexCommonLib::StrictParseFloat64(run).first;
      return true;
    }
    s.type = TypeDouble;
    // Exact operands give a correctly rounded quotient or product; anything
    // else goes to the correctly rounding parse.
    const int64_t e10 = exp - fracDigits;
    if (digits <= 19 && mant <= (uint64_t{1} << 53) && e10 >= -22 && e10 <= 22) {
      double d = static_cast<double>(mant);
      d = e10 < 0 ? d / kExactPow10[-e10] : d * kExactPow10[e10];
      s.num.d = neg ? -d : d;
      return true;
    }
    s.num.d = JexCommonLib::StrictParseFloat64(run).first;
    return true;
  }

  // An empty run or a lone sign, then inf or nan; any other run is malformed.
  bool ReadWord(Scalar& s) {
    const char* q = p_;
    while (q < end_ && IsRunByte(*q)) ++q;
    const size_t n = static_cast<size_t>(q - p_);
    if (n > 1 || (n == 1 && *p_ != '+' && *p_ != '-') || end_ - q < 3) return General(), false;
    if (EqualFold3(q, "inf")) {
      // The shared Inf has no sign: a negative one is kept as a double.
      if (n == 1 && *p_ == '-') {
        s.type = TypeDouble;
        s.num.d = -std::numeric_limits<double>::infinity();
      } else {
        s.shared = valueInf;
      }
    } else if (EqualFold3(q, "nan"))
      s.shared = valueNaN;
    else
      return General(), false;
    p_ = q + 3;
    return true;
  }

  const char* p_;
  const char* end_;
  jexsvalue::ValueCache* cache_;
  bool view_;
  bool heap_;
  Failure f_;
};

utils::Error ToError(const Failure& f, const char* end) {
  if (f.general) return utils::Error(std::string(kJsonFormatError));
  ErrorParseJson e;
  e.Type = f.kind;
  if (f.at) {
    e.parseB = std::string_view(f.at, static_cast<size_t>(end - f.at));
    size_t i = 0;
    while (i < e.parseB.size() && IsWhite(e.parseB[i])) i++;
    e.InvalidIndex = static_cast<int64_t>(i);
  }
  return utils::Error(e.Error());
}

// The place of a failed read r over data.
template <class R>
JsonFailurePlace PlaceOf(R& r, std::string_view data) {
  const Failure& f = r.failure();
  JsonFailurePlace place;
  const char* at = f.at ? f.at : r.pos();
  while (at < r.end() && IsWhite(*at)) at++;
  place.Offset = static_cast<size_t>(at - data.data());
  place.Reason = f.general ? std::string(kJsonFormatError) : std::string(String(f.kind));
  return place;
}

template <bool Cached>
std::pair<JexRef, utils::Error> ReadDocument(std::string_view data, jexsvalue::ValueCache* cache, bool view,
                                             JsonFailurePlace* place = nullptr) {
  Reader<Cached> r(data, cache, view);
  r.SkipWhite();
  if (r.pos() == r.end()) {
    r.Fail(JsonErrObjectEnd, nullptr);
    if (place) *place = PlaceOf(r, data);
    return {nullptr, ToError(r.failure(), r.end())};
  }
  JexValue* v = r.Parse(0);
  // Taken over at once, so that a failed read lets go of what it made.
  // A node from the cache is born with the reference the handle takes.
  JexRef root = Cached && v && !v->IsShared() ? cache->Own(v) : Cached ? JexRef(v) : JexRef::Adopt(v);
  if (!r.failure().failed) {
    const char* after = r.pos();
    r.SkipWhite();
    if (r.pos() != r.end()) r.Fail(JsonErrUnknown, after);
  }
  if (r.failure().failed) {
    if (place) *place = PlaceOf(r, data);
    return {nullptr, ToError(r.failure(), r.end())};
  }
  return {std::move(root), {}};
}

}  // namespace

std::pair<JexRef, utils::Error> NewValueFromJsonPlaced(std::string_view data, JsonFailurePlace& place) {
  return ReadDocument<false>(data, nullptr, false, &place);
}

std::pair<JexRef, utils::Error> NewValueFromJson(std::string_view data, bool useCache, bool shareText) {
  if (!useCache) return ReadDocument<false>(data, nullptr, false);
  CacheRef c = getCache();
  if (shareText) data = c->KeepBytes(data);
  return ReadDocument<true>(data, c.get(), shareText);
}

std::pair<JexRef, utils::Error> NewValueFromJsonFile(const std::string& path, bool useCache) {
  auto [data, err] = utils::ReadRegularFile(path, utils::kConfigFileMaxBytes);
  if (err) return {nullptr, err};
  std::string_view in(data);
  if (in.size() > 2 && in.substr(0, 3) == "\xEF\xBB\xBF") in.remove_prefix(3);
  return NewValueFromJson(in, useCache, false);
}

namespace {

// Reads into v (see parseJson2Value); whole: text after the value other than
// white space is an error, as for NewValueFromJson.
utils::Error ReadInto(JexValue* v, std::string_view data, bool shareText, bool whole) {
  if (!v) return {};
  if (v->IsShared()) {
    // Read all the same (for the error), into nothing.
    JexRef scratch = getValue(nullptr, TypeNull);
    return ReadInto(scratch.get(), data, false, whole);
  }
  jexsvalue::ValueCache* c = v->ValueCache();
  auto run = [&](auto& r) -> utils::Error {
    r.SkipWhite();
    if (r.pos() == r.end()) {
      r.Fail(JsonErrObjectEnd, nullptr);
    } else {
      r.ParseInto(v);
      if (whole && !r.failure().failed) {
        const char* after = r.pos();
        r.SkipWhite();
        if (r.pos() != r.end()) r.Fail(JsonErrUnknown, after);
      }
    }
    return r.failure().failed ? ToError(r.failure(), r.end()) : utils::Error();
  };
  if (c) {
    // The old content goes first (the slab is rewound when nothing else
    // holds it); input that lives in this slab is read from a copy.
    std::string own;
    if (c->HoldsText(data.data())) data = own.assign(data);
    v->Clear();
    const bool arena = c->ArenaOpen();
    if (shareText && arena) data = c->KeepBytes(data);
    Reader<true> r(data, c, shareText && arena, !arena);
    return run(r);
  }
  Reader<false> r(data, nullptr, false);
  return run(r);
}

}  // namespace

utils::Error parseJson2Value(JexValue* v, std::string_view data, bool shareText) {
  return ReadInto(v, data, shareText, false);
}

utils::Error parseJsonDocument(JexValue* v, std::string_view data, bool shareText) {
  return ReadInto(v, data, shareText, true);
}

}  // namespace jexsvalue
