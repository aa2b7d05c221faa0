#include "logfilewriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "fileutil.h"
#include "multigrouptask.h"
#include "object_pool.h"

namespace utils {

namespace {

constexpr size_t kDefaultBuffer = 4096;

ObjectPool<loggerTypeFileRec>& FileRecPool() {
  static auto* pool = new ObjectPool<loggerTypeFileRec>(1024);
  return *pool;
}

void ReportToStderr(const std::string& text) { WriteAllFd(2, text); }

}  // namespace

std::unique_ptr<loggerTypeFileRec> getFileRecFromPool() {
  auto rec = FileRecPool().Get();
  rec->poolState.store(1);
  return rec;
}

void Release2Pool(std::unique_ptr<loggerTypeFileRec> rec) {
  if (!rec) return;
  int32_t inUse = 1;
  if (!rec->poolState.compare_exchange_strong(inUse, 0)) return;
  rec->Close();
  rec->Reset();
  FileRecPool().Put(std::move(rec));
}

// ---- loggerTypeFileRec ----

void loggerTypeFileRec::Reset() {
  owner = nullptr;
  lastfilename.clear();
  typestr.clear();
  path.clear();
  fileWriter.clear();
  bufferCap = kDefaultBuffer;
  curr_file_size = 0;
}

Error loggerTypeFileRec::Flush() {
  if (file < 0 || fileWriter.empty()) return Error();
  std::string_view rest = fileWriter;
  Error err;
  while (!rest.empty()) {
    ssize_t w = ::write(file, rest.data(), rest.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      err = SysError("write", path, w < 0 ? errno : EIO);
      break;
    }
    rest.remove_prefix(static_cast<size_t>(w));
  }
  // What was written leaves the buffer; the rest waits for the next flush.
  fileWriter.erase(0, fileWriter.size() - rest.size());
  return err;
}

Error loggerTypeFileRec::Write(std::string_view line) {
  if (file < 0) return NewError("write on a closed file");
  if (fileWriter.size() + line.size() > bufferCap) {
    if (Error err = Flush()) return err;
  }
  if (line.size() >= bufferCap) {
    // Too big for the buffer: straight to the file.
    fileWriter.assign(line);
    return Flush();
  }
  fileWriter.append(line);
  return Error();
}

void loggerTypeFileRec::Close() {
  if (file < 0) return;
  Flush();
  ::close(file);
  file = -1;
  fileWriter.clear();
  path.clear();
}

Error loggerTypeFileRec::checkFile(const LogRecord& rec) {
  std::string name = FormatLogRecord(owner->filenamefmt_, &rec);
  // An open file of the same name goes on; a pattern that expands to nothing
  // still gets its file opened (the extension alone is its name).
  if (file >= 0 && name == lastfilename) return Error();
  Close();
  std::string p = name;
  if (!typestr.empty()) p += "-" + typestr;
  p += owner->fileext_;
  if (Error err = CheckRotateFile(p)) return err;
  if (Error err = ForceCreateFilePath(p)) return err;
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0660);
  if (fd < 0) return SysError("open", p, errno);
  lastfilename = std::move(name);
  file = fd;
  path = std::move(p);
  curr_file_size = 0;
  bufferCap = owner->cache_size_ > 0 ? static_cast<size_t>(owner->cache_size_) : kDefaultBuffer;
  fileWriter.reserve(bufferCap);
  return Error();
}

void loggerTypeFileRec::onTaskLogRec(const LogRecord& rec) {
  const LoggerTypeFileWriter& w = *owner;
  if (Error err = checkFile(rec)) {
    ReportToStderr(Sprintf("FileLogWriter(%q): %s\n", w.filenamefmt_, err.Text()));
    return;
  }
  std::string line = FormatLogRecord(w.Format(), &rec);
  if (Error err = Write(line)) {
    ReportToStderr(Sprintf("FileLogWriter(%q): %s\n", w.filenamefmt_, err.Text()));
    return;
  }
  curr_file_size += static_cast<int64_t>(line.size());
  if (w.cache_size_ <= 0) {
    if (Error err = Flush()) ReportToStderr(Sprintf("FileLogWriter(%s) flush err %s\n", w.filenamefmt_, err.Text()));
  }
  if (w.max_file_size_ > 0 && curr_file_size >= w.max_file_size_) {
    // The next record reopens the name and so rotates this file away.
    Close();
    curr_file_size = 0;
    lastfilename.clear();
  }
}

// ---- LoggerTypeFileWriter ----

LoggerTypeFileWriter::LoggerTypeFileWriter(const std::string& filename)
    : FormattedLogWriter("[%D %T] [%L] %M (%S)\r\n"), taskWorker_(MultiGroupTask::NewMultiGroupTask()) {
  // One worker writes a type at a time, so extra workers started per post
  // under a burst of one type cost a thread each and write nothing; the five
  // standing workers serve five types in parallel.
  taskWorker_->ConfigGrowIfTaskPiled(0);
  ConfigFileFormat(filename);
  taskWorker_->Start();
}

LoggerTypeFileWriter::~LoggerTypeFileWriter() { Close(); }

std::shared_ptr<LoggerTypeFileWriter> NewLoggerTypeFileWriter(const std::string& filename) {
  return std::make_shared<LoggerTypeFileWriter>(filename);
}

LoggerTypeFileWriter& LoggerTypeFileWriter::ConfigFileFormat(const std::string& filename) {
  fileext_.clear();
  filenamefmt_ = filename;
  for (size_t i = filename.size(); i-- > 0;) {
    if (filename[i] == '/') break;
    if (filename[i] == '.') {
      fileext_ = filename.substr(i);
      filenamefmt_ = DeleteFileNameExt(filename);
      break;
    }
  }
  return *this;
}

void LoggerTypeFileWriter::LogWrite(const LogRecordPtr& rec) {
  if (!rec || !Passes(*rec)) return;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    auto& slot = typeMap_[rec->Typestr];
    if (!slot) {
      slot = getFileRecFromPool();
      slot->owner = this;
      slot->typestr = rec->Typestr;
    }
    loggerTypeFileRec* fr = slot.get();
    // Posted under the lock, so that no post slips in after Close began. A
    // refused post (the lane is full) drops the record.
    taskWorker_->PostTaskFunc(Key(rec->Typestr), [fr, rec] { fr->onTaskLogRec(*rec); });
  }
}

void LoggerTypeFileWriter::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  // The lanes write what is queued before the pool stops.
  taskWorker_->Stop();
  std::lock_guard lk(mu_);
  for (auto& [type, fr] : typeMap_) Release2Pool(std::move(fr));
  typeMap_.clear();
}

}  // namespace utils
