/*
 * Turns the column values of a fetched row into the C++ type a caller asks for. GetRowValues
 * copies the current row through ToSqlValue, which holds the client's strings as SqlBytes, and the
 * conversions then branch on the held type. Numbers in text go through two parsers that take the
 * whole string or fail; a failure ends in the caller's default, not in an error returned.
 * Conversions leave the stored value as it is, so they may run in any order and be repeated.
 */
#include "sqlvalue.h"

#include <charconv>

#include "fmt.h"
#include "logger.h"
#include "ordinary_lines.h"
#include "time_routines.h"
#include "valconv.h"

namespace dbutils {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

template <class T>
constexpr bool kSigned = std::is_same_v<T, int8_t> || std::is_same_v<T, int16_t> || std::is_same_v<T, int32_t> ||
                         std::is_same_v<T, int64_t>;
template <class T>
constexpr bool kUnsigned = std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> ||
                           std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>;

void Unknown(const SqlRaw& v) { utils::WriteOrdinaryLine("UNKONW:" + SqlRawTypeName(v)); }

// A decimal signed 64-bit integer: optional sign, digits, nothing else.
bool ParseInt64(std::string_view s, int64_t& out, std::string& err) {
  std::string_view d = s;
  if (!d.empty() && d[0] == '+') d.remove_prefix(1);
  bool ok = !d.empty() && d[0] != '+' && !(d[0] == '-' && d.size() == 1);
  if (ok) {
    auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), out);
    // Out of range is reported only when the digits reach the end: 9223372036854775808 is out of
    // range, the same with an x behind it is invalid syntax.
    if (ec == std::errc::result_out_of_range && p == d.data() + d.size()) {
      err = utils::Sprintf("parsing %q: value out of range", s);
      return false;
    }
    ok = ec == std::errc() && p == d.data() + d.size();
  }
  if (!ok) err = utils::Sprintf("parsing %q: invalid syntax", s);
  return ok;
}

// Decimal notation with an optional sign, fraction and exponent.
bool ParseFloat64(std::string_view s, double& out, std::string& err) {
  std::string_view d = s;
  // The sign is taken off by hand and put back at the end: -1.5e3 is read as 1.5e3, then negated
  // to -1500.
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) d.remove_prefix(1);
  // from_chars would also take inf and nan; asking for a digit or a dot first keeps them out, and
  // a second sign too.
  bool ok = !d.empty() && ((d[0] >= '0' && d[0] <= '9') || d[0] == '.');
  if (ok) {
    auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), out, std::chars_format::general);
    if (ec == std::errc::result_out_of_range && p == d.data() + d.size()) {
      err = utils::Sprintf("parsing %q: value out of range", s);
      return false;
    }
    ok = ec == std::errc() && p == d.data() + d.size();
    if (ok && s[0] == '-') out = -out;
  }
  if (!ok) err = utils::Sprintf("parsing %q: invalid syntax", s);
  return ok;
}

void LogParseError(const std::string& err) {
  utils::Error e(err);
  utils::GlobalLogger()->Err(e);
}

// Fixed notation without a precision gives the fewest digits that read back to the same value. F
// stays float for a float, so 0.1f gives 0.1 and not 0.10000000149011612.
template <class F>
std::string ShortFloat(F v) {
  char buf[512];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) {
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    p = r.ptr;
  }
  return std::string(buf, p);
}

// Matches the byte values 0 and 1, not the characters: the text "1" is byte 49 and stays text. v
// is set only on true, so callers must not read it otherwise.
bool OneByte(const SqlBytes& b, bool& v) {
  if (b.data.size() != 1 || (b.data[0] != 0 && b.data[0] != 1)) return false;
  v = b.data[0] == 1;
  return true;
}

}  // namespace

std::string SqlRawTypeName(const SqlRaw& v) {
  static constexpr const char* kNames[] = {"nil",   "bytes", "string", "bool",   "int8",    "int16",
                                           "int32", "int64",   "uint8",  "uint16", "uint32",  "uint64",
                                           "float32", "float64", "time"};
  // Checks the count only; the names must also stand in the order of SqlRaw's types, since index()
  // picks them.
  static_assert(std::size(kNames) == std::variant_size_v<SqlRaw>);
  return kNames[v.index()];
}

// Each lambda must return std::string, as std::visit needs one result type. def stands only for
// NULL: empty bytes give "". Small integers print as numbers, since to_string promotes an int8_t
// 65 to int and gives "65".
std::string SqlValue::AsString(const std::string& def) const {
  return std::visit(Overload{
                        [&](const std::monostate&) { return def; },
                        [&](const SqlBytes& b) {
                          bool f;
                          if (OneByte(b, f)) return std::string(f ? "true" : "false");
                          return b.data;
                        },
                        [&](const std::string& s) { return s; },
                        [&](bool b) { return std::string(b ? "true" : "false"); },
                        [&](float f) { return ShortFloat(f); },
                        [&](double f) { return ShortFloat(f); },
                        [&](const utils::Time& t) { return t.String(); },
                        [&](auto i) { return std::to_string(i); },
                    },
                    value);
}

