/*
 * Tests the values of a log post against the column limits and gives the first fault as text.
 * LogIdFault and LogLineFault look only at the values; LogTableFault asks the database on the
 * caller's connection and logs a failure through the shared throttle.
 */
#include "log_intake.h"

#include "dbconn.h"
#include "dberrors.h"
#include "dbrows.h"
#include "fmt.h"
#include "logger.h"
#include "request_dblog.h"
#include "sqlmask.h"
#include "timeutil.h"
#include "utf8.h"

namespace tollgate {
namespace {

// A text a utf8 column takes: valid, and no character of four bytes.
bool ThreeByteUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto r = utils::DecodeRuneFast(s.data() + i, s.size() - i);
    // A genuine U+FFFD in the text decodes with size 3 and passes; size 1 marks a broken byte.
    if (r.rune == utils::kRuneError && r.size == 1) return false;
    if (r.size > 3) return false;
    i += r.size;
  }
  return true;
}

std::optional<std::string> CharsFault(const char* column, std::string_view v, size_t most) {
  if (!ThreeByteUTF8(v)) return utils::Sprintf("%s含有无法保存的字符", column);
  // Characters count here, not bytes: with most = 20, twenty three-byte characters (60 bytes) pass
  // and 21 ASCII letters fail.
  if (utils::RuneCount(v) > most) return utils::Sprintf("%s超过%d个字符", column, static_cast<int64_t>(most));
  return std::nullopt;
}

std::optional<std::string> TextFault(const char* column, std::string_view v) {
  if (!ThreeByteUTF8(v)) return utils::Sprintf("%s含有无法保存的字符", column);
  // Bytes count here: 21846 three-byte characters make 65538 bytes and fail.
  if (v.size() > kLogTextBytes) return utils::Sprintf("%s超过%d字节", column, static_cast<int64_t>(kLogTextBytes));
  return std::nullopt;
}

}  // namespace

std::optional<std::string> LogIdFault(std::string_view id, const LogColumns& cols) {
  return CharsFault("id", id, cols.name);
}

std::optional<std::string> LogLineFault(const LogColumns& cols, int64_t t, std::string_view lvl, std::string_view src,
                                        std::string_view msg) {
  // The datetime column holds the years 1000 to 9999.
  const int year = utils::Unix(t, 0).Local().Year();
  if (year < 1000 || year > 9999) return utils::Sprintf("t[%d]超出时间范围", t);
  if (auto f = CharsFault("lvl", lvl, cols.grade)) return f;
  if (auto f = TextFault("src", src)) return f;
  return TextFault("msg", msg);
}

utils::Error LogTableFault(dbutils::DBConn& c, const std::string& table, std::string_view what) {
  constexpr int kNoSuchTable = 1146;
  auto [ok, err] = dbutils::CheckTableIsExists(c, table);
  if (ok == 1) return {};
  auto log = utils::GlobalLogger();
  // The error number only picks the text. The throttle only decides about the log line, so the
  // caller gets an error in both cases.
  if (dbutils::DbErrorNumber(err) == kNoSuchTable) {
    auto missing = utils::Errorf("%s表%s不存在", std::string(what), table);
    if (auto t = RequestDbFailureText(missing.Text())) log->WarnTypef("SQL", "%s", *t);
    return missing;
  }
  if (auto t = RequestDbFailureText(dbutils::MaskSqlErrorForDiagnostics(err.Text()))) {
    log->WarnTypef("SQL", "%s表%s查询异常:%s", std::string(what), table, *t);
  }
  // The database's own error stays in the log; the returned text names just the table.
  return utils::Errorf("%s表%s查询异常", std::string(what), table);
}

}  // namespace tollgate
