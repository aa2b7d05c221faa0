// Row values: conversions of every raw kind, their log and stderr lines,
// record assignment by tags, and rows copied into JSON objects.
#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logger.h"
#include "reflect.h"
#include "rowjson.h"
#include "sqlvalue.h"
#include "time_routines.h"

namespace dbutils {
namespace {

// Error lines logged through GlobalLogger while it lives.
class ErrCapture {
 public:
  // Installs the sink as the process-wide logger; the destructor clears it with null instead of
  // putting an earlier logger back, so captures must not overlap or nest.
  ErrCapture() : sink_(std::make_shared<Sink>()) { utils::SetLogger(sink_); }
  ~ErrCapture() { utils::SetLogger(nullptr); }
  // Returns a copy taken under the lock. Lines accumulate for the lifetime of the capture, so the
  // tests compare running totals rather than counts per call.
  std::vector<std::string> Lines() {
    std::lock_guard lk(sink_->mu);
    return sink_->lines;
  }

 private:
  struct Sink : utils::ILogger {
    void Close() override {}
    // Renders the arguments before taking the lock, so the lock covers just the append. A stored
    // line is the level text, a space, then the message, which is the shape the tests compare
    // against.
    void Log(const utils::LogCall& call, const utils::FmtArg* args, size_t n) override {
      std::string text;
      utils::AppendPrint(text, args, n);
      std::lock_guard lk(mu);
      lines.push_back(utils::LogLevelString(call.level) + " " + text);
    }
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
};

// Wraps the text as SqlBytes, a different raw kind from a std::string value. Several conversions
// treat the two differently, so swapping this helper for a plain string changes what a test
// checks.
SqlValue Bytes(std::string s) { return SqlValue(SqlBytes{std::move(s)}); }

// A default-constructed SqlValue is NULL. The defaults passed here are mostly non-zero, so a
// conversion that returned a plain zero instead of the caller's default would fail.
TEST(SqlValueTest, NullGivesEveryDefault) {
  SqlValue v;
  EXPECT_EQ(v.AsString(""), "");
  EXPECT_EQ(v.AsString("d"), "d");
  EXPECT_EQ(v.AsInt64(-9), -9);
  EXPECT_EQ(v.AsInt32(7), 7);
  EXPECT_EQ(v.AsByte(3), 3);
  EXPECT_EQ(v.AsFloat64(2.5), 2.5);
  EXPECT_EQ(v.AsFloat32(1.5f), 1.5f);
  EXPECT_TRUE(v.AsBool(true));
  EXPECT_FALSE(v.AsBool(false));
  auto t = utils::Unix(100, 0);
  EXPECT_EQ(v.AsDateTime(t), t);
  EXPECT_FALSE(v.AsVar().has_value());
  EXPECT_EQ(v.AsBytes(), "");
}

TEST(SqlValueTest, BytesAndTextDiffer) {
  ErrCapture log;
  // One-bit column holding 1.
  SqlValue bit = Bytes(std::string(1, '\x01'));
  // A single raw byte of 0 or 1 reads as a boolean, whereas the character "1" (byte 0x31) further
  // down stays the text "1".
  EXPECT_EQ(bit.AsString(""), "true");
  EXPECT_EQ(Bytes(std::string(1, '\0')).AsString(""), "false");
  EXPECT_TRUE(bit.AsBool(false));
  EXPECT_FALSE(Bytes(std::string(1, '\0')).AsBool(true));
  EXPECT_EQ(std::any_cast<bool>(bit.AsVar()), true);
  // The boolean reading does not extend to integers: the raw byte 0x01 is no digit, so the default
  // comes back and the first error line is logged. That line is index 0 in the later checks.
  EXPECT_EQ(bit.AsInt64(-1), -1);
  EXPECT_EQ(log.Lines().size(), 1u);

  EXPECT_EQ(Bytes("1").AsString(""), "1");
  EXPECT_EQ(std::any_cast<std::string>(Bytes("1").AsVar()), "1");
  EXPECT_EQ(Bytes("-42").AsInt64(0), -42);
  EXPECT_EQ(Bytes("+42").AsInt64(0), 42);
  // Four failing parses follow, adding to the one line already logged: text "12a" is index 1,
  // bytes "12a" index 2, " 1" index 3 and the twenty-digit number index 4, hence five in total.
  // Leading blanks are not trimmed, and overflow yields the default instead of a clamped value.
  EXPECT_EQ(SqlValue(std::string("12a")).AsInt64(5), 5);
  EXPECT_EQ(Bytes("12a").AsInt64(5), 5);
  EXPECT_EQ(Bytes(" 1").AsInt64(5), 5);
  EXPECT_EQ(Bytes("99999999999999999999").AsInt64(5), 5);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], "EROR parsing \"12a\": invalid syntax");
  EXPECT_EQ(lines[4], "EROR parsing \"99999999999999999999\": value out of range");

