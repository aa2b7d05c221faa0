/*
 * Decodes BSON documents into a JexValue tree and encodes such a tree back. On the way in, ReadTop
 * settles the target and whether texts may be views, then Reader::Document walks the elements,
 * finds or makes a node for each and calls itself for nested documents, while Element decodes the
 * other payloads. On the way out, Writer appends to the caller's buffer and fills in a document's
 * size once its end is known. ExtType carries BSON kinds that the node type alone cannot tell
 * apart, so both directions must agree on its values.
 */
#include "bson.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <optional>

#include "jsonwriter.h"
#include "keyindex.h"
#include "numparse.h"
#include "valuecache.h"

namespace jexsvalue {

namespace {

constexpr std::string_view kErrSize = "BSONDocument size invalidate";
constexpr std::string_view kErrFormat = "invalidate bson format";
constexpr std::string_view kErrIndex = "invalidate bson Array index";

// Goes from the last byte to the first, so the result does not depend on the host's byte order: 10
// 01 gives 0x0110. The caller must have checked that n bytes are there.
uint64_t LoadLE(const char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i-- > 0;) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

int32_t LoadI32(std::string_view s) { return static_cast<int32_t>(LoadLE(s.data(), 4)); }

// cache_ may be null. arena_ is true only with a cache, and ReadTop sets view only when the arena
// is open, so view_ implies arena_.
class Reader {
 public:
  Reader(jexsvalue::ValueCache* cache, bool view)
      : cache_(cache), view_(view), arena_(cache && cache->ArenaOpen()) {}

  // Reads the document at the start of d into target; nothing beyond d is
  // read. pos is relative to the start of d.
  BsonRead Document(std::string_view d, JexValue* target, bool array, int depth) {
    BsonRead r;
    // Five bytes are the least a document can have: the four of its size and the closing zero.
    if (d.size() < 5) return r.err = utils::Error(std::string(kErrSize)), r;
    r.size = LoadI32(d);
    // The test against 5 comes first, so a negative size never reaches the unsigned cast.
    if (r.size < 5 || static_cast<uint64_t>(r.size) > d.size())
      return r.err = utils::Error(std::string(kErrSize)), r;
    // From here the bounds are those of this document, so a nested one cannot read into the bytes
    // of its parent.
    d = d.substr(0, static_cast<size_t>(r.size));

    const ValueType kind = array ? TypeArray : TypeObject;
    if (target->Type() != kind) target->Reset(kind);
    VObject* members = array ? nullptr : &target->obj();
    // The keys read here are plain text, never in an escaped form.
    if (members) members->UnEscapestrs();
    // Built after the keys are unescaped, because lookups compare them with the plain keys of the
    // input. It starts with the members the target already has.
    std::optional<KeyIndex> index;
    if (members) index.emplace(*members);

    size_t pos = 4;
    auto fail = [&](std::string_view text) {
      r.pos = static_cast<int64_t>(pos);
      r.err = utils::Error(std::string(text));
      return r;
    };
    while (pos < d.size()) {
      // A zero byte closes the document only in its last position; anywhere else it is read as an
      // element type.
      if (pos == d.size() - 1 && d[pos] == 0) {
        pos++;
        break;
      }
      const auto type = static_cast<uint8_t>(d[pos++]);
      const void* z = std::memchr(d.data() + pos, 0, d.size() - pos);
      if (!z) return fail(kErrFormat);
      const std::string_view key(d.data() + pos, static_cast<size_t>(static_cast<const char*>(z) - (d.data() + pos)));
      pos += key.size() + 1;
      // A scalar gets its node as TypeNull first, and Element then gives it the real type.
      // Containers get theirs at once, since Document fills them in place.
      const ValueType t = type == 0x03 ? TypeObject : type == 0x04 ? TypeArray : TypeNull;
      // Checked before the recursion, which bounds the stack. Writer::Doc stops at the same depth.
      if (t != TypeNull && depth + 1 >= kMaxNestingDepth) return fail(kErrFormat);

      JexValue* m;
      if (array) {
        auto [i, err] = JexCommonLib::ParseInt64(key);
        if (err || i == -1) return fail(kErrIndex);
        m = target->SetIndexCached(i, t, cache_);
      } else {
        m = Member(target, *members, *index, key, t);
      }

      if (t == TypeObject || t == TypeArray) {
        BsonRead sub = Document(d.substr(pos), m, t == TypeArray, depth + 1);
        if (sub.err) {
          // A nested position counts from the start of the nested document. With that document at
          // 7 and the failure at 5 within it, the caller is told 12.
          r.pos = static_cast<int64_t>(pos) + sub.pos;
          r.err = sub.err;
          return r;
        }
        pos += static_cast<size_t>(sub.size);
      } else {
        size_t used = 0;
        if (!Element(type, d.substr(pos), m, used)) return fail(kErrFormat);
        pos += used;
      }
    }
    r.pos = static_cast<int64_t>(pos);
    return r;
  }

