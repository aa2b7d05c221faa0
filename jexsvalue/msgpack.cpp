/*
 * Reads MessagePack bytes into a value tree and writes a tree back as MessagePack.
 * parseMsgPack2Value sets up a Reader whose ReadInto decodes the root; FillMap and FillArray fetch
 * their children through ReadNew, which calls them again for nested containers. The Reader moves
 * one pointer through the input and keeps the first error, at which the recursion unwinds and
 * leaves what was read so far in the tree. Writer walks a tree and appends to the caller's string,
 * choosing forms by size. Both stop at the same nesting depth, the Reader with an error and the
 * Writer with a Panic.
 */
#include "msgpack.h"

#include <bit>
#include <cstring>
#include <limits>

#include "jsonwriter.h"
#include "keyindex.h"
#include "valuecache.h"

namespace jexsvalue {

namespace {

constexpr std::string_view kErrReadCode = "msgpack: readCode Error";
constexpr std::string_view kErrInteger = "msgpack: parse integer error";
constexpr std::string_view kErrObjectLen = "msgpack: parse Object length Error";
constexpr std::string_view kErrKeyKind = "currently only string can be a map key";
constexpr std::string_view kErrCode = "msgpack: invalidate msgpack code";

// The first byte is the most significant: 01 02 gives 0x0102 = 258. n must be at most 8, or the
// leading bytes are shifted out.
uint64_t LoadBE(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) v = (v << 8) | p[i];
  return v;
}

// One value's code and what follows it directly: a scalar, or the count of
// a map or array.
struct Item {
  JexValue* shared = nullptr;  // nil, true, false
  ValueType type = TypeNull;
  JexValue::Simple num{};
  std::string_view bytes;  // text of a string, bytes of a bin or an extension
  uint32_t count = 0;      // members or elements
};

class Reader {
 public:
  Reader(std::string_view in, jexsvalue::ValueCache* cache, bool view)
      : p_(reinterpret_cast<const uint8_t*>(in.data())),
        end_(p_ + in.size()),
        cache_(cache),
        view_(view),
        arena_(cache && cache->ArenaOpen()) {}

  const utils::Error& err() const { return err_; }

  // Reads the value into n, which takes its type.
  void ReadInto(JexValue* n) {
    Item it;
    // A failure here leaves n as it was; one met later, inside a map or array, leaves n partly
    // filled.
    if (!ReadItem(it)) return;
    if (it.shared) return n->Reset(it.shared->Type());
    n->Reset(it.type);
    if (it.type == TypeObject)
      FillMap(n, it.count, 0);
    else if (it.type == TypeArray)
      FillArray(n, it.count, 0);
    else
      Store(n, it);
  }

 private:
  size_t Left() const { return static_cast<size_t>(end_ - p_); }

  // Keeps the first error, so a later one does not replace it. Returns false so that callers can
  // fail in a single return statement.
  bool Fail(std::string_view text) {
    if (!err_) err_ = utils::Error(std::string(text));
    return false;
  }
  bool Fail(utils::Error e) {
    if (!err_) err_ = std::move(e);
    return false;
  }

  // n bytes, big-endian, as an unsigned number.
  bool Take(size_t n, uint64_t& v, std::string_view errText) {
    if (Left() < n) return Fail(errText);
    v = LoadBE(p_, n);
    p_ += n;
    return true;
  }

  bool ReadCode(MsgPackCode& code) {
    if (p_ == end_) return Fail(kErrReadCode);
    code.c = *p_++;
    return true;
  }

  // The length of a string (or key) after its code.
  bool StrLen(MsgPackCode code, uint64_t& n) {
    if (code.IsFixedStr()) {
      n = code.c & 0x1f;
      return true;
    }
    // 0xd9, 0xda and 0xdb are followed by a length of 1, 2 and 4 bytes, which the shift yields.
    // Codes other than string codes must not get here.
    return Take(size_t{1} << (code.c - 0xd9), n, kErrObjectLen);
  }

  // n bytes of a string (or key), a bin or an extension.
  bool StrBytes(uint64_t n, std::string_view& out) {
    return Chunk(n, out, "msgpack: string data truncated,totalen=%d,realLen=%d");
  }
  bool BinBytes(uint64_t n, std::string_view& out) {
    return Chunk(n, out, "msgpack: binay data truncated,totalen=%d,realLen=%d");
  }
  // out points into the input; whether the bytes are copied is settled later, in Store and
  // FillMap. Comparing n with Left() rather than adding it to p_ keeps a huge length from running
  // the pointer past the end.
  bool Chunk(uint64_t n, std::string_view& out, std::string_view errFormat) {
    if (Left() < n) return Fail(utils::Errorf(errFormat, n, Left()));
    out = {reinterpret_cast<const char*>(p_), n};
    p_ += n;
    return true;
  }