  // Float parse: bytes silent, text logged.
  EXPECT_EQ(Bytes("1.5x").AsFloat64(9), 9);
  // The total is still five, which proves the failed parse of bytes logged nothing; the same
  // content as text then raises it to six.
  EXPECT_EQ(log.Lines().size(), 5u);
  EXPECT_EQ(SqlValue(std::string("1.5x")).AsFloat64(9), 9);
  EXPECT_EQ(log.Lines().size(), 6u);
  EXPECT_EQ(Bytes("-1.25e2").AsFloat64(0), -125);
  // Infinity spelled as text is refused and gives the default, although many float parsers accept
  // it.
  EXPECT_EQ(Bytes("inf").AsFloat64(3), 3);
  EXPECT_EQ(Bytes(".5").AsFloat32(0), 0.5f);

  // AsInt32 keeps the low 32 bits; AsByte the low 8.
  EXPECT_EQ(SqlValue(std::string("4294967297")).AsInt32(0), 1);
  // 257 is 0x101, so its low eight bits are 1; likewise 4294967297 above is 2^32 + 1 and leaves 1.
  EXPECT_EQ(Bytes("257").AsByte(0), 1);

  // Times never come from bytes; text reads through TryStrToTime.
  auto def = utils::Unix(5, 0);
  EXPECT_EQ(Bytes("2024-01-02 03:04:05").AsDateTime(def), def);
  auto t = SqlValue(std::string("2024-01-02 03:04:05")).AsDateTime(def);
  // The text carries no zone, so it is read as local time; the expected value must be built with
  // Local() to hold on machines in other zones.
  EXPECT_EQ(t, utils::Date(2024, 1, 2, 3, 4, 5, 0, utils::Location::Local()));

