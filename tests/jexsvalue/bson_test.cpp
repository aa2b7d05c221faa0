/*
 * Checks the BSON writer and reader against exact bytes, then against each other. Trees made with
 * the builders go through Value2Bson, and hex text turned into bytes goes through ReadDoc to one
 * of the two parsers, which fill a node the caller supplies. The later tests write one sample
 * tree, read it back, and then damage its bytes to see that the reader keeps within them. The last
 * ones cover the nesting limit, which holds for reading and writing, and shared constants given as
 * a target.
 */
#include "bson.h"

#include <gtest/gtest.h>

#include <string>

#include "byte_text.h"
#include "jsonwriter.h"
#include "tree_builders.h"
#include "valuecache.h"

using namespace jexsvalue;
using namespace jexsvalue::testing;
using namespace std::literals;

namespace {

// A null node of its own, made without a cache: the reader has to turn it into an object or an
// array itself.
JexRef Fresh() { return getValue(nullptr, TypeNull); }

BsonRead ReadDoc(std::string_view in, JexValue* into, bool array = false, jexsvalue::ValueCache* cache = nullptr,
                 bool share = false) {
  // The copy ends with this call while the tree lives on, so the bytes a caller looks at later
  // must have been copied by the reader or kept by the cache.
  ExactCopy exact(in);
  const std::string_view data = exact.view();
  // The two parsers take share and into in opposite order.
  return array ? parseBsonArray(data, cache, into, share) : parseBsonDocument(data, cache, share, into);
}

JexRef Bin(std::string_view b, uint8_t ext = 0, ValueType t = TypeBinary) {
  JexRef v = NewValue(t);
  v->bin().Set(b);
  v->ExtType = ext;
  return v;
}

// Takes the raw 64 bits. The 17 is 0x11, the element type to write, which holds for small numbers
// too: 5 still takes eight bytes.
JexRef Int17(uint64_t bits) {
  JexRef v = Num(static_cast<int64_t>(bits));
  v->ExtType = 17;
  return v;
}

JexRef DateMs(int64_t ms) {
  JexRef v = NewValue(TypeDateTime);
  // Splits milliseconds into seconds and nanoseconds: 1700000000123 gives 1700000000 and
  // 123000000.
  v->simpleV.d = Time2DelphiTime(utils::Time::FromUnix(ms / 1000, ms % 1000 * 1000000, utils::Location::Local()));
  return v;
}

// An integer's value picks its width: 1 takes four bytes as 0x10, while 2147483648, one past the
// signed 32-bit range, takes eight as 0x12. A string's length counts its closing zero, so "ab" has
// 3. Type 7 has a fixed 12 bytes and type 19 has 16: "abc" is filled up with nine zeros, and the
// 18-byte value loses its last two. With ExtType 5 an extension's code byte becomes the subtype;
// with 0 it stays in the data under subtype 0.
TEST(Bson, ElementEncodings) {
  struct Case {
    JexRef v;
    int type;
    // Only the value's bytes, without element type and key, in little-endian order.
    std::string payload;
  } cases[] = {
      {Num(1), 0x10, "01000000"},
      {Num(-1), 0x10, "FFFFFFFF"},
      {Num(2147483648LL), 0x12, "0000008000000000"},
      {Num(-2147483649LL), 0x12, "FFFFFF7FFFFFFFFF"},
      {Int17(0x0102030405060708), 0x11, "0807060504030201"},
      {Int17(5), 0x11, "0500000000000000"},
      {Dbl(1.5), 0x01, "000000000000F83F"},
      {Flt(1.5f), 0x01, "000000000000F83F"},
      {JexRef(valueNaN), 0x01, "000000000000F87F"},
      {JexRef(valueInf), 0x01, "000000000000F07F"},
      {Text("ab"), 0x02, "03000000616200"},
      {Text("a\\n", TypeRawString), 0x02, "03000000610A00"},
      {DateMs(1700000000123), 0x09, "7B68E5CF8B010000"},
      {Bin("\x01\x02"), 0x05, "020000000001 02"},
      {Bin("0123456789ab", 7), 0x07, Hex("0123456789ab")},
      {Bin("abc", 7), 0x07, Hex("abc") + std::string(18, '0')},
      {Bin("0123456789abcdefXY", 19), 0x13, Hex("0123456789abcdef")},
      {Bin("\x80\xAA", 5, TypeExt), 0x05, "0100000080AA"},
      {Bin("\x80\xAA", 0, TypeExt), 0x05, "020000000080AA"},
      {NewValue(TypeExt), 0x05, "0000000000"},
      {JexRef(valueTrue), 0x08, "01"},
      {JexRef(valueFalse), 0x08, "00"},
      {NewValue(TypeNull), 0x0A, ""},
      {JexRef(), 0x0A, ""},
  };
  for (auto& c : cases) {
    std::string buf;
    // The table also holds an empty reference, so both functions must take a null pointer and
    // treat it as null.
    EXPECT_EQ(writeBsonElementType(c.v.get()), c.type) << c.payload;
    EXPECT_EQ(Hex(Value2Bson(c.v.get(), buf)), Hex(Bytes(c.payload)));
  }
  std::string buf;
  EXPECT_EQ(Hex(putLittI64(buf, -2)), "FEFFFFFFFFFFFFFF");
}

TEST(Bson, Documents) {
  JexRef o = NewValue(TypeObject);
  Put(o.get(), "a", Num(1));
  Put(o.get(), "b", Num(4294967296LL));
  std::string buf;
  // The size counts itself and the closing zero: 4 + 7 + 11 + 1 is 23, or 0x17.
  EXPECT_EQ(Hex(Value2Bson(o.get(), buf)), "17000000" "10610001000000" "1262000000000001000000" "00");

  // Keys decoded; a zero byte ends a key.
  JexRef k = NewValue(TypeObject);
  Put(k.get(), "a\\u0041", Num(1));
  // BSON ends a key at its first zero byte, so writing the whole name would put "ul" where the
  // value belongs.
  Put(k.get(), "n\0ul"s, Num(2));
  buf.clear();
  EXPECT_EQ(Hex(Value2Bson(k.get(), buf)), "14000000" "1061410001000000" "106E0002000000" "00");

  // Arrays with decimal keys, nested documents.
  JexRef a = NewValue(TypeArray);
  Push(a.get(), Text("x"));
  Push(a.get(), NewValue(TypeObject));
  Push(a.get(), NewValue(TypeArray));
  buf.clear();
  // The empty object and the empty array have the same five bytes; only the element types 03 and
  // 04 tell them apart.
  EXPECT_EQ(Hex(Value2Bson(a.get(), buf)),
            "1E000000" "023000020000007800" "0331000500000000" "0432000500000000" "00");
}

TEST(Bson, ReadingEdgeCases) {
  JexRef v = Fresh();
  ASSERT_FALSE(ReadDoc(Bytes("0500000000"), v.get()).err);
  EXPECT_EQ(v->Type(), TypeObject);
  EXPECT_EQ(v->Count(), 0);

  // The size field says 15, so the two FF bytes after the document are left unread.
  BsonRead r = ReadDoc(Bytes("0F000000 04 61727200 0500000000 00 FFFF"), v.get());
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.size, 15);
  EXPECT_EQ(r.pos, 15);
  EXPECT_EQ(v->ValueByName("arr")->Type(), TypeArray);
  EXPECT_EQ(v->ValueByName("arr")->Count(), 0);