  // The payload length of an extension.
  bool ExtLen(MsgPackCode code, uint64_t& n) {
    switch (code.c) {
      case 0xd4: n = 1; return true;
      case 0xd5: n = 2; return true;
      case 0xd6: n = 4; return true;
      case 0xd7: n = 8; return true;
      case 0xd8: n = 16; return true;
      case 0xc7: return Take(1, n, kErrInteger);
      case 0xc8: return Take(2, n, kErrInteger);
      case 0xc9: return Take(4, n, kErrInteger);
      default: return Fail(utils::Errorf("msgpack: invalid code=%x decoding ext length", code.c));
    }
  }

  bool ReadExt(MsgPackCode code, Item& it) {
    uint64_t n = 0;
    if (!ExtLen(code, n)) return false;
    std::string_view all;  // the type byte and the payload
    // The length in the input leaves out the type byte, hence n + 1; so all[0] exists even for an
    // empty payload.
    if (!BinBytes(n + 1, all)) return false;
    const auto extType = static_cast<int8_t>(all[0]);
    const auto* d = reinterpret_cast<const uint8_t*>(all.data() + 1);
    // Timestamps: fixext 4, fixext 8, or ext 8 of 12 bytes.
    if (code.IsTime(extType) && (code.c != 0xc7 || n == 12)) {
      int64_t sec;
      int64_t nsec = 0;
      if (code.c == 0xd6) {
        sec = static_cast<int64_t>(LoadBE(d, 4));
      } else if (code.c == 0xd7) {
        // The upper 30 bits hold nanoseconds and the lower 34 bits seconds: v = 0x400000005 gives
        // nsec 1 and sec 5.
        const uint64_t v = LoadBE(d, 8);
        nsec = static_cast<int64_t>(v >> 34);
        sec = static_cast<int64_t>(v & ((uint64_t{1} << 34) - 1));
      } else {
        nsec = static_cast<int64_t>(LoadBE(d, 4));
        sec = static_cast<int64_t>(LoadBE(d + 4, 8));
      }
      it.type = TypeDateTime;
      it.num.d = Time2DelphiTime(utils::Time::FromUnix(sec, nsec, utils::Location::Local()));
      return true;
    }
    it.type = TypeExt;
    it.bytes = all;
    return true;
  }

  // Reads a code and what follows it directly.
  bool ReadItem(Item& it) {
    MsgPackCode code{};
    if (!ReadCode(code)) return false;
    const uint8_t c = code.c;
    uint64_t v = 0;
    if (c <= 0x7f || c >= 0xe0) {
      it.type = TypeInt;
      it.num.i = static_cast<int8_t>(c);
      return true;
    }
    if (code.IsMap() || code.IsArray()) {
      it.type = code.IsMap() ? TypeObject : TypeArray;
      if (c <= 0x9f) {
        it.count = c & 0x0f;
        return true;
      }
      const size_t w = (c == 0xdc || c == 0xde) ? 2 : 4;
      if (!Take(w, v, code.IsMap() ? kErrObjectLen : kErrInteger)) return false;
      it.count = static_cast<uint32_t>(v);
      return true;
    }
    if (code.IsStr()) {
      it.type = TypeString;
      return StrLen(code, v) && StrBytes(v, it.bytes);
    }
    if (code.IsExt()) return ReadExt(code, it);
    switch (c) {
      case 0xc0: it.shared = valueNull; return true;
      case 0xc2: it.shared = valueFalse; return true;
      case 0xc3: it.shared = valueTrue; return true;
      case 0xc4:
      case 0xc5:
      case 0xc6:
        it.type = TypeBinary;
        return Take(size_t{1} << (c - 0xc4), v, kErrInteger) && BinBytes(v, it.bytes);
      case 0xca:
        if (!Take(4, v, kErrInteger)) return false;
        it.type = TypeFloat;
        it.num.f = std::bit_cast<float>(static_cast<uint32_t>(v));
        return true;
      case 0xcb:  // float 64
      case 0xcc:
      case 0xcd:
      case 0xce:
      case 0xcf:
        if (!Take(c == 0xcb ? 8 : size_t{1} << (c - 0xcc), v, kErrInteger)) return false;
        it.type = c == 0xcb ? TypeDouble : TypeInt;
        it.num.bits = v;
        return true;
      case 0xd0:
      case 0xd1:
      case 0xd2:
      case 0xd3: {
        const size_t w = size_t{1} << (c - 0xd0);
        if (!Take(w, v, kErrInteger)) return false;
        // Sign-extend from w bytes.
        const unsigned shift = static_cast<unsigned>(64 - 8 * w);
        it.type = TypeInt;
        // For the bytes d0 fe, w is 1 and shift is 56: the byte moves to the top, and the signed
        // shift back gives -2.
        it.num.i = static_cast<int64_t>(v << shift) >> shift;
        return true;
      }
      default:  // 0xc1, never used by the format
        return Fail(kErrCode);
    }
  }