  EXPECT_EQ(Bytes("ab").AsBytes(), "ab");
  // Numbers become their printed text: a signed integer in decimal, a double with six decimals. An
  // unsigned 64-bit value is not converted here and gives empty bytes.
  EXPECT_EQ(SqlValue(int32_t{-3}).AsBytes(), "-3");
  EXPECT_EQ(SqlValue(1.5).AsBytes(), "1.500000");
  EXPECT_EQ(SqlValue(uint64_t{3}).AsBytes(), "");
}

TEST(SqlValueTest, TypedKinds) {
  ErrCapture log;
  auto tz = utils::Location::Fixed("CST", 8 * 3600);
  auto t = utils::Date(2024, 3, 5, 10, 0, 0, 120000000, tz);
  // Trailing zeros of the fraction are dropped: 120000000 ns prints as .12.
  EXPECT_EQ(SqlValue(t).AsString(""), "2024-03-05 10:00:00.12 +0800 CST");
  EXPECT_EQ(SqlValue(t).AsInt64(0), t.UnixNano());
  EXPECT_EQ(SqlValue(int8_t{-5}).AsInt64(0), -5);
  EXPECT_EQ(SqlValue(int16_t{300}).AsFloat64(0), 300);
  EXPECT_EQ(SqlValue(0.1).AsString(""), "0.1");
  // Large doubles are written out in full digits, without an exponent.
  EXPECT_EQ(SqlValue(1e21).AsString(""), "1000000000000000000000");
  EXPECT_EQ(SqlValue(1.5f).AsFloat64(0), 1.5);
  EXPECT_EQ(SqlValue(uint64_t{18446744073709551615ull}).AsString(""), "18446744073709551615");
  EXPECT_EQ(SqlValue(true).AsString(""), "true");

  struct BoolCase {
    SqlValue v;
    bool def;
    bool want;
  } bools[] = {
      {SqlValue(int64_t{0}), true, false},
      {SqlValue(int64_t{-1}), true, false},
      {SqlValue(int32_t{2}), false, true},
      {SqlValue(uint8_t{0}), true, false},
      {SqlValue(uint64_t{5}), false, true},
      {SqlValue(utils::Time{}), false, true},
      {SqlValue(t), true, false},
      {SqlValue(std::string("是")), false, true},
      {SqlValue(std::string("YES")), false, true},
      {SqlValue(std::string("no")), true, false},
      {SqlValue(std::string("false")), true, false},
      {SqlValue(std::string()), true, true},
      {Bytes("TRUE"), false, true},
  };
  // In every row but the empty string, the default is the opposite of the wanted result, so a
  // conversion that just fell back to its default would fail. The empty string wants exactly that
  // fallback. The streamed index names the failing row.
  for (size_t i = 0; i < std::size(bools); i++) EXPECT_EQ(bools[i].v.AsBool(bools[i].def), bools[i].want) << i;

  // Kinds a conversion does not take: stderr, default, nothing logged.
  testing::internal::CaptureStderr();
  EXPECT_EQ(SqlValue(uint64_t{7}).AsInt64(-1), -1);
  EXPECT_EQ(SqlValue(2.5).AsInt64(-1), -1);
  EXPECT_EQ(SqlValue(t).AsFloat64(-1), -1);
  EXPECT_TRUE(SqlValue(2.5).AsBool(true));
  // The four unsupported calls write in call order with no separator or newline, so reordering
  // them changes this string. The spelling is part of the expected output.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "UNKONW:uint64UNKONW:float64UNKONW:timeUNKONW:float64");
  EXPECT_TRUE(log.Lines().empty());
}

// The initial values are mostly ones the test row does not produce, so a field that was skipped
// can be told from one that was assigned.
struct Rec {
  int64_t FID = -1;
  std::string FName = "keep";
  std::string Other = "keep";
  double FVal = -1;
  float FSmall = -1;
  int8_t FTiny = -1;
  uint32_t FU = 1;
  utils::Time FTime = utils::Unix(1, 0);
  bool FFlag = true;
  int32_t FInt = 9;
  std::string Hidden = "keep";
  // The tags decide which column feeds a field: a field tag wins over an id tag, and an untagged
  // field is looked up by its own name, with case significant. Hidden is registered as private and
  // keeps its value even though a column has its name.
  TAVO_REFLECT(Rec, TAVO_FIELD(FID, R"(id:"fid")"), TAVO_FIELD(FName), TAVO_FIELD(Other, R"(field:"fname" id:"x")"),
               TAVO_FIELD(FVal), TAVO_FIELD(FSmall), TAVO_FIELD(FTiny), TAVO_FIELD(FU), TAVO_FIELD(FTime),
               TAVO_FIELD(FFlag), TAVO_FIELD(FInt), TAVO_PRIVATE_FIELD(Hidden));
};

TEST(AssignObjFromRecTest, TagsNamesAndKinds) {
  std::vector<std::string> cols = {"fid", "fname", "FVal", "FSmall", "FTiny", "FU", "FTime", "FFlag", "FInt",
                                   "Hidden"};
  // Values pair with cols by position, so both lists must be edited together. "300" and "-1" are
  // out of range for their targets on purpose, and FTime receives NULL.
  SqlRow row = {Bytes("42"),  Bytes("abc"), Bytes("1.25"), Bytes("0.5"), Bytes("300"),
                Bytes("-1"),  SqlValue(),   Bytes("1"),    Bytes("7"),   Bytes("x")};
  Rec r;
  testing::internal::CaptureStderr();
  // A false result means no error. Fields of unsupported type are reported on stderr and skipped;
  // they do not make the call fail.
  EXPECT_FALSE(AssignObjFromRec(&r, row, cols));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.FID, 42);         // id tag
  EXPECT_EQ(r.FName, "keep");   // no column named FName (case counts)
  EXPECT_EQ(r.Other, "abc");    // field tag before id tag
  EXPECT_EQ(r.FVal, 1.25);
  EXPECT_EQ(r.FSmall, 0.5f);
  // The value wraps instead of clamping: 300 - 256 = 44. In the same way -1 becomes 4294967295 in
  // the unsigned field.
  EXPECT_EQ(r.FTiny, static_cast<int8_t>(300));
  EXPECT_EQ(r.FU, 4294967295u);
  EXPECT_TRUE(r.FTime.IsZero());  // NULL
  EXPECT_TRUE(r.FFlag);
  EXPECT_EQ(r.FInt, 9);
  EXPECT_EQ(r.Hidden, "keep");
  EXPECT_EQ(err, "unkown type:boolunkown type:int");