  // The boolean byte 02 is neither 00 nor 01 and reads as false. Types 0A and 7F carry no value
  // bytes, and both become null.
  ASSERT_FALSE(ReadDoc(Bytes("1A000000 086200 02 086300 01 106900 FFFFFFFF 0A6E00 7F6D00 00"), v.get()).err);
  EXPECT_EQ(v->ValueByName("b")->Type(), TypeFalse);
  EXPECT_EQ(v->ValueByName("c")->Type(), TypeTrue);
  // The member must be a node of its own, or a later change to it would reach the shared constant.
  EXPECT_NE(v->ValueByName("c"), valueTrue);
  EXPECT_EQ(v->IntByName("i", 0), -1);
  EXPECT_EQ(v->ValueByName("n")->Type(), TypeNull);
  EXPECT_EQ(v->ValueByName("m")->Type(), TypeNull);

  // The keys are 0, 1 and 5. An index past the end is appended without filling the gap, so key 5
  // lands at index 2.
  ASSERT_FALSE(ReadDoc(Bytes("1A000000 10300001000000 10310002000000 10350003000000 00"), v.get(), true).err);
  EXPECT_EQ(v->Type(), TypeArray);
  EXPECT_EQ(v->Count(), 3);
  EXPECT_EQ(v->IntByIndex(2, 0), 3);
  // An index inside the array replaces that element.
  v = Fresh();
  ASSERT_FALSE(ReadDoc(Bytes("16000000 10300001000000 023000 03000000 786100 00"), v.get(), true).err);
  EXPECT_EQ(v->Count(), 1);
  EXPECT_EQ(v->StringByIndex(0, ""), "xa");

