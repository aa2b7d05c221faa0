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
// directories. A file that cannot be opened costs the record and a line
// "FileLogWriter(<pattern quoted>): <error>" on standard error; the next
// record of the type tries again.
//
// With cache_size <= 0 lines go through a 4096-byte buffer flushed after each
// record; with a cache they reach the file when the buffer is full, at a
// rotation, at a name change and at Close. Configure before the first record.
// A lane already holding 4096 records drops further ones of its type.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "error.h"
#include "logformat.h"

namespace utils {

class LoggerTypeFileWriter;
class MultiGroupTask;

// The state of one record type's file; used only by that type's lane.
struct loggerTypeFileRec {
  std::atomic<int32_t> poolState{0};  // 1 while in use
  LoggerTypeFileWriter* owner = nullptr;
  std::string lastfilename;  // expanded pattern of the open file
  std::string typestr;
  int file = -1;
  std::string path;          // of the open file
  std::string fileWriter;    // bytes buffered for the open file
  size_t bufferCap = 4096;
  int64_t curr_file_size = 0;

  // Opens the record's file when its expanded name differs from the open one.
  Error checkFile(const LogRecord& rec);
  void onTaskLogRec(const LogRecord& rec);
  // Appends a line to the buffer, making room by flushing first.
  Error Write(std::string_view line);
  Error Flush();
  // Flushes (ignoring a failure) and closes the open file.
  void Close();
  void Reset();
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
  int64_t MaxFileSize() const { return max_file_size_; }
  int64_t CacheSize() const { return cache_size_; }

  void LogWrite(const LogRecordPtr& rec) override;
  // Writes every record still queued, then flushes and closes every file.
  void Close() override;

 private:
  friend struct loggerTypeFileRec;

  std::mutex mu_;  // typeMap_ and closed_
  std::unordered_map<std::string, std::unique_ptr<loggerTypeFileRec>> typeMap_;
  bool closed_ = false;
  std::string filenamefmt_;
  std::string fileext_;
  std::shared_ptr<MultiGroupTask> taskWorker_;
  int64_t max_file_size_ = 0;
  int64_t cache_size_ = 0;
};

// A started writer with its own pool for the file name.
std::shared_ptr<LoggerTypeFileWriter> NewLoggerTypeFileWriter(const std::string& filename);

}  // namespace utils