  // Default-constructed values are all NULL. The same r is reused, still holding 42 and "abc", so
  // the checks show that NULL overwrites a field with its zero value instead of leaving it alone.
  SqlRow nulls(cols.size());
  testing::internal::CaptureStderr();
  EXPECT_FALSE(AssignObjFromRec(&r, nulls, cols));
  // The text is discarded, but the capture must still be ended: gtest allows one stderr capture at
  // a time.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.FID, 0);
  EXPECT_EQ(r.Other, "");

  // Three unusable targets get the same error: a record passed without a pointer, a pointer to
  // something that is not a reflected record, and a null record pointer. The last check shows the
  // first was left untouched.
  Rec before;
  auto e1 = AssignObjFromRec(before, row, cols);
  EXPECT_EQ(e1.Text(), "obj必须为结构体指针");
  int notRecord = 0;
  EXPECT_EQ(AssignObjFromRec(&notRecord, row, cols).Text(), "obj必须为结构体指针");
  EXPECT_EQ(AssignObjFromRec(static_cast<Rec*>(nullptr), row, cols).Text(), "obj必须为结构体指针");
  EXPECT_EQ(before.FID, -1);
}

// Dereferences the parse result without checking it, which relies on "[]" being valid JSON.
wrapper::SuperValue NewArray() { return *wrapper::NewSVFromBuf("[]").first; }

TEST(RowJsonTest, CopiesRowsByLoweredNames) {
  auto tz = utils::Location::Fixed("CST", 8 * 3600);
  std::vector<std::string> cols = {"FCode", "fbit", "fone", "fnull", "ftime", "fzero", "fn", "ff", "fcode"};
  std::vector<SqlRow> rows = {
      {Bytes("a"), Bytes(std::string(1, '\x01')), Bytes("1"), SqlValue(),
       SqlValue(utils::Date(2024, 3, 5, 10, 0, 0, 120000000, tz)), SqlValue(utils::Time{}), SqlValue(int64_t{-3}),
       SqlValue(1.5), Bytes("later")},
      {SqlValue(), SqlValue(), SqlValue(), SqlValue(), SqlValue(), SqlValue(), SqlValue(), SqlValue(), SqlValue()},
  };
  auto arr = NewArray();
  // Keys are lowered, so "FCode" and "fcode" collide: the later value wins but keeps the first
  // one's position. NULL columns are left out, which makes the second row {}. A zero time becomes
  // an empty string, and other times lose their zone suffix.
  EXPECT_FALSE(JsonCopyFromRowsAndColumn2(arr, rows, cols));
  EXPECT_EQ(arr.AsJSONBytes(true),
            R"([{"fcode":"later","fbit":true,"fone":"1","ftime":"2024-03-05 10:00:00.12","fzero":"","fn":-3,"ff":1.5},{}])");

  auto empty = NewArray();
  EXPECT_FALSE(JsonCopyFromRowsAndColumn2(empty, {}, {}));
  EXPECT_EQ(empty.AsJSONBytes(true), "[]");

  auto few = NewArray();
  auto err = JsonCopyFromRowsAndColumn2(few, rows, {"a"});
  EXPECT_EQ(err.Text(), "columns is less than row");
  // The array is still empty, so the length check fails before a partial row is added.
  EXPECT_EQ(few.AsJSONBytes(true), "[]");
  auto obj = wrapper::NewSVObject();
  EXPECT_EQ(JsonCopyFromRowAndColumnWithCb3(obj, rows[0], {"a"}, nullptr).Text(), "columns is less than row");
  EXPECT_EQ(obj.AsJSONBytes(true), "{}");
}

