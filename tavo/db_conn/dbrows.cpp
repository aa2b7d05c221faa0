/*
 * Turns SQL text into rows, columns, single values or counts on a DBConn, and runs write scripts
 * through a Writer. Full lists are built from streamed rows; the other reads walk a Query result
 * under a guard that closes it, converting each row as it is reached. The batch functions share
 * one outcome shape: the summed or last count, or -1 with the failing statement and its error. On
 * top of these sit an update-or-insert step driven by a callback, and helpers that probe for a
 * table or column with a query matching no rows and run DDL when the probe fails.
 */
#include "dbrows.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <type_traits>
#include <variant>

#include "fmt.h"
#include "sqlbuilder.h"

namespace dbutils {

namespace {

// Capacity set aside before the first row is read, so a list of up to 1024 values is filled
// without the vector moving its elements. It is no limit on the number of rows.
constexpr size_t kReserveRows = 1024;

// The names are copied out, so they stay valid after the result is closed and freed.
ColumnNames NamesOf(const Rows& rows) {
  ColumnNames names;
  names.reserve(rows.Columns().size());
  for (const auto& c : rows.Columns()) names.push_back(c.name);
  return names;
}

// Closes the result on every way out.
struct RowsCloser {
  // Not owned. Declare the closer after the RowsPtr it points into: locals are destroyed in
  // reverse order, so Close runs while the result still exists.
  Rows* rows;
  ~RowsCloser() {
    if (rows != nullptr) rows->Close();
  }
};

// The rows of a text query as they come from the server, each value copied
// once (no stored result, no fetched rows between): at most maxRows kept.
utils::Error ReadTextRows(DBConn& c, std::string_view sql, size_t maxRows, SqlRowList& list, ColumnNames& cols,
                          size_t* total) {
  auto onCols = [&](const std::vector<ColumnInfo>& info) {
    cols.reserve(info.size());
    for (const auto& ci : info) cols.push_back(ci.name);
    return true;
  };
  auto onRow = [&](const RawRow& row) {
    // Rows past the limit are skipped, but true still goes back: false would drop the rest of the
    // result, and total is meant to cover the rows beyond the limit too. With maxRows 2 and five
    // rows, two are kept and the stream runs to its end.
    if (list.size() >= maxRows) return true;
    SqlRow out;
    out.reserve(row.Size());
    for (size_t i = 0; i < row.Size(); i++) {
      // The row is lent in place by QueryRaw, so whatever is kept must be copied here. NULL
      // becomes a default SqlValue, a time goes through ToSqlValue, and the rest is stored as
      // bytes, numbers included, since a text query sends them as text.
      if (row.IsNull(i)) out.emplace_back();
      else if (row.IsTime(i)) out.push_back(ToSqlValue(row.Value(i)));
      else out.emplace_back(SqlBytes{std::string(row.Text(i))});
    }
    list.push_back(std::move(out));
    return true;
  };
  return c.QueryRaw(sql, onCols, onRow, total);
}

// Returns a view into s, so the caller's string must outlive it. Text of blanks alone gives an
// empty view, which the batch functions take as nothing to run. A trailing ';' is not cut.
std::string_view TrimSql(std::string_view s) {
  constexpr std::string_view ws = " \r\n\t";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Empty pieces are kept: "a;;b;" gives "a", "", "b" and "", and the batch functions skip the blank
// ones later. An empty sep gives the whole text as one piece. The split is purely textual, so a
// separator inside a quoted literal divides the text there as well.
std::vector<std::string> SplitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  for (;;) {
    const size_t p = s.find(sep, start);
    if (p == std::string_view::npos) break;
    out.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t p = 0;
  while ((p = s.find(from, p)) != std::string::npos) {
    s.replace(p, from.size(), to);
    // The search goes on after the inserted text, so a replacement that itself contains the mark
    // is not expanded again and the loop ends.
    p += to.size();
  }
  return s;
}

// Reads the one column of every row with conv(value, out) -> error.
template <class T, class Conv>
std::pair<std::vector<T>, utils::Error> FirstColList(DBConn& c, std::string_view sql, const SqlArgs& args,
                                                     Conv conv) {
  std::vector<T> out;
  auto [rows, err] = c.Query(sql, args);
  if (err) return {std::move(out), err};
  RowsCloser closer{rows.get()};
  out.reserve(kReserveRows);
  // Checked before any row is read, so a query with two columns fails even when it matches no
  // rows.
  if (rows->Columns().size() != 1)
    return {std::move(out),
            utils::Errorf("sql: expected %d destination arguments in Scan, not 1", rows->Columns().size())};
  while (rows->Next()) {
    T v{};
    // The first value conv refuses ends the walk. The values read before it go back beside the
    // error, so callers must look at the error before using the list.
    if (auto e = conv(rows->Value(0), v)) return {std::move(out), e};
    out.push_back(std::move(v));
  }
  return {std::move(out), utils::Error()};
}

// NULL gets a message of its own because it has no type to name; for other values the message
// names the type, not the content.
utils::Error ScanError(const char* what, const DbValue& v) {
  if (std::holds_alternative<std::monostate>(v))
    return utils::Errorf("sql: Scan error on column index 0: converting NULL to %s is unsupported", what);
  return utils::Errorf("sql: Scan error on column index 0: cannot convert %s to %s",
                       SqlRawTypeName(ToSqlValue(v).Value()), what);
}

}  // namespace

// Doubling an inner backtick keeps it part of the name instead of ending the quoting: a`b becomes
// `a``b`.
std::string QuoteIdent(std::string_view name) {
  std::string out = "`";
  for (char ch : name) {
    out += ch;
    if (ch == '`') out += '`';
  }
  out += '`';
  return out;
}

std::pair<SqlRowList, utils::Error> GetRowList(DBConn& c, std::string_view sql, const SqlArgs& args) {
  auto [rows, cols, err] = GetRowListWithColumns(c, sql, args);
  return {std::move(rows), std::move(err)};
}

std::tuple<SqlRowList, ColumnNames, utils::Error> GetRowListWithColumns(DBConn& c, std::string_view sql,
                                                                        const SqlArgs& args) {
  SqlRowList list;
  ColumnNames cols;
  utils::Error err;
  // The argument decides the protocol, and with it the value types: without arguments the values
  // arrive as bytes, with arguments the statement is prepared and they arrive typed. The same
  // column can therefore come back as text in one case and as an integer in the other.
  if (args.empty()) {
    err = ReadTextRows(c, sql, SIZE_MAX, list, cols, nullptr);
  } else {
    err = c.QueryEach(
        sql, args,
        [&](const std::vector<ColumnInfo>& info) {
          for (const auto& ci : info) cols.push_back(ci.name);
          return true;
        },
        [&](const std::vector<DbValue>& row) {
          SqlRow out;
          out.reserve(row.size());
          for (const auto& v : row) out.push_back(ToSqlValue(v));
          list.push_back(std::move(out));
          return true;
        });
  }
  // A stream can fail after some rows have arrived; those are dropped, so a partial list is never
  // taken for the full result.
  if (err) return {SqlRowList{}, ColumnNames{}, err};
  return {std::move(list), std::move(cols), utils::Error()};
}

std::tuple<SqlRowList, ColumnNames, utils::Error> GetRowListWithColumnsUpTo(DBConn& c, std::string_view sql,
                                                                            size_t maxRows, size_t* total) {
  SqlRowList list;
  ColumnNames cols;
  size_t seen = 0;
  auto err = ReadTextRows(c, sql, maxRows, list, cols, &seen);
  // Set before the error check, so after a failure total holds whatever count the read reported
  // while the list comes back empty.
  if (total != nullptr) *total = seen;
  if (err) return {SqlRowList{}, ColumnNames{}, err};
  return {std::move(list), std::move(cols), utils::Error()};
}

std::tuple<std::optional<SqlRow>, ColumnNames, utils::Error> GetFirstRowWithColumns(DBConn& c,
                                                                                    std::string_view sql,
                                                                                    const SqlArgs& args) {
  auto [rows, err] = c.Query(sql, args);
  if (err) return {std::nullopt, ColumnNames{}, err};
  RowsCloser closer{rows.get()};
  // An empty result is no error, but it gives no column names either. Use GetColumns when the
  // names are needed whether or not a row exists.
  if (!rows->Next()) return {std::nullopt, ColumnNames{}, utils::Error()};
  ColumnNames cols = NamesOf(*rows);
  auto [row, rerr] = GetRowValues(*rows);
  if (rerr) return {std::nullopt, std::move(cols), rerr};
  return {std::move(row), std::move(cols), utils::Error()};
}

std::pair<std::optional<SqlRow>, utils::Error> GetFirstRow(DBConn& c, std::string_view sql, const SqlArgs& args) {
  auto [row, cols, err] = GetFirstRowWithColumns(c, sql, args);
  return {std::move(row), std::move(err)};
}

std::pair<std::optional<SqlValue>, utils::Error> GetFirstVal(DBConn& c, std::string_view sql,
                                                             const SqlArgs& args) {
  auto [row, err] = GetFirstRow(c, sql, args);
  // No value means an error or no row; only err tells them apart. A NULL in the first column is
  // still a value, held in the SqlValue.
  if (err || !row || row->empty()) return {std::nullopt, err};
  return {std::move(row->front()), utils::Error()};
}

// An error and an empty result both give def, so a caller that must notice a failed query should
// use GetFirstVal.
std::string GetFirstValAsStr(DBConn& c, const std::string& def, std::string_view sql, const SqlArgs& args) {
  auto [v, err] = GetFirstVal(c, sql, args);
  if (err || !v) return def;
  return v->AsString(def);
}

int64_t GetFirstValAsInt64(DBConn& c, int64_t def, std::string_view sql, const SqlArgs& args) {
  auto [v, err] = GetFirstVal(c, sql, args);
  if (err || !v) return def;
  return v->AsInt64(def);
}

std::pair<std::vector<SqlValue>, utils::Error> GetColumnIdxVals(DBConn& c, size_t idx, std::string_view sql,
                                                                const SqlArgs& args) {
  std::vector<SqlValue> out;
  auto [rows, err] = c.Query(sql, args);
  if (err) return {std::move(out), err};
  RowsCloser closer{rows.get()};
  // idx counts from 0, so with two columns 0 and 1 pass and 2 is refused. The check must stay
  // ahead of the loop, because row[idx] below is not bounds-checked.
  if (idx >= rows->Columns().size())
    return {std::move(out),
            utils::Errorf("column index %d out of range (%d columns)", idx, rows->Columns().size())};
  while (rows->Next()) {
    auto [row, rerr] = GetRowValues(*rows);
    if (rerr) return {std::move(out), rerr};
    out.push_back(std::move(row[idx]));
  }
  return {std::move(out), utils::Error()};
}

std::pair<std::vector<std::string>, utils::Error> GetFirstColAsStringList(DBConn& c, std::string_view sql,
                                                                          const SqlArgs& args) {
  return FirstColList<std::string>(c, sql, args, [](const DbValue& v, std::string& out) -> utils::Error {
    // NULL fails the whole list rather than passing as an empty string.
    if (std::holds_alternative<std::monostate>(v)) return ScanError("string", v);
    if (const auto* s = std::get_if<std::string>(&v)) {
      out = *s;
    } else {
      out = ToSqlValue(v).AsString("");
    }
    return utils::Error();
  });
}

std::pair<std::vector<utils::Time>, utils::Error> GetFirstColAsTimeList(DBConn& c, std::string_view sql,
                                                                        const SqlArgs& args) {
  return FirstColList<utils::Time>(c, sql, args, [](const DbValue& v, utils::Time& out) -> utils::Error {
    // Only values that already arrive as times are accepted; text is not parsed. A query without
    // arguments therefore needs parseTime in the connection string, or its date columns come as
    // bytes and fail here.
    const auto* t = std::get_if<utils::Time>(&v);
    if (t == nullptr) return ScanError("time", v);
    out = *t;
    return utils::Error();
  });
}

std::pair<std::vector<int64_t>, utils::Error> GetFirstColAsInt64List(DBConn& c, std::string_view sql,
                                                                     const SqlArgs& args) {
  return FirstColList<int64_t>(c, sql, args, [](const DbValue& v, int64_t& out) -> utils::Error {
    if (const auto* i = std::get_if<int64_t>(&v)) {
      out = *i;
      return utils::Error();
    }
    // An unsigned value above INT64_MAX would turn negative in the cast, so it falls through to
    // the error at the end.
    if (const auto* u = std::get_if<uint64_t>(&v); u != nullptr && *u <= uint64_t(INT64_MAX)) {
      out = static_cast<int64_t>(*u);
      return utils::Error();
    }
    if (const auto* s = std::get_if<std::string>(&v)) {
      auto r = std::from_chars(s->data(), s->data() + s->size(), out);
      // The whole text must be a number in range: "42" and "-7" pass, while "", "4.2", "42 " and
      // "+42" fail, as from_chars stops early or takes no leading plus.
      if (r.ec == std::errc() && r.ptr == s->data() + s->size()) return utils::Error();
    }
    return ScanError("int64", v);
  });
}

// Counts the rows of the result and does not read a value from it: a "select count(*) ..." gives 1
// whatever the table holds.
std::pair<int64_t, utils::Error> GetRowCount(DBConn& c, std::string_view sql, const SqlArgs& args) {
  auto [rows, err] = c.Query(sql, args);
  if (err) return {0, err};
  RowsCloser closer{rows.get()};
  return {static_cast<int64_t>(rows->RowCount()), utils::Error()};
}

std::pair<ColumnNames, utils::Error> GetColumns(DBConn& c, std::string_view sql, const SqlArgs& args) {
  auto [rows, err] = c.Query(sql, args);
  if (err) return {ColumnNames{}, err};
  RowsCloser closer{rows.get()};
  return {NamesOf(*rows), utils::Error()};
}

// The condition 1=0 matches nothing, so the server sends the column names without rows. The table
// name goes into the text as it stands, so a qualified or already quoted name can be passed.
std::pair<ColumnNames, utils::Error> GetColumnsByTable(DBConn& c, std::string_view table) {
  return GetColumns(c, utils::Sprintf("select * from %s where 1=0", table));
}

std::pair<int64_t, utils::Error> RangeRows(DBConn& c, const RangeRowFn& fn, std::string_view sql,
                                           const SqlArgs& args) {
  auto [rows, err] = c.Query(sql, args);
  if (err) return {0, err};
  RowsCloser closer{rows.get()};
  int64_t n = 0;
  while (rows->Next()) {
    auto [row, rerr] = GetRowValues(*rows);
    // Counted before the callback runs, so the row that stops the walk is included: false on the
    // third row returns 3. A row that fails to convert is counted too and reaches fn as nullopt
    // with its error; fn decides whether to go on, and the function's own error stays empty.
    ++n;
    std::optional<SqlRow> r;
    if (!rerr) r = std::move(row);
    if (!fn || !fn(r, rerr)) break;
  }
  return {n, utils::Error()};
}

std::pair<int64_t, utils::Error> RangeRowsEx(DBConn& c, const RangeRowExFn& fn, std::string_view sql,
                                             const SqlArgs& args) {
  auto [rows, err] = c.Query(sql, args);
  if (err) return {0, err};
  RowsCloser closer{rows.get()};
  const ColumnNames cols = NamesOf(*rows);
  // Rows are converted one at a time as they are walked, not into a list
  // first. A row fails to convert only when the result has no columns, and
  // then its first row does, before any callback.
  int64_t n = 0;
  while (rows->Next()) {
    auto [row, rerr] = GetRowValues(*rows);
    if (rerr) return {0, rerr};
    // The callback gets the index from 0 while n is already one ahead, so stopping at index 2
    // returns 3.
    const int64_t idx = n++;
    if (!fn || !fn(idx, row, cols, utils::Error())) break;
  }
  return {n, utils::Error()};
}

// Stops at the first failure and returns -1 with the trimmed text of that statement. Statements
// before it have run, and outside a transaction they are not undone here.
std::tuple<int64_t, std::string, utils::Error> ExecuteBatchSQL(Writer& w, const std::vector<std::string>& sqls) {
  int64_t sum = 0;
  for (const auto& s : sqls) {
    std::string_view t = TrimSql(s);
    if (t.empty()) continue;
    auto [n, err] = w.ExecSql(t);
    if (err) return {-1, std::string(t), err};
    sum += n;
  }
  return {sum, std::string(), utils::Error()};
}

std::tuple<int64_t, std::string, utils::Error> ExecuteBatchSQLWithTrans(Writer& w,
                                                                        const std::vector<std::string>& sqls) {
  (void)w.BeginTrans();
  auto res = ExecuteBatchSQL(w, sqls);
  // Element 2 is the batch's error. It picks between undoing and keeping the work, and the batch's
  // result goes back unchanged, failing statement included.
  if (std::get<2>(res)) {
    (void)w.RollBack();
  } else {
    (void)w.Commit();
  }
  return res;
}

// Unlike ExecuteBatchSQL, a failure does not end the run by itself: fn may return false to stop,
// and without fn the loop carries on. The sum covers the statements that succeeded.
int64_t ExecuteBatchSQLEx(Writer& w, const BatchFailFn& fn, const std::vector<std::string>& sqls) {
  int64_t sum = 0;
  for (size_t i = 0; i < sqls.size(); ++i) {
    std::string_view t = TrimSql(sqls[i]);
    if (t.empty()) continue;
    auto [n, err] = w.ExecSql(t);
    if (err) {
      // i is the position in sqls with blank entries counted: for {"", "bad"} the failure is
      // reported with index 1.
      if (fn && !fn(static_cast<int>(i), std::string(t), err)) break;
      continue;
    }
    sum += n;
  }
  return sum;
}

std::tuple<int64_t, std::string, utils::Error> ExecSqlsWithSpliter(Writer& w, std::string_view script,
                                                                   std::string_view sep) {
  return ExecuteBatchSQL(w, SplitAll(script, sep));
}

// fn acts as a small state machine: it sees the number of statements run so far, the count of the
// latest one and the rows of the latest query, and answers with the next statement. An empty text
// ends the run, giving the count and text of the last statement, or 0 and an empty text when none
// ran.
std::tuple<int64_t, std::string, utils::Error> ExecuteNextSQL(Writer& w, const NextSQLFn& fn) {
  int step = 0;
  int64_t count = 0;
  std::optional<SqlRowList> rows;
  std::string last;
  for (;;) {
    auto [kind, sql] = fn(step, count, rows);
    if (sql.empty()) return {count, last, utils::Error()};
    // A non-zero kind is a read and its count is the number of rows; kind 0 is a write and its
    // count comes from ExecSql. Reads take the read-only path, so a write sent with a non-zero
    // kind is refused. A write leaves rows as the last query set them.
    if (kind != 0) {
      auto [list, err] = GetRowList(w.Conn(), sql);
      if (err) return {-1, sql, err};
      count = static_cast<int64_t>(list.size());
      rows = std::move(list);
    } else {
      auto [n, err] = w.ExecSql(sql);
      if (err) return {-1, sql, err};
      count = n;
    }
    last = std::move(sql);
    ++step;
  }
}

std::tuple<int, int64_t, std::string, utils::Error> ExecuteUpOrInsertByDBEx(Writer& w, RecUpdateUpbuilder& b,
                                                                            std::string_view keyFields,
                                                                            std::string_view table) {
  const std::string where = b.BuildWhere(keyFields);
  // Without a key condition neither the lookup nor the update could be tied to a record, so this
  // returns before anything is sent, with op 0.
  if (where.empty()) return {0, 0, std::string(), utils::Error("需要指定更新主键的值")};
  int op = 0;
  auto [n, last, err] = ExecuteNextSQL(
      w, [&](int step, int64_t count, const std::optional<SqlRowList>&) -> std::pair<int, std::string> {
        // Step 0 only asks whether the key exists, and its row count arrives as count in step 1.
        // With no match, count is 0, op becomes 2 and the insert runs; step 2 then returns an
        // empty text and n is the insert's count.
        if (step == 0) return {1, utils::Sprintf("select 1 as id from %s where %s", table, where)};
        if (step == 1) {
          if (count > 0) {
            // Set before the statement runs, so on failure op still tells which one was tried: 1
            // update, 2 insert. It stays 0 when the lookup itself failed.
            op = 1;
            return {0, b.BuildUpdate(table, keyFields)};
          }
          op = 2;
          return {0, b.BuildInsert(table)};
        }
        return {0, std::string()};
      });
  return {op, n, std::move(last), std::move(err)};
}

std::tuple<int64_t, std::string, utils::Error> ExecuteUpOrInsertByDB(Writer& w, RecUpdateUpbuilder& b,
                                                                     std::string_view keyFields,
                                                                     std::string_view table) {
  auto [op, n, last, err] = ExecuteUpOrInsertByDBEx(w, b, keyFields, table);
  (void)op;
  return {n, std::move(last), std::move(err)};
}

std::tuple<int64_t, std::string, utils::Error> ExecuteUpOrInsertByRecUp(Writer& w, RecUpdateUpbuilder& b) {
  // Copied because the callee takes b by non-const reference: the views passed on point to these
  // copies and not into the builder.
  const std::string keys = b.KeyFields;
  const std::string table = b.Uptablename;
  return ExecuteUpOrInsertByDB(w, b, keys, table);
}

// Gives 0 for every failed probe, a lost connection or a denied table as much as a missing one.
// Callers must look at the error before concluding that the table is absent.
std::pair<int, utils::Error> CheckTableIsExists(DBConn& c, std::string_view table) {
  auto [rows, err] = c.Query(utils::Sprintf("select 1 from %s where 1=0", table));
  (void)rows;
  if (err) return {0, err};
  return {1, utils::Error()};
}

std::pair<std::string, utils::Error> CheckCreateTable2(Writer& w, std::string_view table, std::string_view script) {
  auto [ok, cerr] = CheckTableIsExists(w.Conn(), table);
  if (ok == 1) return {std::string(), utils::Error()};
  // After a network error nothing is known about the table, so the script is not run. Other errors
  // count as a missing table.
  if (IsNetworkError(cerr)) return {std::string(), cerr};
  const std::string text = ReplaceAll(std::string(script), "$rep_table$", table);
  auto [n, failed, err] = ExecuteBatchSQL(w, SplitAll(text, ";"));
  (void)n;
  // 1050 means the table already exists, for example because another session created it after the
  // check, and counts as success. The batch ended at that statement, so later ones in the script
  // were not run here.
  if (err && DbErrorNumber(err) == 1050) return {std::string(), utils::Error()};
  if (err) return {std::move(failed), std::move(err)};
  return {std::string(), utils::Error()};
}

utils::Error CheckCreateTable(Writer& w, std::string_view table, std::string_view script) {
  return CheckCreateTable2(w, table, script).second;
}

// An empty error means the column can be selected. A missing table gives an error as well, just
// like a missing column.
utils::Error CheckTableFieldIsExists(DBConn& c, std::string_view table, std::string_view column) {
  return c.Query(utils::Sprintf("select %s from %s where 1=0", column, table)).second;
}

std::pair<std::string, utils::Error> CheckCreateTableField(Writer& w, std::string_view table,
                                                           std::string_view column, std::string_view script) {
  utils::Error cerr = CheckTableFieldIsExists(w.Conn(), table, column);
  // Covers two outcomes with one return: the column exists and cerr is empty, or the server could
  // not be reached and cerr says so. Other errors lead to the script, whose own error is returned
  // as it comes, a duplicate column included.
  if (!cerr || IsNetworkError(cerr)) return {std::string(), cerr};
  auto [n, failed, err] = ExecSqlsWithSpliter(w, script, ";");
  (void)n;
  return {std::move(failed), std::move(err)};
}

std::pair<std::string, utils::Error> CheckCreateTableField2(Writer& w, std::string_view table,
                                                            std::string_view column, std::string_view columnType,
                                                            std::string_view def, bool nullable,
                                                            std::string_view after) {
  utils::Error cerr = CheckTableFieldIsExists(w.Conn(), table, column);
  if (!cerr || IsNetworkError(cerr)) return {std::string(), cerr};
  std::string sql = MakeAddFieldSQL(table, column, columnType, def, nullable, after);
  auto [n, err] = w.ExecSql(sql);
  (void)n;
  // The generated statement goes back only on failure, so the caller can report what was tried; on
  // success the text is empty.
  if (err) return {std::move(sql), std::move(err)};
  return {std::string(), utils::Error()};
}

}  // namespace dbutils
