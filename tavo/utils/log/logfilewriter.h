// LoggerTypeFileWriter: writes the records of each record type to a file of
// their own. Each type is a lane (a group) of the writer's own MultiGroupTask,
// so one type's records are written one at a time in order while types are
// written in parallel; LogWrite only posts and never waits for a file.
//
// The file of a record is FormatLogRecord(pattern, record), then "-" and the
// record type when it has one, then the extension: with "log/app-%E.log",
// "SQL" records go to log/app-20240102-SQL.log and untyped ones to
// log/app-20240102.log. A file is opened when its expanded name changes, on
// the first record and after a size rotation; every opening moves an existing
// file of that path to .1 (older ones up to .100) and creates missing
// directories.
//
// With cache_size <= 0 lines go through a 4096-byte buffer flushed after each
// record; with a cache they reach the file when the buffer is full, with the
// first record that comes a second or more after the oldest one held (so a
// full disk is seen, and said, while the cache still holds the records), at
// a rotation, at a name change and at Close. Configure before the first
// record.
// A lane already holding 4096 records drops further ones of its type.
//
// Failures (a full disk, a read-only one, a file that cannot be opened): a
// file whose write fails is closed, keeping what the buffer holds, and its
// path is opened again (appending, no rotation) at the next flush, so space
// freed by removing the open file itself comes back too. A lane that failed
// flushes with every record until a flush succeeds, and a good write of any
// lane makes the failed ones write what they kept. A record that finds no
// room in the buffer, whose file cannot be opened, or that a full lane
// refuses, is lost; so are buffered lines that a rotation, a name change or
// Close cannot write. Each lost record is counted at once (LostRecords, and
// the figure "lost_logs(<pattern>)" of DefaultMonitorCenter: lost per second
// and in all). Troubles are per file: one runs from a failure of a lane to
// that lane's next good write, and is reported on the process's own
// standard error (the one saved by SetFatalRec while that points at the
// fatal dump file, which is kept for crashes and caught failures), naming
// the lane's file (the pattern expanded, with the type and the extension):
//   FileLogWriter("<file>"): <error>; log records lost: <n>
//   FileLogWriter("<file>"): writing again; log records lost: <n>
// n counts the file's records lost since its trouble began (with those of a
// trouble whose failure line was held back). A file's failure line is
// written at most once a minute of the writer's clock, the first one at
// once; the second form comes at the good write that ends a trouble whose
// failure line went out. A line that is not yet due waits for a later
// record of any type, or for Close, which reports whatever is left of each
// file: a file still failing ends with its failure line.
//
// Thread rule: LogWrite runs on one thread at a time (the logger's writer
// task); a type's loggerTypeFileRec is used only by its lane, except its
// trouble, which the lanes and LogWrite share under the writer's lossMu_;
// Close may be called from any thread, once the records to keep have been
// handed over.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "clock.h"
#include "error.h"
#include "logformat.h"

namespace utils {

class LoggerTypeFileWriter;
class MonitorSpeedNTimeRec;
class MultiGroupTask;

// The state of one record type's file; used only by that type's lane.
struct loggerTypeFileRec {
  std::atomic<int32_t> poolState{0};  // 1 while in use
  LoggerTypeFileWriter* owner = nullptr;
  std::string lastfilename;  // expanded pattern of the file in use
  std::string typestr;
  int file = -1;
  std::string path;          // of the file in use; it may be closed after a failure
  std::string fileWriter;    // bytes buffered for the file
  std::vector<size_t> recordEnds;  // where each buffered record ends in fileWriter
  size_t bufferCap = 4096;
  int64_t curr_file_size = 0;
  bool failing = false;      // since a failure of this lane, until its next good flush
  // When the record being written, and the oldest line buffered, were
  // handed to the writer (its clock).
  Clock::MonoTime postedAt{};
  Clock::MonoTime heldSince{};
  std::string reportName;    // the file that reports name; written and read under the owner's lossMu_
  std::atomic<bool> retryPosted{false};  // a RetryFlush waits in the lane

  // This file's trouble, for its reports; guarded by the owner's lossMu_.
  struct Trouble {
    bool on = false;           // from a failure to the lane's next good write
    bool failureTold = false;  // the failure line of the trouble went out
    int64_t lost = 0;          // since the trouble began
    std::string lastError;
    bool unreported = false;   // a failure or recovery not yet reported
    bool reported = false;     // lastReport is set
    Clock::MonoTime lastReport;
  } trouble;