 private:
  // A record taken from the holder's own cache is linked with SameSlab. In the other cases, such
  // as no cache or a holder from elsewhere, the link is made by Adopt, which is given the holder.
  ValRef NewChild(const JexValue* holder, ValueType t) {
    if (cache_ && cache_ == holder->Slab()) return ValRef::SameSlab(cache_->TakeRecord(t));
    return ValRef::Adopt(holder, getValue(cache_, t));
  }

  // The member of key k with type t: made when missing or held by a shared
  // record, retyped when of another type, else the member as it is.
  JexValue* Member(JexValue* target, VObject& members, KeyIndex& index, std::string_view k, ValueType t) {
    const int64_t at = index.Find(k);
    if (at < 0) {
      ValRef r = NewChild(target, t);
      strkv& kv = members.getKv();
      SetText(kv.K, k);
      kv.V = r;
      // The index must hear of each appended member, or a later repeat of the key would not be
      // found and would be added twice.
      index.Appended();
      return r.get();
    }
    ValRef& slot = members.At(static_cast<size_t>(at)).V;
    JexValue* v = slot.get();
    // Other holders may see a shared record, so the slot gets a new one instead of the record
    // being changed.
    if (!v || v->IsShared()) {
      ValRef r = NewChild(target, t);
      slot.Drop();
      slot = r;
      return r.get();
    }
    // A node of the same type keeps its content, so repeated object keys merge:
    // {"a":{"x":1},"a":{"y":2}} leaves a with both x and y.
    if (v->Type() != t) v->Reset(t);
    return v;
  }

  // Call only with arena_ set, as cache_ is used unchecked. In view mode s already lies in the
  // copy that ReadTop had the cache keep.
  std::string_view Keep(std::string_view s) { return view_ ? s : cache_->CopyText(s); }

  void SetText(JStr& dst, std::string_view s) {
    // Texts of up to kInline bytes go through Set even when the arena is open.
    if (arena_ && s.size() > JStr::kInline)
      dst.SetView(Keep(s));
    else
      dst.Set(s);
  }

  void SetBin(JexValue* m, std::string_view b) {
    if (arena_)
      m->bin().SetView(Keep(b));
    else
      m->bin().Set(b);
  }

  // A length-prefixed string at the start of s: its whole size in used.
  static bool SkipString(std::string_view s, size_t& used) {
    // The stored length counts the closing zero, so it is at least 1. For "hi" it is 3 and used
    // becomes 7.
    if (s.size() < 4) return false;
    const int32_t n = LoadI32(s);
    if (n < 1 || static_cast<uint64_t>(n) > s.size() - 4) return false;
    used = 4 + static_cast<size_t>(n);
    return true;
  }

