/*
 * Publishes command messages under "/cmd/" and the device id, and records how each went in the
 * logs database. WsHttp and WsHttp2 both publish and then push a status row; WsHttp also queues a
 * failed batch row on error and answers the request, while WsHttp2 returns the error and leaves
 * the answer to its caller. Batch rows pass through QueueBatchRow, whose queued job updates or
 * inserts them later. The publisher and the handshake clock are process-wide and can be replaced.
 */
#include "command_publish.h"

#include <re2/re2.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "failure_note.h"
#include "logger.h"
#include "process.h"
#include "strutil.h"
#include "timeutil.h"
#include "consoletrace.h"

namespace tollgate {
namespace {

using PrjHttpUtils::HttpRec;

// A static inside a function is built at first use, so a setter called while another file's
// statics are initialised finds it ready.
std::mutex& publisherMu() {
  static std::mutex mu;
  return mu;
}

CommandPublishFn& publisherFn() {
  static CommandPublishFn fn;
  return fn;
}

utils::Error Publish(std::string_view topic, std::string_view text) {
  // The callback is copied under the lock and called after its release, so a slow one holds up no
  // other thread and one that calls SetCommandPublisher does not deadlock.
  CommandPublishFn fn;
  {
    std::lock_guard<std::mutex> lk(publisherMu());
    fn = publisherFn();
  }
  if (fn) return fn(topic, text);
  return wsPublishClient().PublishMessage(topic, text);
}

// Every value in PushStatusRow goes through this, because that statement is built as text without
// placeholders.
std::string Quote(std::string_view s) { return "'" + utils::EscapeSQLStr(s) + "'"; }

// The message is masked before it is quoted, since the pattern in MaskPasswords looks for the
// message's own, unescaped quotes. The ferrmsg column is named only on failure.
void PushStatusRow(const std::string& deviceId, const std::string& message, const utils::Error& err) {
  std::string sql = "INSERT INTO gnss_strategy_status_log (fname, fmsg, fstatus";
  if (err) {
    sql += ", ferrmsg) VALUES (" + Quote(deviceId) + ", " + Quote(MaskPasswords(message)) + ", " + Quote("失败") +
           ", " + Quote(err.Text()) + ")";
  } else {
    sql += ") VALUES (" + Quote(deviceId) + ", " + Quote(MaskPasswords(message)) + ", " + Quote("成功") + ")";
  }
  // The record of a command already sent (or refused): its own refusal is
  // the queue's line to tell, and must not answer a sent command as failed,
  // which a client would send again.
  utils::FailureScope own;
  (void)logDbQueue().Push(SqlTexts{std::move(sql)});
}

void QueueFailedBatchRow(const std::string& deviceId, const std::string& batchKey, const std::string& batchText,
                         const std::string& operation) {
  (void)QueueBatchRow(deviceId, batchKey, operation,
                {{"fcode", int64_t{-1}}, {"finformation", std::string("失败")}, {"fmsg", batchText}, {"ftime", BatchTimeText()}});
}

std::atomic<const utils::Clock*>& handshakeClock() {
  static std::atomic<const utils::Clock*> clock{nullptr};
  return clock;
}

}  // namespace

void CommandTraceLine(const std::string& text) { utils::ConsoleTrace(text, true, 512); }


// The argument is a layout in the style of Go's reference time, not a date: it yields
// year-month-day and a 24-hour time.
std::string BatchTimeText() { return utils::Now().Local().Format("2006-01-02 15:04:05"); }

// Only the pointer is kept, so the clock must outlive its use; nullptr brings the system clock
// back.
void SetHandshakeClock(const utils::Clock* clock) { handshakeClock().store(clock); }

const utils::Clock& HandshakeClock() {
  const utils::Clock* c = handshakeClock().load();
  return c ? *c : utils::SystemClock::Instance();
}

namespace {

// The batch row of (ftid, fsign, fmode): the given columns replace those of
// an existing row, else a row is inserted. *stmt names the statement tried.
utils::Error UpsertBatchRow(dbutils::DBConn& c, dbutils::Writer& w, const std::string& ftid, const std::string& fsign,
                            const std::string& fmode, const BatchCols& cols, std::string* stmt) {
  const dbutils::SqlArgs key{ftid, fsign, fmode};
  *stmt = "SELECT COUNT(*) FROM gnss_batch_log WHERE ftid = ? AND fsign = ? AND fmode = ?";
  auto [cnt, err] = dbutils::GetFirstVal(c, *stmt, key);
  if (err) return err;
  dbutils::SqlArgs args;
  // The affected rows of an UPDATE could not replace this count: MySQL by default counts only
  // changed rows, so writing equal values would look like a missing row.
  if (cnt && cnt->AsInt64(0) > 0) {
    *stmt = "UPDATE gnss_batch_log SET ";
    // Column names are joined in as text and only values are bound, so cols must carry fixed
    // names, and at least one for this branch.
    for (size_t i = 0; i < cols.size(); ++i) {
      *stmt += (i ? ", " : "") + cols[i].first + " = ?";
      args.push_back(cols[i].second);
    }
    *stmt += " WHERE ftid = ? AND fsign = ? AND fmode = ?";
    args.insert(args.end(), key.begin(), key.end());
  } else {
    *stmt = "INSERT INTO gnss_batch_log (ftid, fsign, fmode";
    std::string marks = "?, ?, ?";
    // The key fills the first three marks; each column then adds one mark and one value, so two
    // columns make five of both.
    args = key;
    for (const auto& [name, v] : cols) {
      *stmt += ", " + name;
      marks += ", ?";
      args.push_back(v);
    }
    *stmt += ") VALUES (" + marks + ")";
  }
  auto [n, xerr] = w.ExecSql(*stmt, args);
  return xerr;
}

}  // namespace

// The job may run after this returns, so it owns copies of the keys and the columns. The lambda is
// not mutable, so a second run finds the same values.
bool QueueBatchRow(const std::string& ftid, const std::string& fsign, const std::string& fmode, BatchCols cols) {
  return logsDbExecQueue().PushDBExecQueue(
      [ftid, fsign, fmode, cols = std::move(cols)](dbutils::DBConn& c, dbutils::Writer& w, PrjDBUtils::Db_exec_rec&) -> utils::Error {
        std::string stmt;
        utils::Error err = UpsertBatchRow(c, w, ftid, fsign, fmode, cols, &stmt);
        // A transient failure is the queue's to handle (it runs it again).
        if (err && !dbutils::IsTransient(err))
          utils::GlobalLogger()->WarnTypef("sql", "sql(%s)异常:%s", dbutils::MaskSqlForDiagnostics(stmt),
                                           dbutils::MaskSqlErrorForDiagnostics(err.Text()));
        return err;
      },
      "gnss_batch_log|" + ftid + "|" + fsign + "|" + fmode, PrjDBUtils::DBExecRerun::kWhenCut);
}

void SetCommandPublisher(CommandPublishFn fn) {
  std::lock_guard<std::mutex> lk(publisherMu());
  publisherFn() = std::move(fn);
}

std::string MaskPasswords(std::string_view message) {
  // The string branch steps over backslash pairs, so an escaped quote does not end the value
  // early. Groups 1 and 2 keep the spacing around the colon: "pass" : 1234 becomes "pass" : "***".
  static const RE2 kPass(R"re("pass"(\s*):(\s*)("(?:[^"\\]|\\.)*"|-?[0-9][0-9.eE+\-]*|true|false|null))re");
  std::string out(message);
  RE2::GlobalReplace(&out, kPass, R"("pass"\1:\2"***")");
  return out;
}

// The message is published as given; only the stored copy is masked. On success no batch row is
// written here.
void WsHttp(const std::string& message, const std::string& deviceId, HttpRec& rec, const std::string& batchKey,
            const std::string& batchText, const std::string& operation) {
  const utils::Error err = Publish("/cmd/" + deviceId, message);
  if (err) {
    CommandTraceLine(deviceId + "错误!");
    QueueFailedBatchRow(deviceId, batchKey, batchText, operation);
    PushStatusRow(deviceId, message, err);
    rec.SetValues("code", -1);
  } else {
    CommandTraceLine(deviceId + "成功!");
    PushStatusRow(deviceId, message, err);
    rec.SetValues("code", 0);
  }
  rec.ResponseAsJSON();
}

utils::Error WsHttp2(const std::string& message, const std::string& deviceId, HttpRec&) {
  utils::Error err = Publish("/cmd/" + deviceId, message);
  // The row is pushed on success and failure alike, and its own outcome is dropped, so the error
  // returned speaks of publishing only.
  PushStatusRow(deviceId, message, err);
  return err;
}

}  // namespace tollgate