// The one-pass text is byte for byte the tree's compact escaped text, and
// declines (leaving the buffer) where the copy is not plain.
TEST(RowJsonTest, OnePassTextMatchesTree) {
  auto tz = utils::Location::Fixed("CST", 8 * 3600);
  const std::vector<std::string> cols = {"FCode", "fbit", "fzero", "ftext", "ftime", "fnull", "fi8", "fu64",
                                         "ff", "fd", "fb", "fbin"};
  const std::vector<SqlRow> rows = {
      {Bytes("站点\"1\"\\"), Bytes(std::string(1, '\x01')), Bytes(std::string(1, '\0')),
       SqlValue(std::string("tab\tcr\r\x01 é 😀 \xff bad")), SqlValue(utils::Date(2024, 3, 5, 10, 0, 0, 120000000, tz)),
       SqlValue(), SqlValue(int8_t{-8}), SqlValue(std::numeric_limits<uint64_t>::max()), SqlValue(0.1f),
       SqlValue(120.123456), SqlValue(true), Bytes(std::string("\x00\x01\x02", 3))},
      {SqlValue(), SqlValue(), SqlValue(), SqlValue(), SqlValue(utils::Time{}), SqlValue(), SqlValue(),
       SqlValue(), SqlValue(-0.0), SqlValue(1e21), SqlValue(false), Bytes("")},
      SqlRow(cols.size()),
  };
  auto tree = NewArray();
  ASSERT_FALSE(JsonCopyFromRowsAndColumn2(tree, rows, cols));
  // Starts non-empty to show that the text is appended after what the buffer already holds.
  std::string text = "x";
  ASSERT_TRUE(AppendRowsAsJsonArray(text, rows, cols));
  EXPECT_EQ(text, "x" + tree.AsJSONBytes(true));
  text.clear();
  ASSERT_TRUE(AppendRowsAsJsonArray(text, {}, cols));
  EXPECT_EQ(text, "[]");
  // A text too long for the scratch buffer is escaped in place.
  std::string longText;
  // Each round adds six UTF-8 bytes, 24,000 in total, and mixes multi-byte text with characters
  // that need escaping. The second column, "after", checks that output continues correctly behind
  // the long value.
  for (int i = 0; i < 4000; i++) longText += "站\"x\n";
  const std::vector<SqlRow> longRows = {{SqlValue(longText), Bytes("after")}};
  auto longTree = NewArray();
  ASSERT_FALSE(JsonCopyFromRowsAndColumn2(longTree, longRows, {"a", "b"}));
  text = "x";
  ASSERT_TRUE(AppendRowsAsJsonArray(text, longRows, {"a", "b"}));
  EXPECT_EQ(text, "x" + longTree.AsJSONBytes(true));

  const struct {
    const char* name;
    std::vector<std::string> cols;
    std::vector<SqlRow> rows;
  } declined[] = {
      {"same key twice", {"a", "A"}, {{SqlValue(int64_t{1}), SqlValue(int64_t{2})}}},
      {"row longer than names", {"a"}, {{SqlValue(int64_t{1})}, {SqlValue(int64_t{1}), SqlValue(int64_t{2})}}},
      {"not finite", {"a"}, {{SqlValue(1.0)}, {SqlValue(std::numeric_limits<double>::infinity())}}},
  };
  // In two of these cases the first row is acceptable and the second is not, so the buffer must
  // come back unchanged even when the trouble shows up late. The third fails because "a" and "A"
  // lower to the same key.
  for (const auto& c : declined) {
    std::string out = "kept";
    EXPECT_FALSE(AppendRowsAsJsonArray(out, c.rows, c.cols)) << c.name;
    EXPECT_EQ(out, "kept") << c.name;
  }
}