  // Opens the record's file when its expanded name differs from the one in use.
  Error checkFile(const LogRecord& rec);
  void onTaskLogRec(const LogRecord& rec, Clock::MonoTime at);
  // Appends a line to the buffer, making room by flushing first; an error
  // when the line was not taken.
  Error Write(std::string_view line);
  // Writes the buffer, opening the path again when a failure closed it.
  Error Flush();
  // Flushes and closes the file; what cannot be written is lost.
  void Close();
  void Reset();
  // Writes the lines a failure kept, if any.
  void RetryFlush();

 private:
  void Failed(const Error& err, int64_t lost);
};

// Records come from, and go back to, one process-wide pool.
std::unique_ptr<loggerTypeFileRec> getFileRecFromPool();
void Release2Pool(std::unique_ptr<loggerTypeFileRec> rec);

class LoggerTypeFileWriter final : public FormattedLogWriter<LoggerTypeFileWriter> {
 public:
  // Use NewLoggerTypeFileWriter.
  explicit LoggerTypeFileWriter(const std::string& filename);
  ~LoggerTypeFileWriter() override;  // Closes
  LoggerTypeFileWriter(const LoggerTypeFileWriter&) = delete;
  LoggerTypeFileWriter& operator=(const LoggerTypeFileWriter&) = delete;

  // Splits the name at the last "." that no "/" follows (a "\" does not stop
  // the search): "log/app.log" gives pattern "log/app" and extension ".log".
  // Registers the writer's lost-record figure under the pattern's name,
  // replacing that of an earlier writer of the same pattern.
  LoggerTypeFileWriter& ConfigFileFormat(const std::string& filename);
  // Bytes at which a file is rotated; <= 0: no limit.
  LoggerTypeFileWriter& ConfigMaxFileSize(int64_t bytes) {
    max_file_size_ = bytes;
    return *this;
  }
  // Buffer size; <= 0: 4096 bytes flushed after every record.
  LoggerTypeFileWriter& ConfigFileCacheSize(int64_t bytes) {
    cache_size_ = bytes;
    return *this;
  }

  const std::string& FileNameFormat() const { return filenamefmt_; }
  const std::string& FileExt() const { return fileext_; }
  // The clock of the once-a-minute reports (the system clock by default).
  LoggerTypeFileWriter& ConfigClock(Clock& clock) {
    clock_ = &clock;
    return *this;
  }

  int64_t MaxFileSize() const { return max_file_size_; }
  int64_t CacheSize() const { return cache_size_; }
  // Records lost so far.
  int64_t LostRecords() const { return lost_.load(); }

  void LogWrite(const LogRecordPtr& rec) override;
  // Writes every record still queued, then flushes and closes every file.
  void Close() override;

 private:
  friend struct loggerTypeFileRec;

  // A lane failed, losing `lost` records.
  void onLaneFailure(loggerTypeFileRec& lane, const Error& err, int64_t lost);
  // A lane wrote to its file: its trouble ends; failed lanes try again.
  void onGoodWrite(loggerTypeFileRec& lane);
  // Failed lanes other than `wrote` write what a failure kept (posted to each).
  void retryHeldLanes(const loggerTypeFileRec* wrote);
  void countLost(int64_t n);
  // Writes the reports that have become due.
  void reportIfDue();
  // Under lossMu_; force: due or not. The text to write of lane, if any.
  std::string takeReportLocked(loggerTypeFileRec& lane, bool force);
  std::string reportName(const loggerTypeFileRec& lane) const;
  static void writeReport(const std::string& text);

  std::mutex mu_;  // typeMap_ and closed_
  std::unordered_map<std::string, std::unique_ptr<loggerTypeFileRec>> typeMap_;
  bool closed_ = false;
  std::string filenamefmt_;
  std::string fileext_;
  std::shared_ptr<MultiGroupTask> taskWorker_;
  int64_t max_file_size_ = 0;
  int64_t cache_size_ = 0;
  Clock* clock_;

  std::atomic<int64_t> lost_{0};
  std::shared_ptr<MonitorSpeedNTimeRec> lostFigure_;
  std::atomic<bool> reportWaiting_{false};  // some lane may have a report not yet written
  std::atomic<int> troubledLanes_{0};        // lanes whose trouble is on; changed under lossMu_
  std::mutex lossMu_;  // the lanes' troubles; taken after mu_ when both are
};

// A started writer with its own pool for the file name.
std::shared_ptr<LoggerTypeFileWriter> NewLoggerTypeFileWriter(const std::string& filename);

// Shifts path.1 .. path.99 up by one and renames path to path.1 (nothing when
// path does not exist). Failed shifts are reported on standard error; only a
// failure of the last rename is returned.
Error CheckRotateFile(const std::string& path);

}  // namespace utils