  // A repeated key reuses the member: retyped, or an object read on.
  ASSERT_FALSE(ReadDoc(Bytes("33000000 10610001000000 0261000200000078 00"
                             "036F000C000000 10780001000000 00 036F000C000000 10790002000000 00 00"),
                       v.get())
                   .err);
  EXPECT_EQ(v->Count(), 2);
  EXPECT_EQ(v->StringByName("a", ""), "x");
  // The first "o" brings x and the second y; both are there because the second is read into the
  // same object.
  EXPECT_EQ(v->ValueByName("o")->Count(), 2);
  EXPECT_EQ(v->IntByPath(0, "o", "y"), 2);

  // Binary subtype 2 holds an inner block; other subtypes become extensions.
  ASSERT_FALSE(ReadDoc(Bytes("28000000 05620006000000 02 02000000ABCD 05780002000000 80 ABCD 11740001000000 00000000 00"),
                       v.get())
                   .err);
  // The outer length 6 covers an inner four-byte length and the two data bytes, and only the data
  // is kept.
  EXPECT_EQ(v->ValueByName("b")->Type(), TypeBinary);
  EXPECT_EQ(v->ValueByName("b")->Binary(), "\xAB\xCD"sv);
  EXPECT_EQ(v->ValueByName("x")->Type(), TypeExt);
  // ExtType holds the element type and the code byte the subtype, the pair from which the writer
  // makes subtype 80 again.
  EXPECT_EQ(v->ValueByName("x")->ExtType, 5);
  EXPECT_EQ(v->ValueByName("x")->BinExtType(), 0x80);
  EXPECT_EQ(v->ValueByName("t")->ExtType, 17);
  EXPECT_EQ(v->IntByName("t", 0), 1);

  // A regular expression and code are skipped; the members after them are read.
  ASSERT_FALSE(ReadDoc(Bytes("1D000000 0B720061006900 0D630003000000 7A7A00 106E0007000000 00"), v.get()).err);
  // Skipped values still leave their keys behind, as null members.
  EXPECT_EQ(v->ValueByName("r")->Type(), TypeNull);
  EXPECT_EQ(v->ValueByName("c")->Type(), TypeNull);
  EXPECT_EQ(v->IntByName("n", 0), 7);

  // Keys are plain text.
  ASSERT_FALSE(ReadDoc(Bytes("12000000 10615C753030343100 01000000 00"), v.get()).err);
  // The key holds a backslash and "u0041" as ordinary characters. Decoding them as an escape would
  // rename the member to "aA".
  EXPECT_EQ(v->IntByName("a\\u0041", 0), 1);
}