  // Without a cache the new record comes released from its JexRef, so the caller owns it until Ref
  // adopts it.
  JexValue* NewNode(ValueType t) {
    if (cache_) return cache_->TakeRecord(t);
    return getValue(nullptr, t).release();
  }

  // Wraps v for a slot of holder. A record made without a cache was released by NewNode and is
  // taken into ownership again here; cache records and shared values did not come that way, so
  // they are not adopted.
  ValRef Ref(const JexValue* holder, JexValue* v) {
    if (cache_ || v->IsShared()) return ValRef::SameSlab(v);
    return ValRef::Adopt(holder, JexRef::Adopt(v));
  }

  std::string_view Keep(std::string_view s) { return view_ || !cache_ ? s : cache_->CopyText(s); }

  void Store(JexValue* n, const Item& it) {
    switch (it.type) {
      case TypeString:
        if (arena_ && it.bytes.size() > JStr::kInline)
          n->str().SetView(Keep(it.bytes));
        else
          n->str().Set(it.bytes);
        break;
      case TypeBinary:
      case TypeExt:
        if (arena_)
          n->bin().SetView(Keep(it.bytes));
        else
          n->bin().Set(it.bytes);
        break;
      default: n->simpleV = it.num; break;
    }
  }

  // Reads the next value as a record of its own (or a shared one). A map or
  // array is returned also when reading inside it failed; none when nothing
  // was made.
  JexValue* ReadNew(int depth) {
    Item it;
    if (!ReadItem(it)) return nullptr;
    if (it.shared) return it.shared;
    if (it.type == TypeObject || it.type == TypeArray) {
      // The root is at depth 0 and children one deeper, so 1000 nested containers are read, as
      // many as Writer accepts. Nothing has been made yet, so null is returned along with the
      // error.
      if (depth >= kMaxNestingDepth) return Fail(kErrCode), nullptr;
      JexValue* n = NewNode(it.type);
      // n goes back to the caller even if filling failed: the caller attaches it before checking
      // err_, so a partly read container has an owner.
      it.type == TypeObject ? FillMap(n, it.count, depth) : FillArray(n, it.count, depth);
      return n;
    }
    JexValue* n = NewNode(it.type);
    Store(n, it);
    return n;
  }

  // A bin is accepted as a key from the second member on; the first key has to be a string, and
  // the error text differs in the same way.
  bool ReadKey(bool first, std::string_view& key) {
    MsgPackCode code{};
    if (!ReadCode(code)) return false;
    uint64_t n = 0;
    if (code.IsStr()) {
      if (!StrLen(code, n)) return false;
    } else if (code.IsBin() && !first) {
      if (!Take(size_t{1} << (code.c - 0xc4), n, kErrObjectLen)) return false;
    } else {
      return Fail(first ? kErrKeyKind : kErrObjectLen);
    }
    return StrBytes(n, key);
  }

  // count bounds the loop and is not used to reserve memory, so a large count with little data
  // behind it ends with an error at the first missing key. A member whose value yields no record
  // is left out.
  bool FillMap(JexValue* o, uint32_t count, int depth) {
    VObject& members = o->obj();
    // The keys read here are plain text, never in an escaped form.
    members.UnEscapestrs();
    KeyIndex index(members);
    for (uint32_t i = 0; i < count; i++) {
      std::string_view key;
      if (!ReadKey(i == 0, key)) return false;
      JexValue* v = ReadNew(depth + 1);
      if (v) {
        const int64_t at = index.Find(key);
        if (at >= 0) {
          // A repeated key keeps its first position and takes the last value: a:1, b:2, a:3 gives
          // a:3, b:2. The old value is dropped after the slot holds the new one.
          ValRef& slot = members.At(static_cast<size_t>(at)).V;
          ValRef old = slot;
          slot = Ref(o, v);
          old.Drop();
        } else {
          strkv& kv = members.getKv();
          if (arena_ && key.size() > JStr::kInline)
            kv.K.SetView(Keep(key));
          else
            kv.K.Set(key);
          kv.V = Ref(o, v);
          // The index hashes the key through the member's position, so the key has to be set
          // before this call.
          index.Appended();
        }
      }
      if (err_) return false;
    }
    return true;
  }