int64_t SqlValue::AsInt64(int64_t def) const {
  return std::visit(
      [&](const auto& x) -> int64_t {
        using T = std::remove_cvref_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return def;
        } else if constexpr (std::is_same_v<T, SqlBytes> || std::is_same_v<T, std::string>) {
          std::string_view s;
          if constexpr (std::is_same_v<T, SqlBytes>) s = x.data;
          else s = x;
          int64_t out = 0;
          std::string err;
          // Empty text is a syntax error too: it is logged and gives def, not 0.
          if (ParseInt64(s, out, err)) return out;
          LogParseError(err);
          return def;
        } else if constexpr (kSigned<T>) {
          return x;
        } else if constexpr (std::is_same_v<T, utils::Time>) {
          return x.UnixNano();
        } else {
          Unknown(value);
          return def;
        }
      },
      value);
}

double SqlValue::AsFloat64(double def) const {
  return std::visit(
      [&](const auto& x) -> double {
        using T = std::remove_cvref_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return def;
        } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float> || kSigned<T>) {
          // An int64_t beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
          return static_cast<double>(x);
        } else if constexpr (std::is_same_v<T, SqlBytes>) {
          double out = 0;
          std::string err;
          return ParseFloat64(x.data, out, err) ? out : def;
        } else if constexpr (std::is_same_v<T, std::string>) {
          double out = 0;
          std::string err;
          if (ParseFloat64(x, out, err)) return out;
          LogParseError(err);
          return def;
        } else {
          Unknown(value);
          return def;
        }
      },
      value);
}

utils::Time SqlValue::AsDateTime(const utils::Time& def) const {
  if (const auto* t = std::get_if<utils::Time>(&value)) return *t;
  if (const auto* s = std::get_if<std::string>(&value)) return utils::TryStrToTime(*s, utils::Location::Local(), def);
  // Kinds other than a Time or a text, bytes among them, give def without the line that Unknown
  // writes for the number conversions.
  return def;
}

bool SqlValue::AsBool(bool def) const {
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::remove_cvref_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return def;
        } else if constexpr (std::is_same_v<T, SqlBytes>) {
          bool f;
          if (OneByte(x, f)) return f;
          return utils::TryStrToBool(x.data, def);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return utils::TryStrToBool(x, def);
        } else if constexpr (kSigned<T>) {
          return x != 0 && x != -1;
        } else if constexpr (kUnsigned<T>) {
          return x != 0;
        } else if constexpr (std::is_same_v<T, utils::Time>) {
          return x.IsZero();
        } else {
          Unknown(value);
          return def;
        }
      },
      value);
}

std::any SqlValue::AsVar() const {
  return std::visit(
      [&](const auto& x) -> std::any {
        using T = std::remove_cvref_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return {};
        } else if constexpr (std::is_same_v<T, SqlBytes>) {
          bool f;
          if (OneByte(x, f)) return f;
          return x.data;
        } else {
          // The std::any holds the exact stored type, and any_cast converts nothing: an int32_t
          // must be taken out as int32_t. Only bytes change type above, to bool or std::string.
          return x;
        }
      },
      value);
}

std::string SqlValue::AsBytes() const {
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::remove_cvref_t<decltype(x)>;
        // OneByte is not asked here: a BIT(1) value stays the raw byte 1, where AsString gives
        // "true".
        if constexpr (std::is_same_v<T, SqlBytes>) return x.data;
        else if constexpr (std::is_same_v<T, std::monostate> || kUnsigned<T> || std::is_same_v<T, bool>) return {};
        else return utils::GetStrValue(x, "");
      },
      value);
}

SqlValue ToSqlValue(const DbValue& v) {
  return std::visit(
      [](const auto& x) -> SqlValue {
        using T = std::remove_cvref_t<decltype(x)>;
        // SqlValue(x) would hold a std::string, and a BIT(1) byte would then no longer read as a
        // boolean, as OneByte takes only SqlBytes.
        if constexpr (std::is_same_v<T, std::string>) return SqlBytes{x};
        else return SqlValue(x);
      },
      v);
}

std::pair<SqlRow, utils::Error> GetRowValues(const Rows& rows) {
  const auto& r = rows.Row();
  // A row of no columns counts as no current row. The length check lets callers use one index for
  // values and column names.
  if (r.size() != rows.Columns().size() || r.empty()) return {{}, utils::Error("sql: no current row")};
  SqlRow out;
  out.reserve(r.size());
  for (const auto& v : r) out.push_back(ToSqlValue(v));
  return {std::move(out), {}};
}

namespace assign_detail {

// Compares byte for byte, so "ID" does not find "id". When a join yields two columns of one name,
// the second is not reachable by name.
int FindColumn(const std::vector<std::string>& cols, std::string_view name) {
  for (size_t i = 0; i < cols.size(); i++)
    if (cols[i] == name) return static_cast<int>(i);
  return -1;
}

void WriteUnknownType(const std::string& typeName) { utils::WriteOrdinaryLine("unkown type:" + typeName); }

}  // namespace assign_detail

}  // namespace dbutils