// A size field below five, negative or beyond the input fails as a size error, in a nested
// document too. Other lengths that do not fit give the format error; a string length of 0 is one
// of them, since the closing zero counts. Array keys must be plain digits: "x", "-1" and a space
// are refused.
TEST(Bson, Errors) {
  struct Case {
    std::string hex;
    std::string err;
    bool array = false;
  } cases[] = {
      {"", "BSONDocument size invalidate"},
      {"05000000", "BSONDocument size invalidate"},
      {"0600000000", "BSONDocument size invalidate"},
      {"0400000000", "BSONDocument size invalidate"},
      {"FFFFFFFF00", "BSONDocument size invalidate"},
      {"07000000 106161", "invalidate bson format"},
      {"0A000000 106100 010000", "invalidate bson format"},
      {"0D000000 0261000500000061 00", "invalidate bson format"},
      {"0D000000 026100 00000000 00 00", "invalidate bson format"},
      {"0C000000 056100 FFFFFFFF 00", "invalidate bson format"},
      {"15000000 0561000A000000 02 0B00000000000000 00 00", "invalidate bson format"},
      {"0D000000 036100 FF00000000 00", "BSONDocument size invalidate"},
      {"0D000000 036100 0300000000 00", "BSONDocument size invalidate"},
      {"0C000000 10780001000000 00", "invalidate bson Array index", true},
      {"0D000000 102D310001000000 00", "invalidate bson Array index", true},
      {"0C000000 10200001000000 00", "invalidate bson Array index", true},
  };
  for (const auto& c : cases) {
    JexRef v = Fresh();
    EXPECT_EQ(ReadDoc(Bytes(c.hex), v.get(), c.array).err.Text(), c.err) << c.hex;
  }

  // What was read before the failure stays; the position tells where it was.
  JexRef v = Fresh();
  // Claims 18 bytes where 17 are given, so it fails on the size alone.
  BsonRead r = ReadDoc(Bytes("12000000 10610001000000 106200 010000"), v.get());
  EXPECT_EQ(r.err.Text(), "BSONDocument size invalidate");
  // Size 16 fits the input, so members are read: 4 bytes of size, 7 for "a" and 3 for the type and
  // key of "b" lead to position 14, where two bytes are left for a four-byte integer.
  r = ReadDoc(Bytes("10000000 10610001000000 106200 010000"), v.get());
  EXPECT_EQ(r.err.Text(), "invalidate bson format");
  EXPECT_EQ(r.pos, 14);
  EXPECT_EQ(v->IntByName("a", 0), 1);
}

// The values of types 7 and 19 have exactly 12 and 16 bytes, so the writer neither fills up nor
// cuts them.
JexRef Sample() {
  JexRef o = NewValue(TypeObject);
  Put(o.get(), "int", Num(70000));
  Put(o.get(), "big", Num(INT64_MIN));
  Put(o.get(), "d", Dbl(-2.5));
  Put(o.get(), "s", Text("中文 and a text longer than twenty-two bytes"));
  Put(o.get(), "when", DateMs(1700000000123));
  Put(o.get(), "ts", Int17(0x0000000100000002));
  Put(o.get(), "oid", Bin("0123456789ab", 7));
  Put(o.get(), "dec", Bin("0123456789abcdef", 19));
  Put(o.get(), "bin", Bin("\x00\x01\x02"sv));
  Put(o.get(), "ext", Bin("\x80\x01\x02", 5, TypeExt));
  Put(o.get(), "t", JexRef(valueTrue));
  Put(o.get(), "nil", NewValue(TypeNull));
  // Put and Push return the node just added, which lets nested members be filled in place.
  JexValue* list = Put(o.get(), "a-key-longer-than-twenty-two-bytes", NewValue(TypeArray));
  Push(list, Num(1));
  Put(Push(list, NewValue(TypeObject)), "empty", NewValue(TypeArray));
  return o;
}

TEST(Bson, ReadsBackWhatItWrites) {
  JexRef src = Sample();
  std::string doc;
  Value2Bson(src.get(), doc);
  // Mode 0 reads into a plain node, 1 into one from NewObject(true), and 2 does the same with a
  // shared input. Overwriting the input before the checks would expose a tree that still points
  // into it.
  for (int mode = 0; mode < 3; mode++) {
    JexRef v = mode ? NewObject(true) : Fresh();
    std::string input = doc;
    BsonRead r = parseBsonDocument(input, v->ValueCache(), mode == 2, v.get());
    ASSERT_FALSE(r.err) << mode;
    EXPECT_EQ(r.pos, static_cast<int64_t>(doc.size()));
    input.assign(input.size(), '\0');  // a shared input was kept by the cache
    std::string again;
    EXPECT_EQ(Hex(Value2Bson(v.get(), again)), Hex(doc)) << mode;
    // The date is held as a floating-point number, and its 123 milliseconds must survive that.
    EXPECT_EQ(v->ValueByName("when")->GoTime().UnixMilli(), 1700000000123);
    EXPECT_EQ(v->ValueByName("oid")->String(), "{\"$oid\":\"303132333435363738396162\"}");
    EXPECT_EQ(v->StringByName("s", ""), "中文 and a text longer than twenty-two bytes");
  }
}