  bool FillArray(JexValue* a, uint32_t count, int depth) {
    ElemList& elems = a->arr();
    for (uint32_t i = 0; i < count; i++) {
      JexValue* v = ReadNew(depth + 1);
      if (v) elems.Append(Ref(a, v));
      if (err_) return false;
    }
    return true;
  }

  const uint8_t* p_;
  const uint8_t* const end_;
  jexsvalue::ValueCache* const cache_;
  const bool view_;
  const bool arena_;  // texts may go to the cache's arena
  utils::Error err_;
};

// ---- writing ----

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void Value(JexValue* v, int depth) {
    if (!v) return Byte(0xc0);
    switch (v->Type()) {
      case TypeObject: {
        if (depth >= kMaxNestingDepth) throw utils::Panic("value tree nested too deeply to write");
        VObject& o = v->obj();
        // Keys are written as plain text, so an object whose keys are still in their read form is
        // changed here, in the tree itself.
        o.UnEscapestrs();
        Header(o.Count(), 0x80, 0xde);
        for (size_t i = 0; i < o.Count(); i++) {
          Str(o.At(i).Key());
          Value(o.At(i).Value(), depth + 1);
        }
        return;
      }
      case TypeArray: {
        if (depth >= kMaxNestingDepth) throw utils::Panic("value tree nested too deeply to write");
        ElemList& a = v->arr();
        Header(a.Count(), 0x90, 0xdc);
        for (size_t i = 0; i < a.Count(); i++) Value(a.At(i).get(), depth + 1);
        return;
      }
      // String() is called for its effect on v, since its result is dropped; str() has to be read
      // after it.
      case TypeRawString: v->String(); return Str(v->str().view());
      case TypeString: return Str(v->str().view());
      case TypeInt: return Int(v->simpleV.i);
      case TypeFloat:
        Byte(0xca);
        return BE(std::bit_cast<uint32_t>(v->simpleV.f), 4);
      case TypeDouble:
        Byte(0xcb);
        return BE(v->simpleV.bits, 8);
      case TypeDateTime: return Timestamp(TDateTime(v->simpleV.d).ToTime());
      case TypeBinary: {
        std::string_view b = v->bin().view();
        Length(b.size(), 0xc4);
        return Bytes(b);
      }
      case TypeExt: {
        std::string_view b = v->bin().view();
        if (b.empty()) return Byte(0xc0);
        // The header counts the payload without the type byte, which Bytes(b) then writes in front
        // of it.
        ExtHeader(b.size() - 1, static_cast<int8_t>(b[0]));
        return Bytes(b);
      }
      case TypeTrue: return Byte(0xc3);
      case TypeFalse: return Byte(0xc2);
      // NaN and Inf go out as float 64 and so read back as TypeDouble.
      case TypeNaN:
        Byte(0xcb);
        return BE(std::bit_cast<uint64_t>(std::numeric_limits<double>::quiet_NaN()), 8);
      case TypeInf:
        Byte(0xcb);
        return BE(std::bit_cast<uint64_t>(std::numeric_limits<double>::infinity()), 8);
      default: return Byte(0xc0);
    }
  }

 private:
  void Byte(uint8_t b) { out_.push_back(static_cast<char>(b)); }
  void Bytes(std::string_view b) { out_.append(b); }
  void BE(uint64_t v, size_t n) {
    char b[8];
    for (size_t i = 0; i < n; i++) b[i] = static_cast<char>(v >> (8 * (n - 1 - i)));
    out_.append(b, n);
  }

  static uint32_t Checked32(size_t n) {
    if (n > std::numeric_limits<uint32_t>::max()) throw utils::Panic::Format("%d bytes are too many for MessagePack", n);
    return static_cast<uint32_t>(n);
  }

  // A map or array count: the fixed form below 16, else 16 or 32 bits.
  void Header(size_t n, uint8_t fixed, uint8_t code16) {
    if (n < 16) return Byte(static_cast<uint8_t>(fixed | n));
    if (n <= 0xffff) {
      Byte(code16);
      return BE(n, 2);
    }
    Byte(code16 + 1);
    BE(Checked32(n), 4);
  }

  // A bin length: 8, 16 or 32 bits after the codes code8, +1, +2.
  void Length(size_t n, uint8_t code8) {
    // Serves strings (0xd9) and extensions (0xc7) as well, whose three codes also follow one
    // another.
    if (n <= 0xff) {
      Byte(code8);
      return BE(n, 1);
    }
    if (n <= 0xffff) {
      Byte(code8 + 1);
      return BE(n, 2);
    }
    Byte(code8 + 2);
    BE(Checked32(n), 4);
  }

