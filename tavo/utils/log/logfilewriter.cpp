#include "logfilewriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "default_timewheel.h"
#include "fileutil.h"
#include "multigrouptask.h"
#include "object_pool.h"
#include "panic_guard.h"
#include "speed_monitor.h"
#include "time_routines.h"

namespace utils {

namespace {

constexpr size_t kDefaultBuffer = 4096;
constexpr auto kReportEvery = std::chrono::minutes(1);
// The longest a cache holds a record before the next record writes it: a
// disk that refuses writes is seen, and said, while the cache still holds
// the records.
constexpr auto kCacheHeldMost = std::chrono::seconds(1);

ObjectPool<loggerTypeFileRec>& FileRecPool() {
  static auto* pool = new ObjectPool<loggerTypeFileRec>(1024);
  return *pool;
}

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
  recordEnds.clear();
  bufferCap = kDefaultBuffer;
  curr_file_size = 0;
  failing = false;
  heldSince = postedAt = {};
  reportName.clear();
  retryPosted.store(false);
  trouble = Trouble{};
}

void loggerTypeFileRec::Failed(const Error& err, int64_t lost) {
  failing = true;
  if (owner) owner->onLaneFailure(*this, err, lost);
}

void loggerTypeFileRec::RetryFlush() {
  retryPosted.store(false);
  if (!failing || fileWriter.empty()) return;
  if (Error err = Flush()) Failed(err, 0);
}

Error loggerTypeFileRec::Flush() {
  if (fileWriter.empty()) return Error();
  if (file < 0) {
    if (path.empty()) return NewError("write on a closed file");
    // Closed by a failure: the same file goes on.
    if (Error err = ForceCreateFilePath(path)) return err;
    auto [fd, err] = OpenRegularFileToWrite(path, O_WRONLY | O_APPEND, 0660);
    if (err) return err;
    file = fd;
  }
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
  size_t done = fileWriter.size() - rest.size();
  fileWriter.erase(0, done);
  auto firstLeft = std::upper_bound(recordEnds.begin(), recordEnds.end(), done);
  recordEnds.erase(recordEnds.begin(), firstLeft);
  for (size_t& e : recordEnds) e -= done;
  if (err) {
    // Closing lets space freed by removing this very file come back.
    ::close(file);
    file = -1;
    return err;
  }
  failing = false;
  if (owner) owner->onGoodWrite(*this);
  return Error();
}

Error loggerTypeFileRec::Write(std::string_view line) {
  if (path.empty()) return NewError("write on a closed file");
  if (!fileWriter.empty() && fileWriter.size() + line.size() > bufferCap) {
    if (Error err = Flush()) return err;
  }
  // A line longer than the buffer is taken whole and flushed at once.
  if (fileWriter.empty()) heldSince = postedAt;
  fileWriter.append(line);
  recordEnds.push_back(fileWriter.size());
  return Error();
}

void loggerTypeFileRec::Close() {
  if (path.empty()) return;
  if (Error err = Flush()) Failed(err, static_cast<int64_t>(recordEnds.size()));
  if (file >= 0) ::close(file);
  file = -1;
  fileWriter.clear();
  recordEnds.clear();
  path.clear();
}

Error loggerTypeFileRec::checkFile(const LogRecord& rec) {
  std::string name = FormatLogRecord(owner->filenamefmt_, &rec);
  // The file in use goes on (also while a failure keeps it closed); a
  // pattern that expands to nothing still gets its file opened (the
  // extension alone is its name).
  if (!path.empty() && name == lastfilename) return Error();
  Close();
  std::string p = name;
  if (!typestr.empty()) p += "-" + typestr;
  p += owner->fileext_;
  {
    // Reports of this lane read it from any thread.
    std::lock_guard lk(owner->lossMu_);
    reportName = p;
  }
  if (Error err = CheckRotateFile(p)) return err;
  if (Error err = ForceCreateFilePath(p)) return err;
  auto [fd, err] = OpenRegularFileToWrite(p, O_WRONLY | O_APPEND, 0660);
  if (err) return err;
  lastfilename = std::move(name);
  file = fd;
  path = std::move(p);
  curr_file_size = 0;
  bufferCap = owner->cache_size_ > 0 ? static_cast<size_t>(owner->cache_size_) : kDefaultBuffer;
  fileWriter.reserve(bufferCap);
  return Error();
}

void loggerTypeFileRec::onTaskLogRec(const LogRecord& rec, Clock::MonoTime at) {
  LoggerTypeFileWriter& w = *owner;
  postedAt = at;
  if (Error err = checkFile(rec)) {
    Failed(err, 1);
    return;
  }
  std::string line = FormatLogRecord(w.Format(), &rec);
  if (Error err = Write(line)) {
    Failed(err, 1);
    return;
  }
  curr_file_size += static_cast<int64_t>(line.size());
  // A lane that failed tries again with every record, so that space coming
  // back is seen at once; a failed flush keeps the record in the buffer.
  if (w.cache_size_ <= 0 || fileWriter.size() >= bufferCap || failing ||
      at - heldSince >= kCacheHeldMost) {
    if (Error err = Flush()) Failed(err, 0);
  }
  if (w.max_file_size_ > 0 && curr_file_size >= w.max_file_size_) {
    // The next record reopens the name and so rotates this file away.
    Close();
    curr_file_size = 0;
    lastfilename.clear();
  }
  w.reportIfDue();
}

// ---- LoggerTypeFileWriter ----

LoggerTypeFileWriter::LoggerTypeFileWriter(const std::string& filename)
    : FormattedLogWriter("[%D %T] [%L] %M (%S)\r\n"),
      taskWorker_(MultiGroupTask::NewMultiGroupTask()),
      clock_(&SystemClock::Instance()) {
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
  auto figure = NewMonitorSpeedNTimeRec();
  figure->Id = "lost_logs(" + filenamefmt_ + ")";
  figure->Delta(lost_.load());
  DefaultMonitorCenter().AddMonitorRec(Key(figure->Id), figure);
  lostFigure_ = std::move(figure);
  return *this;
}

void LoggerTypeFileWriter::writeReport(const std::string& text) {
  // The process's own standard error (the journal, a terminal), never the
  // fatal dump file: that one is for crashes.
  if (!text.empty()) WriteProcessStderr(text);
}

std::string LoggerTypeFileWriter::reportName(const loggerTypeFileRec& lane) const {
  if (!lane.reportName.empty()) return lane.reportName;
  return filenamefmt_ + (lane.typestr.empty() ? "" : "-" + lane.typestr) + fileext_;
}

std::string LoggerTypeFileWriter::takeReportLocked(loggerTypeFileRec& lane, bool force) {
  auto& t = lane.trouble;
  if (!t.unreported) return {};
  Clock::MonoTime now = clock_->Mono();
  if (!force && t.reported && now - t.lastReport < kReportEvery) return {};
  std::string text;
  if (t.on) {
    text = Sprintf("FileLogWriter(%q): %s; log records lost: %d\n", reportName(lane), t.lastError, t.lost);
    t.failureTold = true;
  } else {
    text = Sprintf("FileLogWriter(%q): writing again; log records lost: %d\n", reportName(lane), t.lost);
    t.lost = 0;
    t.failureTold = false;
  }
  t.unreported = false;
  t.reported = true;
  t.lastReport = now;
  return text;
}

void LoggerTypeFileWriter::onLaneFailure(loggerTypeFileRec& lane, const Error& err, int64_t lost) {
  std::lock_guard lk(lossMu_);
  auto& t = lane.trouble;
  if (!t.on) {
    t.on = true;
    troubledLanes_.fetch_add(1);
  }
  t.lost += lost;
  t.lastError = err.Text();
  t.unreported = true;
  reportWaiting_.store(true);
  writeReport(takeReportLocked(lane, false));
  // Counted once reported, so that a count seen elsewhere comes after its report.
  countLost(lost);
}

void LoggerTypeFileWriter::countLost(int64_t n) {
  if (n <= 0) return;
  lost_.fetch_add(n);
  lostFigure_->Delta(n);
}

void LoggerTypeFileWriter::onGoodWrite(loggerTypeFileRec& lane) {
  if (troubledLanes_.load(std::memory_order_relaxed) == 0) return;
  bool othersFailing;
  {
    std::lock_guard lk(lossMu_);
    auto& t = lane.trouble;
    if (t.on) {
      t.on = false;
      troubledLanes_.fetch_sub(1);
      t.unreported = true;
      reportWaiting_.store(true);
      // Said at once when the failure was told; a failure held back by the
      // once-a-minute rule is followed by its outcome when that is due.
      writeReport(takeReportLocked(lane, t.failureTold));
    }
    othersFailing = troubledLanes_.load() > 0;
  }
  // Space came back, perhaps for the others too.
  if (othersFailing) retryHeldLanes(&lane);
}

void LoggerTypeFileWriter::retryHeldLanes(const loggerTypeFileRec* wrote) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  for (auto& [type, fr] : typeMap_) {
    if (fr.get() == wrote) continue;
    loggerTypeFileRec* other = fr.get();
    {
      std::lock_guard loss(lossMu_);
      if (!other->trouble.on) continue;
    }
    if (other->retryPosted.exchange(true)) continue;
    if (taskWorker_->PostTaskFunc(Key(type), [other] { other->RetryFlush(); })) other->retryPosted.store(false);
  }
}