TEST(RowJsonTest, Callbacks) {
  std::vector<std::string> cols = {"FID", "FSecret", "FName", "extra"};
  std::vector<SqlRow> rows = {{Bytes("1"), Bytes("s1"), Bytes("a")}, {Bytes("2"), Bytes("s2"), Bytes("b")}};
  auto arr = NewArray();
  int calls = 0;
  // The callback edits the output through references: it can rename the key, replace the value or
  // set skip. Keys arrive already lowered, hence the comparison with "fsecret".
  TPreProcessRecCB cb = [&](const wrapper::SuperValue&, std::string& key, SqlValue& v, const SqlRow& row,
                            bool& skip) {
    calls++;
    EXPECT_FALSE(skip);
    EXPECT_EQ(row.size(), 3u);
    if (key == "fsecret") skip = true;
    if (key == "fname") key = "name";
    // The replacement is an int64 value, so JSON shows the number 10 where the untouched bytes
    // would have given the string "1".
    if (key == "fid") v = SqlValue(v.AsInt64(0) * 10);
  };
  EXPECT_FALSE(JsonCopyFromRowsAndColumnWithCb3(arr, rows, cols, cb));
  EXPECT_EQ(arr.AsJSONBytes(true), R"([{"fid":10,"name":"a"},{"fid":20,"name":"b"}])");
  // Two rows of three values make six calls. The fourth name, "extra", has no value and triggers
  // none; more names than values is allowed, the reverse is an error.
  EXPECT_EQ(calls, 6);

  auto obj = wrapper::NewSVObject();
  // This variant takes its inputs as const and returns the decision as a tuple: skip, key to
  // write, value to write.
  TPreProcessRecCB2 cb2 = [](const wrapper::SuperValue&, const std::string& key, const SqlValue& v, const SqlRow&) {
    return std::make_tuple(key == "fsecret", key + "_x", v);
  };
  EXPECT_FALSE(JsonCopyFromRowAndColumnWithCb2(obj, rows[0], cols, cb2));
  EXPECT_EQ(obj.AsJSONBytes(true), R"({"fid_x":"1","fname_x":"a"})");
}

TEST(RowJsonTest, CheckSetUpdateVal2) {
  auto rec = *wrapper::NewSVFromBuf(R"({"a":1,"b":"x","c":null,"d":{"k":[1]},"e":"$now$","f":2.5})").first;
  RecUpdateUpbuilder b;
  // The hook may rewrite the column name before it is stored, so "a" ends up as fa in the SQL and
  // in valsMap.
  b.OnSetValue = [](std::string& f, std::any&) { f = "f" + f; };
  CheckSetUpdateVal2(b, rec, "a", "");
  // The last argument names the source key when it differs from the column: column bb takes its
  // value from "b". An empty string means both names are the same.
  CheckSetUpdateVal2(b, rec, "bb", "b");
  CheckSetUpdateVal2(b, rec, "c", "");
  CheckSetUpdateVal2(b, rec, "missing", "");
  CheckSetUpdateVal2(b, rec, "d", "");
  CheckSetUpdateVal2(b, rec, "f", "");
  // The null and the absent key add no column, the nested object is stored as quoted JSON text,
  // and columns keep the order of the calls.
  EXPECT_EQ(b.BuildInsert("t"), R"(INSERT INTO t (fa,fbb,fd,ff) VALUES(1,'x','{"k":[1]}',2.500000))");
  // Set after the SQL comparison because "$now$" turns into the current time, which no fixed text
  // could match. The pointer form of any_cast gives null for another type or an empty entry, so
  // the check fails instead of throwing.
  CheckSetUpdateVal2(b, rec, "e", "");
  EXPECT_NE(std::any_cast<utils::Time>(&b.valsMap["fe"]), nullptr);
}

}  // namespace
}  // namespace dbutils
