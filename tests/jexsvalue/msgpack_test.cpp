/*
 * Checks the MessagePack writer against fixed bytes and the reader against hand-written input,
 * then runs one into the other. Pack and Unpack wrap the two directions, and small builders supply
 * dates and binary values. Reading is tried on records with and without a cache of their own, and
 * with shared input. The later tests cover error texts, the nesting limit, and cut or altered
 * input, where the reader must stay within the bytes it was given.
 */
#include "msgpack.h"

#include <gtest/gtest.h>

#include <string>

#include "byte_text.h"
#include "json_reader.h"
#include "jsonwriter.h"
#include "tree_builders.h"
#include "valuecache.h"

using namespace jexsvalue;
using namespace jexsvalue::testing;
using namespace std::literals;

namespace {

std::string Pack(JexValue* v) {
  std::string buf;
  return Value2MsgPack(v, buf);
}

// The temporary copy lives until the return statement ends, thus through the whole parse but no
// longer. With share set, a tree that still pointed into the input would be left with dangling
// text.
utils::Error Unpack(std::string_view in, JexValue* into, bool share = false) {
  return parseMsgPack2Value(into, ExactCopy(in).view(), share);
}

// A record of its own to read into (NewValue of TypeNull is the shared one).
JexRef Fresh() { return getValue(nullptr, TypeNull); }

JexRef Date(int64_t sec, int64_t nsec) {
  JexRef v = NewValue(TypeDateTime);
  // A day number stores civil time without a zone, so the instant is first taken in the local
  // zone, the one in which it is turned back into a time.
  v->simpleV.d = Time2DelphiTime(utils::Time::FromUnix(sec, nsec, utils::Location::Local()));
  return v;
}

// For TypeExt the first byte is the extension's type code and the rest its data: 05 01 02 03 04 is
// type 5 with four data bytes.
JexRef Bin(std::string_view b, ValueType t = TypeBinary) {
  JexRef v = NewValue(t);
  v->bin().Set(b);
  return v;
}

TEST(MsgPack, Encodings) {
  JexRef obj = NewValue(TypeObject);
  Put(obj.get(), "a", Num(1));
  Put(obj.get(), "b", Num(int64_t{1} << 32));
  JexRef arr = NewValue(TypeArray);
  Push(arr.get(), Text("x"));
  // Appends the shared null record itself, not a new record.
  arr->arr().Append(ValRef::SameSlab(valueNull));
  JexRef big = NewValue(TypeArray);
  // Sixteen elements are one more than the one-byte array header can count, so the 16-bit form DC
  // 0010 is needed.
  for (int i = 0; i < 16; i++) Push(big.get(), Num(0));

  // Integers sit on both sides of the size limits: 127 fits in one byte, 128 needs CC, -32 is
  // still one byte and -33 needs D0. Dates take the shortest timestamp form that holds them. With
  // 500000000 ns the 8-byte form stores the nanoseconds shifted left by two, 77359400, ahead of
  // the seconds 6553F100. Negative seconds, or seconds from 2^34 up, need the 12-byte form.
  struct Case {
    JexRef v;
    std::string hex;
  } cases[] = {
      {Num(0), "00"},
      {Num(127), "7F"},
      {Num(128), "CC80"},
      {Num(256), "CD0100"},
      {Num(65536), "CE00010000"},
      {Num(int64_t{1} << 32), "CF0000000100000000"},
      {Num(-1), "FF"},
      {Num(-32), "E0"},
      {Num(-33), "D0DF"},
      {Num(-129), "D1FF7F"},
      {Num(-32769), "D2FFFF7FFF"},
      {Num(-2147483649LL), "D3FFFFFFFF7FFFFFFF"},
      {Flt(1.5f), "CA3FC00000"},
      {Dbl(1.5), "CB3FF8000000000000"},
      {JexRef(valueTrue), "C3"},
      {JexRef(valueFalse), "C2"},
      {NewValue(TypeNull), "C0"},
      {JexRef(valueNaN), "CB7FF8000000000000"},
      {JexRef(valueInf), "CB7FF0000000000000"},
      {Text(""), "A0"},
      {Text(std::string(31, 'x')), "BF" + Hex(std::string(31, 'x'))},
      {Text(std::string(32, 'x')), "D920" + Hex(std::string(32, 'x'))},
      {Text(std::string(256, 'x')), "DA0100" + Hex(std::string(256, 'x'))},
      {Text("a\\u0041", TypeRawString), "A2" + Hex("aA")},
      {Bin("\x01\x02"), "C4020102"},
      {Bin("\x05\x01\x02\x03\x04", TypeExt), "D60501020304"},
      {Bin("\x05\x01\x02\x03", TypeExt), "C703050102 03"},
      {Bin("\x07", TypeExt), "C70007"},
      // type -1 that is no timestamp: not in a form that reads as one
      {Bin("\xFF\x01\x02\x03\x04", TypeExt), "C704FF 01020304"},
      {Bin("\xFF" + std::string(8, '\x01'), TypeExt), "C708FF 0101010101010101"},
      {Bin("\xFF" + std::string(12, '\x01'), TypeExt), "C8000CFF 010101010101010101010101"},
      {Bin("\xFF\x01\x02", TypeExt), "D5FF0102"},
      {NewValue(TypeExt), "C0"},
      {Date(1700000000, 0), "D6FF6553F100"},
      {Date(1700000000, 500000000), "D7FF773594006553F100"},
      {Date(-1, 0), "C70CFF00000000FFFFFFFFFFFFFFFF"},
      {Date(int64_t{1} << 34, 0), "C70CFF000000000000000400000000"},
      {std::move(obj), "82A16101A162CF0000000100000000"},
      {std::move(arr), "92A178C0"},
      {std::move(big), "DC0010" + std::string(32, '0')},
  };
  // Spaces in the expected hex only set its parts apart and are dropped before comparing.
  for (auto& c : cases) {
    std::string want;
    for (char ch : c.hex)
      if (ch != ' ') want += ch;
    EXPECT_EQ(Hex(Pack(c.v.get())), want) << c.hex;
  }
}

TEST(MsgPack, ReadsBackWhatItWrites) {
  JexRef src = NewValue(TypeObject);
  // SetKey must return the existing array on later rounds, otherwise the numbers would not gather
  // in one list. INT64_MIN ends up at index 7.
  for (int64_t n : std::initializer_list<int64_t>{0, 127, 128, 65536, -33, -2147483649LL, INT64_MAX, INT64_MIN})
    Push(src->SetKey("ints", TypeArray), Num(n));
  Put(src.get(), "f", Flt(0.1f));
  Put(src.get(), "d", Dbl(-2.25));
  Put(src.get(), "s", Text("中文 text"));
  Put(src.get(), "t", Date(1700000000, 0));
  // A fraction of a second calls for the 8-byte timestamp, and the date before 1970 on the next
  // line for the 12-byte one.
  Put(src.get(), "t64", Date(1700000000, 250000000));
  Put(src.get(), "t96", Date(-86400 * 365, 0));
  Put(src.get(), "bin", Bin("\x00\xff"sv));
  Put(src.get(), "ext", Bin("\x05\xAB"sv, TypeExt));
  Put(src.get(), "nested", NewValue(TypeObject))->SetKeyValue("x", valueTrue);
  const std::string packed = Pack(src.get());

  for (bool cached : {false, true}) {
    JexRef back = cached ? NewObject(true) : Fresh();
    ASSERT_FALSE(Unpack(packed, back.get())) << cached;
    EXPECT_EQ(back->Type(), TypeObject);
    // Packing the result again and comparing bytes checks order, number widths and timestamp forms
    // in one go; the lines below check types and values one by one.
    EXPECT_EQ(Pack(back.get()), packed);
    EXPECT_EQ(back->ValueByPath("ints", "7")->Int(), INT64_MIN);
    EXPECT_EQ(back->ValueByName("f")->Type(), TypeFloat);
    EXPECT_EQ(back->ValueByName("f")->Float(), 0.1f);
    EXPECT_EQ(back->ValueByName("s")->String(), "中文 text");
    EXPECT_EQ(back->ValueByName("t")->Type(), TypeDateTime);
    EXPECT_EQ(back->ValueByName("t")->GoTime().Unix(), 1700000000);
    EXPECT_EQ(back->ValueByName("t64")->GoTime().Nanosecond(), 250000000);
    EXPECT_EQ(back->ValueByName("bin")->Binary(), "\x00\xff"sv);
    EXPECT_EQ(back->ValueByName("ext")->BinExtType(), 5);
    // Compares pointers: a nested true is the shared record, not a new one.
    EXPECT_EQ(back->ValueByPath("nested", "x"), valueTrue);
  }
}

TEST(MsgPack, ReadingEdgeCases) {
  // The same record is reused for the reads below, so each of them must also replace the type and
  // content left by the one before.
  JexRef v = Fresh();
  ASSERT_FALSE(Unpack(Bytes("80"), v.get()));
  EXPECT_EQ(v->Type(), TypeObject);
  EXPECT_EQ(v->Count(), 0);
  ASSERT_FALSE(Unpack(Bytes("A0"), v.get()));
  EXPECT_EQ(v->Type(), TypeString);
  EXPECT_EQ(v->String(), "");

  // A uint 64 above the signed range keeps its bits.
  ASSERT_FALSE(Unpack(Bytes("CFFFFFFFFFFFFFFFFE"), v.get()));
  EXPECT_EQ(v->Int(), -2);
  // Bytes after the value are not examined.
  ASSERT_FALSE(Unpack(Bytes("D0807F7F"), v.get()));
  EXPECT_EQ(v->Int(), -128);
  ASSERT_FALSE(Unpack(Bytes("C3"), v.get()));
  EXPECT_EQ(v->Type(), TypeTrue);
  // The caller's own record takes on the type true; it can't be swapped for the shared one as a
  // nested member can.
  EXPECT_NE(v.get(), valueTrue);

  // Timestamps in their three forms; an ext 8 of type -1 and another length
  // is a plain extension.
  ASSERT_FALSE(Unpack(Bytes("C70CFF0EE6B280000000006553F100"), v.get()));
  // 0EE6B280 is 250000000 nanoseconds and 6553F100 is 1700000000 seconds, hence the 250 at the
  // end.
  EXPECT_EQ(v->GoTime().UnixMilli(), 1700000000250);
  ASSERT_FALSE(Unpack(Bytes("C704FF6553F100"), v.get()));
  EXPECT_EQ(v->Type(), TypeExt);
  EXPECT_EQ(Hex(v->bin().view()), "FF6553F100");
  // The largest and smallest 64-bit seconds, with nanoseconds beyond a full second. They must
  // still read as dates, and packing them again must not fail; the bytes written are not compared.
  for (const char* extreme : {"C70CFFFFFFFFFF7FFFFFFFFFFFFFFF", "C70CFFFFFFFFFF8000000000000000"}) {
    ASSERT_FALSE(Unpack(Bytes(extreme), v.get()));
    EXPECT_EQ(v->Type(), TypeDateTime);
    Pack(v.get());
  }
  ASSERT_FALSE(Unpack(Bytes("D405AA"), v.get()));
  EXPECT_EQ(Hex(v->bin().view()), "05AA");

  // A repeated key replaces the earlier value in its first place; the same
  // for a map with many keys.
  ASSERT_FALSE(Unpack(Bytes("83A16101A16202A16103"), v.get()));
  // Three entries are announced but two keys remain: a keeps index 0 and takes its last value, 3.
  EXPECT_EQ(v->Count(), 2);
  EXPECT_EQ(v->KeyNameByIndex(0), "a");
  EXPECT_EQ(v->IntByName("a", 0), 3);
  // The count 0029 is 41: forty different two-digit keys and then 07 once more with the value 5.
  std::string many = "DE0029";
  for (int i = 0; i < 40; i++) many += "A2" + Hex(utils::Sprintf("%02d", i)) + "01";
  many += "A2" + Hex("07") + "05";
  ASSERT_FALSE(Unpack(Bytes(many), v.get()));
  EXPECT_EQ(v->Count(), 40);
  EXPECT_EQ(v->KeyNameByIndex(7), "07");
  EXPECT_EQ(v->IntByName("07", 0), 5);

  // Keys are plain text: a backslash in one is not an escape.
  ASSERT_FALSE(Unpack(Bytes("82A161" "01" "A7" + Hex("a\\u0041") + "02"), v.get()));
  // The length byte A7 counts seven characters, backslash included, so this key differs from both
  // a and aA.
  EXPECT_EQ(v->IntByName("a\\u0041", 0), 2);
  EXPECT_EQ(v->KeyNameByIndex(1), "a\\u0041");
  EXPECT_EQ(v->ValueByName("aA"), nullptr);

  // Keys after the first may be bin.
  ASSERT_FALSE(Unpack(Bytes("82A16101C4016202"), v.get()));
  // C4 01 62 is a one-byte bin holding b. The same form as the first key of a map is an error, as
  // the table in the next test shows.
  EXPECT_EQ(v->IntByName("b", 0), 2);
}

TEST(MsgPack, Errors) {
  // Texts are compared whole. In the truncation messages totalen includes an extension's type
  // byte: D6 announces 4 + 1 = 5 bytes, and 3 follow it.
  struct Case {
    std::string hex;
    std::string err;
  } cases[] = {
      {"", "msgpack: readCode Error"},
      {"91", "msgpack: readCode Error"},
      {"CD01", "msgpack: parse integer error"},
      {"CB0000", "msgpack: parse integer error"},
      {"C5", "msgpack: parse integer error"},
      {"C8FF", "msgpack: parse integer error"},
      {"DC00", "msgpack: parse integer error"},
      {"DE00", "msgpack: parse Object length Error"},
      {"81D9", "msgpack: parse Object length Error"},
      {"82A16101D0", "msgpack: parse Object length Error"},
      {"8101", "currently only string can be a map key"},
      {"81C40161", "currently only string can be a map key"},
      {"A361", "msgpack: string data truncated,totalen=3,realLen=1"},
      {"81A56162", "msgpack: string data truncated,totalen=5,realLen=2"},
      {"DBFFFFFFFF00", "msgpack: string data truncated,totalen=4294967295,realLen=1"},
      {"C4030102", "msgpack: binay data truncated,totalen=3,realLen=2"},
      {"D6FF0000", "msgpack: binay data truncated,totalen=5,realLen=3"},
      {"C705", "msgpack: binay data truncated,totalen=6,realLen=0"},
      {"C1", "msgpack: invalidate msgpack code"},
      {"92C1", "msgpack: invalidate msgpack code"},
      // Counts far beyond the input fail at its end, without making room first.
      {"DDFFFFFFFF01", "msgpack: readCode Error"},
      {"DFFFFFFFFFA16101", "msgpack: readCode Error"},
  };
  for (const auto& c : cases) {
    // A new record for each case, since a failed read may leave part of the input in it.
    JexRef v = Fresh();
    utils::Error err = Unpack(Bytes(c.hex), v.get());
    EXPECT_EQ(err.Text(), c.err) << c.hex;
  }

  // What was read before the failure stays.
  JexRef v = Fresh();
  EXPECT_TRUE(Unpack(Bytes("930102"), v.get()));
  // The header announces three elements and the input ends after two; both are kept along with the
  // error.
  EXPECT_EQ(v->Count(), 2);
}

TEST(MsgPack, NestingIsCapped) {
  // Byte 91 is an array of one element, so this yields n arrays around a single nil.
  auto nested = [](int n) { return std::string(static_cast<size_t>(n), '\x91') + "\xc0"; };
  JexRef v = Fresh();
  // Exactly kMaxNestingDepth arrays are accepted and one more is refused.
  EXPECT_FALSE(Unpack(nested(kMaxNestingDepth), v.get()));
  EXPECT_EQ(Unpack(nested(kMaxNestingDepth + 1), v.get()).Text(), "msgpack: invalidate msgpack code");
  JexRef c = NewArray(true);
  EXPECT_EQ(Unpack(nested(100000), c.get()).Text(), "msgpack: invalidate msgpack code");

  // A tree built deeper than that is refused by the writer.
  JexRef deep = NewValue(TypeArray);
  JexValue* at = deep.get();
  // Append returns the new child, so the chain grows downwards. The loop adds kMaxNestingDepth + 1
  // arrays below the root, which is past the limit.
  for (int i = 0; i <= kMaxNestingDepth; i++) at = at->Append(TypeArray);
  EXPECT_THROW(Pack(deep.get()), utils::Panic);
}

TEST(MsgPack, DamagedInputIsNeverReadBeyondItsEnd) {
  JexRef src = NewValue(TypeObject);
  Push(src->SetKey("list", TypeArray), Num(70000));
  Push(src->SetKey("list", TypeArray), Text(std::string(40, 's')));
  Put(src.get(), "when", Date(1700000000, 5));
  Put(src.get(), "raw", Bin("\x01\x02\x03"));
  Put(src.get(), "ext", Bin("\x09\x01\x02\x03", TypeExt));
  Put(src.get(), "d", Dbl(2.5));
  Put(src.get(), "key-of-more-than-22-bytes", Text("v"));
  const std::string packed = Pack(src.get());
  // The leading map header promises six members, so any proper prefix, the empty one included,
  // must end in an error.
  for (size_t n = 0; n < packed.size(); n++) {
    for (bool cached : {false, true}) {
      JexRef v = cached ? NewObject(true) : Fresh();
      EXPECT_TRUE(Unpack(std::string_view(packed).substr(0, n), v.get(), cached)) << n;
    }
  }
  // The uncut bytes must read well, or the failures above would say nothing about truncation.
  JexRef whole = Fresh();
  EXPECT_FALSE(Unpack(packed, whole.get()));

  // Every byte replaced by values that make codes, counts and lengths lie:
  // whatever is read, nothing beyond the input.
  for (size_t at = 0; at < packed.size(); at++) {
    for (char b : {'\x00', '\x7F', '\xC1', '\xDD', '\xFF'}) {
      std::string bad = packed;
      bad[at] = b;
      JexRef v = NewObject(true);
      // The result is ignored because a changed byte may still give a valid message. Only staying
      // inside the input matters here.
      Unpack(bad, v.get(), true);
    }
  }
}

TEST(MsgPack, SharedInputOfAPooledTree) {
  JexRef src = NewValue(TypeObject);
  Put(src.get(), "a-key-longer-than-twenty-two", Text(std::string(64, 't')));
  Put(src.get(), "b", Bin(std::string(30, 'b')));
  std::string packed = Pack(src.get());
  JexRef v = NewObject(true);
  // Calls the parser directly, not through Unpack, so that the test owns the input and can
  // overwrite it afterwards.
  ASSERT_FALSE(parseMsgPack2Value(v.get(), packed, true));
  // Assigning the same length reuses the buffer, so a text still pointing into it would now read
  // as NULs. The tree must hold its own copy of keys and values.
  packed.assign(packed.size(), '\0');
  EXPECT_EQ(v->StringByName("a-key-longer-than-twenty-two", ""), std::string(64, 't'));
  EXPECT_EQ(v->ValueByName("b")->Binary(), std::string(30, 'b'));

  // A shared record is not changed.
  EXPECT_FALSE(Unpack(Bytes("81A16101"), valueNull));
  EXPECT_EQ(valueNull->Type(), TypeNull);
}

TEST(MsgPack, JsonTextIsWrittenDecoded) {
  auto [v, err] = NewValueFromJson(R"({"a\u0041":"x\ny"})", true, true);
  ASSERT_FALSE(err);
  // Both the key and the value are decoded before they are written: A2 6141 is aA, and 0A is the
  // real line feed.
  EXPECT_EQ(Hex(Pack(v.get())), "81A26141A3780A79");
  EXPECT_EQ(v->ValueByName("aA")->Type(), TypeString);
}

}  // namespace