void LoggerTypeFileWriter::reportIfDue() {
  if (!reportWaiting_.load(std::memory_order_relaxed)) return;
  std::lock_guard lk(mu_);
  std::lock_guard loss(lossMu_);
  bool waiting = false;
  for (auto& [type, fr] : typeMap_) {
    writeReport(takeReportLocked(*fr, false));
    waiting = waiting || fr->trouble.unreported;
  }
  reportWaiting_.store(waiting);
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
    if (taskWorker_->PostTaskFunc(Key(rec->Typestr), [fr, rec, at = clock_->Mono()] { fr->onTaskLogRec(*rec, at); })) {
      std::lock_guard loss(lossMu_);
      if (fr->trouble.on) fr->trouble.lost++;
      countLost(1);
    }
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
  std::unordered_map<std::string, std::unique_ptr<loggerTypeFileRec>> lanes;
  {
    std::lock_guard lk(mu_);
    lanes.swap(typeMap_);
  }
  // Without mu_: a lane's last flush reports through the writer. Each file's
  // last word is its own state.
  for (auto& [type, fr] : lanes) {
    fr->Close();
    {
      std::lock_guard loss(lossMu_);
      writeReport(takeReportLocked(*fr, true));
    }
    Release2Pool(std::move(fr));
  }
}

Error CheckRotateFile(const std::string& path) {
  if (!FileIsExists(path)) return Error();
  int errcnt = 0;
  Error last;
  for (int n = 99; n >= 1; n--) {
    std::string from = path + "." + std::to_string(n);
    if (!FileIsExists(from)) continue;
    std::string to = path + "." + std::to_string(n + 1);
    if (std::rename(from.c_str(), to.c_str()) != 0) {
      errcnt++;
      last = Errorf("rename %s %s: %s", from, to, std::strerror(errno));
    }
  }
  if (errcnt > 0) {
    std::string msg = Sprintf("[%s]CheckRotateFile, errcnt:%d, last err:%v\r\n", NowString(), errcnt, last);
    WriteProcessStderr(msg);
  }
  std::string to = path + ".1";
  if (std::rename(path.c_str(), to.c_str()) != 0) {
    Error e = Errorf("rename %s %s: %s", path, to, std::strerror(errno));
    return Errorf("CheckRotateFile Rename: %s\n", e.Text());
  }
  return Error();
}

}  // namespace utils