TEST(Bson, DamagedDocumentsAreNeverReadBeyondTheirBytes) {
  JexRef src = Sample();
  std::string doc;
  Value2Bson(src.get(), doc);
  for (bool cached : {false, true}) {
    // Every shorter document, its size field made to match.
    for (size_t n = 0; n < doc.size(); n++) {
      std::string cut = doc.substr(0, n);
      // Without a matching size the reader would stop at its first check and not reach the cut.
      // The size is little-endian, so 20 becomes 14 00 00 00; below four bytes there is no whole
      // field to set.
      if (n >= 4)
        for (size_t i = 0; i < 4; i++) cut[i] = static_cast<char>(n >> (8 * i));
      JexRef v = cached ? NewObject(true) : Fresh();
      BsonRead r = ReadDoc(cut, v.get(), false, v->ValueCache(), cached);
      EXPECT_LE(r.pos, static_cast<int64_t>(n));
      // Five bytes are the smallest document, so anything shorter has to fail. Longer cuts are
      // held only to the position bound.
      if (n < 5) {
        EXPECT_TRUE(r.err);
      }
    }
    // Every byte replaced by values that make lengths lie.
    for (size_t at = 0; at < doc.size(); at++) {
      // In the top byte of a length 7F makes it huge and FF negative. The same bytes inside text
      // can be harmless, so no error is demanded here.
      for (char b : {'\x00', '\x01', '\x05', '\x7F', '\xFF'}) {
        std::string bad = doc;
        bad[at] = b;
        JexRef v = cached ? NewObject(true) : Fresh();
        BsonRead r = ReadDoc(bad, v.get(), false, v->ValueCache(), cached);
        EXPECT_LE(r.pos, static_cast<int64_t>(bad.size()));
      }
    }
  }
}

// n documents, each the only member "a" of the one around it.
std::string Nested(int n) {
  std::string d = Bytes("0500000000");
  for (int i = 1; i < n; i++) {
    std::string outer(4, '\0');
    // The literal is split because "\x03a" would be read as one hex escape. Each level adds 8
    // bytes: two levels make 13.
    outer += "\x03" "a"s + '\0' + d + '\0';
    // Filled in last, because the size counts the whole document including its own four bytes.
    for (size_t k = 0; k < 4; k++) outer[k] = static_cast<char>(outer.size() >> (8 * k));
    d = outer;
  }
  return d;
}

TEST(Bson, NestingIsCapped) {
  JexRef v = Fresh();
  EXPECT_FALSE(ReadDoc(Nested(kMaxNestingDepth), v.get()).err);
  std::string out;
  Value2Bson(v.get(), out);
  // Compared inside EXPECT_TRUE so that a failure does not print two long binary strings.
  EXPECT_TRUE(out == Nested(kMaxNestingDepth));

  JexRef w = Fresh();
  EXPECT_EQ(ReadDoc(Nested(kMaxNestingDepth + 1), w.get()).err.Text(), "invalidate bson format");

  // A tree built deeper than that is refused by the writer.
  JexValue* at = v.get();
  while (at->Count() > 0) at = at->ValueByIndex(0);
  // The walk ended at the innermost, empty object, already at the limit, so this member goes one
  // level beyond it.
  at->SetKey("a", TypeObject);
  EXPECT_THROW(Value2Bson(v.get(), out), utils::Panic);
}

TEST(Bson, SharedTargetIsLeftAlone) {
  // Reading into the shared null reports no error, yet the constant must not become an object,
  // since other code uses the same node.
  EXPECT_FALSE(parseBsonDocument(Bytes("0C000000 10610001000000 00"), nullptr, false, valueNull).err);
  EXPECT_EQ(valueNull->Type(), TypeNull);
  // The input is still checked with such a target: an empty one gives the size error.
  EXPECT_EQ(parseBsonDocument("", nullptr, false, valueTrue).err.Text(), "BSONDocument size invalidate");
}

}  // namespace