  // Reads the payload of one element at the start of s into m; used is its
  // size. False when it does not fit in s.
  bool Element(uint8_t type, std::string_view s, JexValue* m, size_t& used) {
    auto fixed = [&](size_t n) {
      used = n;
      return s.size() >= n;
    };
    switch (type) {
      case 0x01:
        if (!fixed(8)) return false;
        m->Reset(TypeDouble);
        m->simpleV.bits = LoadLE(s.data(), 8);
        return true;
      case 0x02:
        if (!SkipString(s, used)) return false;
        m->Reset(TypeString);
        // Drops the four length bytes and the closing zero: with used at 7, two characters remain.
        SetText(m->str(), s.substr(4, used - 5));
        return true;
      case 0x05: {
        if (s.size() < 5) return false;
        const int32_t n = LoadI32(s);
        if (n < 0 || static_cast<uint64_t>(n) > s.size() - 5) return false;
        used = 5 + static_cast<size_t>(n);
        const std::string_view data = s.substr(5, static_cast<size_t>(n));
        // Subtype 2 holds a second length inside its data: an outer length of 7 wraps an inner one
        // of 3. Only the inner bytes are kept, while used follows the outer length.
        if (s[4] == 0x02) {
          if (data.size() < 4) return false;
          const int32_t inner = LoadI32(data);
          if (inner < 0 || static_cast<uint64_t>(inner) > data.size() - 4) return false;
          m->Reset(TypeBinary);
          SetBin(m, data.substr(4, static_cast<size_t>(inner)));
        } else {
          m->Reset(TypeExt);
          m->ExtType = 5;
          // Starts at the subtype byte, so it becomes the type code that BinExtType returns and
          // Binary leaves out.
          SetBin(m, s.substr(4, 1 + static_cast<size_t>(n)));
        }
        return true;
      }
      case 0x07:
      case 0x13: {
        const size_t n = type == 0x07 ? 12 : 16;
        if (!fixed(n)) return false;
        m->Reset(TypeBinary);
        // Lets writeBsonElementType give the node its original element type again instead of plain
        // binary.
        m->ExtType = type == 0x07 ? 7 : 19;
        SetBin(m, s.substr(0, n));
        return true;
      }
      case 0x08:
        if (!fixed(1)) return false;
        m->Reset(s[0] == 1 ? TypeTrue : TypeFalse);
        return true;
      case 0x09: {
        if (!fixed(8)) return false;
        const auto ms = static_cast<int64_t>(LoadLE(s.data(), 8));
        m->Reset(TypeDateTime);
        // Division truncates toward zero, so both parts carry the sign: -1500 ms becomes -1 s and
        // -500000000 ns, which add up to the same instant.
        m->simpleV.d =
            Time2DelphiTime(utils::Time::FromUnix(ms / 1000, ms % 1000 * 1000000, utils::Location::Local()));
        return true;
      }
      case 0x10:
        if (!fixed(4)) return false;
        m->Reset(TypeInt);
        m->simpleV.i = LoadI32(s);
        return true;
      case 0x11:
      case 0x12:
        if (!fixed(8)) return false;
        m->Reset(TypeInt);
        m->simpleV.bits = LoadLE(s.data(), 8);
        // Marks a timestamp, so that it is written back as type 0x11 with eight bytes even when
        // the number would fit in four.
        if (type == 0x11) m->ExtType = 17;
        return true;
      // Kinds without a value form here: their payload is skipped.
      case 0x0B: {  // regular expression: two zero-terminated texts
        const void* z1 = std::memchr(s.data(), 0, s.size());
        if (!z1) return false;
        // The offset just past the first zero. For the texts "ab" and "i", a is 3, the second zero
        // is at 4 and used becomes 5.
        const size_t a = static_cast<size_t>(static_cast<const char*>(z1) - s.data()) + 1;
        const void* z2 = std::memchr(s.data() + a, 0, s.size() - a);
        if (!z2) return false;
        used = static_cast<size_t>(static_cast<const char*>(z2) - s.data()) + 1;
        m->Reset(TypeNull);
        return true;
      }
      case 0x0C:  // DB pointer: a string and 12 bytes
        // SkipString leaves used no larger than s, so the subtraction cannot wrap.
        if (!SkipString(s, used) || s.size() - used < 12) return false;
        used += 12;
        m->Reset(TypeNull);
        return true;
      case 0x0D:  // code
      case 0x0E:  // symbol
        if (!SkipString(s, used)) return false;
        m->Reset(TypeNull);
        return true;
      case 0x0F: {  // code with scope: its total size first
        if (s.size() < 4) return false;
        const int32_t n = LoadI32(s);
        // Unlike a string's length, this one counts its own four bytes, so it is compared with the
        // whole of s.
        if (n < 4 || static_cast<uint64_t>(n) > s.size()) return false;
        used = static_cast<size_t>(n);
        m->Reset(TypeNull);
        return true;
      }
      default:
        // Null and every type not listed are taken to have no payload: the next element starts
        // right after the key.
        used = 0;
        m->Reset(TypeNull);
        return true;
    }
  }