  void Str(std::string_view s) {
    if (s.size() <= 31) {
      Byte(static_cast<uint8_t>(0xa0 | s.size()));
    } else {
      Length(s.size(), 0xd9);
    }
    Bytes(s);
  }

  // The header of an extension with n payload bytes. Type -1 in the forms
  // that read as a timestamp (fixext 4, fixext 8, ext 8 of 12 bytes) is
  // written in the next larger form, so that it reads back as itself.
  void ExtHeader(size_t n, int8_t type) {
    // Length gives 0xc7 with a one-byte n here, and ReadExt takes 0xc7 for a timestamp only when n
    // is 12.
    if (type == -1 && (n == 4 || n == 8)) return Length(n, 0xc7);
    if (type == -1 && n == 12) {
      Byte(0xc8);
      return BE(n, 2);
    }
    switch (n) {
      case 1: return Byte(0xd4);
      case 2: return Byte(0xd5);
      case 4: return Byte(0xd6);
      case 8: return Byte(0xd7);
      case 16: return Byte(0xd8);
      default: return Length(n, 0xc7);
    }
  }

  // Picks the shortest form that holds v. Non-negative numbers use the unsigned codes, so 200 is
  // cc c8; -5 is the single byte fb and -100 is d0 9c.
  void Int(int64_t v) {
    if (v >= 0) {
      if (v <= 0x7f) return Byte(static_cast<uint8_t>(v));
      if (v <= 0xff) return Byte(0xcc), BE(static_cast<uint64_t>(v), 1);
      if (v <= 0xffff) return Byte(0xcd), BE(static_cast<uint64_t>(v), 2);
      if (v <= 0xffffffff) return Byte(0xce), BE(static_cast<uint64_t>(v), 4);
      return Byte(0xcf), BE(static_cast<uint64_t>(v), 8);
    }
    if (v >= -32) return Byte(static_cast<uint8_t>(v));
    if (v >= -128) return Byte(0xd0), BE(static_cast<uint64_t>(v), 1);
    if (v >= -32768) return Byte(0xd1), BE(static_cast<uint64_t>(v), 2);
    if (v >= -2147483648LL) return Byte(0xd2), BE(static_cast<uint64_t>(v), 4);
    return Byte(0xd3), BE(static_cast<uint64_t>(v), 8);
  }

  // Uses the 4-byte form for whole seconds that fit 32 bits, the 8-byte form up to 34 bits of
  // seconds, and 12 bytes for the rest, among them times before 1970. Nanoseconds stay below 10^9
  // and so fit the 30 bits above the seconds.
  void Timestamp(const utils::Time& t) {
    const int64_t sec = t.Unix();
    const auto nsec = static_cast<uint64_t>(t.Nanosecond());
    if (sec >= 0 && sec <= 0xffffffffLL && nsec == 0) {
      Byte(0xd6);
      Byte(0xff);
      return BE(static_cast<uint64_t>(sec), 4);
    }
    if (sec >= 0 && sec <= 0x3ffffffffLL) {
      Byte(0xd7);
      Byte(0xff);
      return BE((nsec << 34) | static_cast<uint64_t>(sec), 8);
    }
    Byte(0xc7);
    Byte(12);
    Byte(0xff);
    BE(nsec, 4);
    BE(static_cast<uint64_t>(sec), 8);
  }

  std::string& out_;
};

}  // namespace

utils::Error parseMsgPack2Value(JexValue* v, std::string_view data, bool share) {
  if (!v) return {};
  if (v->IsShared()) {
    // A shared value must not be changed, so the data is parsed into a scratch record that is then
    // discarded; the caller still gets the error.
    JexRef scratch = getValue(nullptr, TypeNull);
    return parseMsgPack2Value(scratch.get(), data, false);
  }
  jexsvalue::ValueCache* c = v->ValueCache();
  const bool arena = c && c->ArenaOpen();
  // Must come before the Reader is made: with share its longer texts are views, which have to
  // point to the bytes kept by the cache rather than to the caller's data. Without an open arena
  // share has no effect.
  if (arena && share) data = c->KeepBytes(data);
  Reader r(data, c, arena && share);
  r.ReadInto(v);
  return r.err();
}

// Appends to buf; after a Panic the bytes written so far remain in it.
std::string& Value2MsgPack(JexValue* v, std::string& buf) {
  Writer(buf).Value(v, 0);
  return buf;
}

}  // namespace jexsvalue