  jexsvalue::ValueCache* const cache_;
  const bool view_;
  const bool arena_;  // texts may go to the cache's arena
};

BsonRead ReadTop(std::string_view data, jexsvalue::ValueCache* cache, bool share, JexValue* target, bool array) {
  if (!target) return {};
  JexRef scratch;
  if (target->IsShared()) {
    // A shared record stays as it is; the input is still read, for the error.
    scratch = getValue(nullptr, TypeNull);
    target = scratch.get();
    // The scratch tree is dropped on return, so its records are made standalone rather than taken
    // from the cache.
    cache = nullptr;
  }
  const bool view = cache && share && cache->ArenaOpen();
  // Only the document itself is kept, not input after it. A size that fails here is refused by
  // Document before any text is stored, so no view into the caller's bytes arises.
  if (view && data.size() >= 5) {
    const int32_t size = LoadI32(data);
    if (size >= 5 && static_cast<uint64_t>(size) <= data.size()) data = cache->KeepBytes(data.substr(0, static_cast<size_t>(size)));
  }
  return Reader(cache, view).Document(data, target, array, 0);
}

// ---- writing ----

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void Doc(JexValue* v, bool array, int depth) {
    if (depth >= kMaxNestingDepth) throw utils::Panic("value tree nested too deeply to write");
    // An offset, not a pointer, because appending may move the buffer. It also lets a document
    // start behind earlier content, as nested ones do.
    const size_t start = out_.size();
    out_.append(4, '\0');
    if (array) {
      ElemList& a = v->arr();
      for (size_t i = 0; i < a.Count(); i++) {
        char key[24];
        const auto end = std::to_chars(key, key + sizeof key, i).ptr;
        Element({key, static_cast<size_t>(end - key)}, a.At(i).get(), depth);
      }
    } else {
      VObject& o = v->obj();
      // This changes the object being written: its keys stay decoded afterwards.
      o.UnEscapestrs();
      for (size_t i = 0; i < o.Count(); i++) Element(o.At(i).Key(), o.At(i).Value(), depth);
    }
    out_.push_back('\0');
    const size_t len = out_.size() - start;
    if (len > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
      throw utils::Panic::Format("BSON document of %d bytes is too large", len);
    // Fills the four bytes reserved at the start. An empty object comes out as 05 00 00 00 00.
    for (size_t i = 0; i < 4; i++) out_[start + i] = static_cast<char>(len >> (8 * i));
  }

  void Simple(JexValue* v) {
    if (!v) return;
    switch (v->Type()) {
      // The result is dropped: the call is made for its effect on the node, whose text is then
      // read through str().
      case TypeRawString: v->String(); [[fallthrough]];
      case TypeString: {
        const std::string_view s = v->str().view();
        LE(Len32(s.size() + 1), 4);
        out_.append(s);
        out_.push_back('\0');
        return;
      }
      case TypeInt: {
        const int64_t i = v->simpleV.i;
        // Must make the same choice as writeBsonElementType, or the type byte and the payload
        // width disagree: 2147483648 is type 0x12 and takes eight bytes.
        if (v->ExtType != 17 && i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max())
          return LE(static_cast<uint64_t>(i), 4);
        return LE(static_cast<uint64_t>(i), 8);
      }
      case TypeFloat: return Double(static_cast<double>(v->simpleV.f));
      case TypeDouble: return LE(v->simpleV.bits, 8);
      case TypeNaN: return Double(std::numeric_limits<double>::quiet_NaN());
      case TypeInf: return Double(std::numeric_limits<double>::infinity());
      case TypeDateTime: return LE(static_cast<uint64_t>(TDateTime(v->simpleV.d).ToTime().UnixMilli()), 8);
      case TypeBinary:
      case TypeExt: {
        const std::string_view b = v->bin().view();
        if (v->Type() == TypeBinary && (v->ExtType == 7 || v->ExtType == 19)) {
          // Exactly the size of an object id or a decimal128.
          const size_t n = v->ExtType == 7 ? 12 : 16;
          out_.append(b.substr(0, n));
          // Short content is padded with zeros and long content cut, as a reader takes a fixed
          // size without a length: 10 bytes of an object id get 2 zeros.
          out_.append(n - std::min(n, b.size()), '\0');
          return;
        }
        // The first byte is already the subtype, so it is left out of the length but written with
        // the data: 4 stored bytes give a length of 3.
        if (v->Type() == TypeExt && v->ExtType == 5 && !b.empty()) {
          LE(Len32(b.size() - 1), 4);
          out_.append(b);
          return;
        }
        LE(Len32(b.size()), 4);
        // Subtype 0. Reader turns such an element into a TypeExt node with a leading zero byte,
        // not TypeBinary; Binary still returns the same bytes.
        out_.push_back('\0');
        out_.append(b);
        return;
      }
      case TypeTrue: out_.push_back('\1'); return;
      case TypeFalse: out_.push_back('\0'); return;
      default: return;
    }
  }

 private:
  void Element(std::string_view key, JexValue* v, int depth) {
    out_.push_back(static_cast<char>(writeBsonElementType(v)));
    // A key is zero-terminated: any zero byte in it would end it early and
    // turn the rest into element bytes.
    out_.append(key.substr(0, key.find('\0')));
    out_.push_back('\0');
    if (v && v->Type() == TypeObject)
      Doc(v, false, depth + 1);
    else if (v && v->Type() == TypeArray)
      Doc(v, true, depth + 1);
    else
      Simple(v);
  }

  // BSON lengths are signed 32-bit numbers, so a larger size panics instead of being cut. Bytes
  // appended before the panic stay in the buffer.
  static uint64_t Len32(size_t n) {
    if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
      throw utils::Panic::Format("%d bytes are too many for a BSON element", n);
    return n;
  }

  void LE(uint64_t v, size_t n) {
    char b[8];
    for (size_t i = 0; i < n; i++) b[i] = static_cast<char>(v >> (8 * i));
    out_.append(b, n);
  }

  void Double(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    LE(bits, 8);
  }

  std::string& out_;
};

}  // namespace

BsonRead parseBsonDocument(std::string_view data, jexsvalue::ValueCache* cache, bool share, JexValue* target) {
  return ReadTop(data, cache, share, target, false);
}

BsonRead parseBsonArray(std::string_view data, jexsvalue::ValueCache* cache, JexValue* target, bool share) {
  return ReadTop(data, cache, share, target, true);
}

// Simple writes the payload for the type chosen here, so a change to one needs the same change in
// the other.
uint8_t writeBsonElementType(JexValue* v) {
  if (!v) return 0x0A;
  switch (v->Type()) {
    case TypeObject: return 0x03;
    case TypeArray: return 0x04;
    case TypeString:
    case TypeRawString: return 0x02;
    case TypeInt: {
      if (v->ExtType == 17) return 0x11;
      const int64_t i = v->simpleV.i;
      return i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max() ? 0x10 : 0x12;
    }
    case TypeFloat:
    case TypeDouble:
    case TypeNaN:
    case TypeInf: return 0x01;
    case TypeDateTime: return 0x09;
    case TypeBinary: return v->ExtType == 7 ? 0x07 : v->ExtType == 19 ? 0x13 : 0x05;
    case TypeExt: return 0x05;
    case TypeTrue:
    case TypeFalse: return 0x08;
    default: return 0x0A;
  }
}

std::string& writeObjBsonValue(JexValue* v, std::string& buf) {
  Writer(buf).Doc(v, false, 0);
  return buf;
}

std::string& writeArrayBsonValue(JexValue* v, std::string& buf) {
  Writer(buf).Doc(v, true, 0);
  return buf;
}

std::string& writeSimpleBsonValue(JexValue* v, std::string& buf) {
  Writer(buf).Simple(v);
  return buf;
}

std::string& putLittI64(std::string& buf, int64_t v) {
  for (size_t i = 0; i < 8; i++) buf.push_back(static_cast<char>(static_cast<uint64_t>(v) >> (8 * i)));
  return buf;
}

// A null pointer appends nothing, since Simple returns at once for it.
std::string& Value2Bson(JexValue* v, std::string& buf) {
  if (v && v->Type() == TypeObject) return writeObjBsonValue(v, buf);
  if (v && v->Type() == TypeArray) return writeArrayBsonValue(v, buf);
  return writeSimpleBsonValue(v, buf);
}

}  // namespace jexsvalue
