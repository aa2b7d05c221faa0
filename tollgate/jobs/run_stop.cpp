#include "run_stop.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include "fileutil.h"
#include "jobs.h"
#include "logger.h"
#include "panic_guard.h"
#include "strutil.h"
#include "table_names.h"
#include "thread.h"

namespace tollgate {
namespace {

std::atomic<bool> endAsked{false};
std::atomic<int64_t> recordFailures{0};

// The record: what it holds (in memory) and what its file holds. Changes
// are made under mu; writes one at a time under writeMu (taken first).
struct Record {
  std::mutex mu;
  std::mutex writeMu;
  std::string pathOverride;           // under mu
  bool loaded = false;                // under mu: runs started from the file
  bool fileRead = false;              // under mu: the file's entries are known (inFile)
  std::vector<UnfinishedRun> runs;    // under mu
  std::vector<UnfinishedRun> inFile;  // under mu
  uint64_t version = 0;               // under mu: changes of runs
  uint64_t written = 0;               // under mu: the version the file holds
};
Record& Rec() {
  static auto* r = new Record;
  return *r;
}

std::string DefaultPath() {
  // systemd's StateDirectory=: one or more absolute paths, ':' between.
  if (const char* dir = std::getenv("STATE_DIRECTORY"); dir != nullptr && dir[0] == '/') {
    std::string d(dir);
    d = d.substr(0, d.find(':'));
    return d + "/" + kUnfinishedRunsFile;
  }
  return std::string(kUnfinishedRunsDir) + "/" + kUnfinishedRunsFile;
}
// Under Rec().mu.
std::string Path() { return Rec().pathOverride.empty() ? DefaultPath() : Rec().pathOverride; }

std::string Absolute(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

// Who runs the program, "<user>:<group>" (numbers when unnamed), for the
// command that gives a record to it.
std::string OwnerText() {
  std::string userName = std::to_string(geteuid()), groupName = std::to_string(getegid());
  char buf[4096];
  passwd pw{};
  passwd* pwp = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &pwp) == 0 && pwp != nullptr) userName = pwp->pw_name;
  struct group gr {};
  struct group* grp = nullptr;
  if (getgrgid_r(getegid(), &gr, buf, sizeof buf, &grp) == 0 && grp != nullptr) groupName = grp->gr_name;
  return userName + ":" + groupName;
}

// The owner and mode of path, " (owned by <user>, mode 0600)", or "" when
// it cannot be seen.
std::string OwnerAndMode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "";
  std::string owner = std::to_string(st.st_uid);
  char buf[4096];
  passwd pw{};
  passwd* pwp = nullptr;
  if (getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &pwp) == 0 && pwp != nullptr) owner = pwp->pw_name;
  return utils::Sprintf(" (owned by %s, mode %04o)", owner, static_cast<int64_t>(st.st_mode & 07777));
}

// A record this process cannot read or take over: the runs it owes are not
// made up until the command given lets it (one line, in the journal).
void TellRecordOutOfReach(const std::string& path, const std::string& why) {
  const std::string abs = Absolute(path);
  const std::string dir = Absolute(std::filesystem::path(abs).parent_path().string());
  utils::GlobalLogger()->WarnTypef(
      "cron", "the job runs owed that %s records are not made up: %s; as root: chown %s %s %s, then restart",
      utils::LogText(abs), why, OwnerText(), utils::LogText(dir), utils::LogText(abs));
}

// Run as root, a directory or file the record makes takes the owner of the
// directory it is made in: a run by hand leaves what the service's user
// (who owns state/) reads and replaces.
void GiveToOwnerOf(const std::string& dir, int fd, const char* made) {
  if (::geteuid() != 0) return;
  struct stat st {};
  if (::stat(dir.empty() ? "." : dir.c_str(), &st) != 0) return;
  // A failure leaves it root's: the start that cannot read it says so.
  if (fd >= 0) {
    (void)::fchown(fd, st.st_uid, st.st_gid);
  } else if (made != nullptr) {
    (void)::lchown(made, st.st_uid, st.st_gid);
  }
}

// dir and its missing parents, each made mode 0700 (see GiveToOwnerOf).
utils::Error MakeRecordDir(const std::string& dir) {
  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) return {};
  const std::string parent = std::filesystem::path(dir).parent_path().string();
  if (parent != dir) {
    if (auto err = MakeRecordDir(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return utils::SysError("mkdir", Absolute(dir), errno);
  GiveToOwnerOf(parent, -1, dir.c_str());
  return {};
}

// The text of hex digits; false when s is not such a text.
bool Unhex(std::string_view s, std::string* out) {
  if (s.size() % 2 != 0 || s.size() > 2 * kRecordFromMost) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    const auto [p, ec] = std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
    if (ec != std::errc() || p != s.data() + i + 2) return false;
    out->push_back(static_cast<char>(v));
  }
  return true;
}

bool JobNameOk(std::string_view job) {
  if (job.empty() || job.size() > kRecordJobMost) return false;
  return std::all_of(job.begin(), job.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
  });
}

// One line of the file; false when it does not parse or a field is out of
// its range (latest: the last moment taken, in Unix seconds).
bool ParseLine(std::string_view line, int64_t latest, UnfinishedRun* run) {
  const auto cut = line.find(' ');
  if (cut == std::string_view::npos || !JobNameOk(line.substr(0, cut))) return false;
  std::string_view rest = line.substr(cut + 1);
  const auto cut2 = rest.find(' ');
  const std::string_view secsText = rest.substr(0, cut2);
  int64_t secs = 0;
  const auto [p, ec] = std::from_chars(secsText.data(), secsText.data() + secsText.size(), secs);
  if (secsText.empty() || ec != std::errc() || p != secsText.data() + secsText.size()) return false;
  if (secs < kRecordEarliest || secs > latest) return false;
  run->job = std::string(line.substr(0, cut));
  run->moment = utils::Clock::WallTime(std::chrono::seconds(secs));
  run->from.clear();
  return cut2 == std::string_view::npos || (cut2 + 1 < rest.size() && Unhex(rest.substr(cut2 + 1), &run->from));
}

std::string LineOf(const UnfinishedRun& run) {
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(run.moment.time_since_epoch()).count();
  std::string line = utils::Sprintf("%s %d", run.job, secs);
  if (!run.from.empty()) line += ' ' + utils::Binary2Hex(run.from);
  return line + '\n';
}

// Entries looked up in constant time (a record holds up to some 120 000).
struct RunHash {
  size_t operator()(const UnfinishedRun& r) const {
    const size_t h = std::hash<std::string>()(r.job) * 31 + std::hash<int64_t>()(r.moment.time_since_epoch().count());
    return h * 31 + std::hash<std::string>()(r.from);
  }
};
using RunSet = std::unordered_set<UnfinishedRun, RunHash>;
RunSet SetOf(const std::vector<UnfinishedRun>& runs) { return RunSet(runs.begin(), runs.end(), runs.size()); }

std::string MomentText(utils::Clock::WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return utils::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                        tm.tm_min, tm.tm_sec);
}

// The entries of the file at path, each once; the error when it exists and
// cannot be read (a missing file holds none). Lines dropped are told in one
// line.
utils::Error ReadEntries(const std::string& path, std::vector<UnfinishedRun>* runs) {
  auto [exists, existsErr] = utils::PathExists(path);
  if (!exists && !existsErr) return {};
  auto [text, err] = utils::ReadRegularFile(Absolute(path), utils::kConfigFileMaxBytes);
  if (err) return err;
  const int64_t latest =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      86400;
  RunSet seen;  // for the duplicates
  int64_t dropped = 0;
  std::string_view firstDropped;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    UnfinishedRun run;
    if (!ParseLine(line, latest, &run)) {
      if (dropped++ == 0) firstDropped = line;
      continue;
    }
    if (seen.insert(run).second) runs->push_back(std::move(run));
  }
  if (dropped > 0) {
    utils::GlobalLogger()->WarnTypef("cron", "%s: %d lines dropped (not a job run record), the first: %s",
                                     Absolute(path), dropped, utils::LogText(firstDropped.substr(0, 200)));
  }
  return {};
}

// The file at path holds runs, or is gone when none.
utils::Error WriteEntries(const std::string& path, const std::vector<UnfinishedRun>& runs) {
  std::error_code ec;
  if (runs.empty()) {
    std::filesystem::remove(path, ec);
    return ec ? utils::SysError("remove", Absolute(path), ec.value()) : utils::Error();
  }
  std::string text;
  for (const auto& r : runs) text += LineOf(r);
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (auto err = MakeRecordDir(dir)) return err;
  std::string tmp;
  auto [fd, err] = utils::CreateFreshFile(path, tmp, 0600);
  if (err) return utils::SysError("open", Absolute(tmp), errno);
  GiveToOwnerOf(dir, fd, nullptr);
  if (!utils::WriteAllFd(fd, text)) err = utils::SysError("write", Absolute(tmp), errno);
  if (!err && ::fsync(fd) != 0) err = utils::SysError("fsync", Absolute(tmp), errno);
  if (::close(fd) != 0 && !err) err = utils::SysError("close", Absolute(tmp), errno);
  if (!err && std::rename(tmp.c_str(), path.c_str()) != 0) err = utils::SysError("rename", Absolute(tmp), errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  if (const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

void LogWriteFailure(const std::string& path, const utils::Error& err) {
  recordFailures.fetch_add(1);
  const std::string dir = Absolute(std::filesystem::path(path).parent_path().string());
  utils::GlobalLogger()->ErrTypef(
      "cron",
      "cannot write the record of unfinished job runs %s: %s; give the service's user a directory it may write "
      "(the unit's StateDirectory=, or make %s owned by that user with mode 0700); until then the runs it owes "
      "are kept in memory only",
      Absolute(path), utils::LogText(err.Text()), dir);
}

// The entries missing from runs join it.
void Union(std::vector<UnfinishedRun>* runs, std::vector<UnfinishedRun> more) {
  RunSet have = SetOf(*runs);
  for (auto& r : more) {
    if (have.insert(r).second) runs->push_back(std::move(r));
  }
}

// Where the record was kept before, or is kept without the unit's state
// directory: taken over by the record in use.
std::vector<std::string> OtherRecordPaths(const std::string& path) {
  std::vector<std::string> paths = {kLegacyUnfinishedRunsPath};
  const std::string plain = std::string(kUnfinishedRunsDir) + "/" + kUnfinishedRunsFile;
  if (Absolute(plain) != Absolute(path)) paths.push_back(plain);
  return paths;
}

// Reads the file into the record when it was not read yet: the record
// starts from it (loaded); changes made meanwhile stay. The error when it
// cannot be read. Under Rec().mu.
utils::Error LoadFile() {
  Record& rec = Rec();
  if (rec.fileRead) return {};
  const std::string path = Path();
  std::vector<UnfinishedRun> file;
  if (auto err = ReadEntries(path, &file)) {
    if (!rec.loaded) {
      TellRecordOutOfReach(path, "it cannot be read (" + utils::LogText(err.Text()) + ")" + OwnerAndMode(path));
    }
    rec.loaded = true;
    return err;
  }
  rec.fileRead = true;
  rec.inFile = file;
  if (!rec.loaded) {
    rec.runs = std::move(file);
  } else {
    std::vector<UnfinishedRun> runs = std::move(file);
    Union(&runs, std::move(rec.runs));
    rec.runs = std::move(runs);
    rec.version++;
  }
  rec.loaded = true;
  // Entries of an earlier version's record, and those of state/ when the
  // record is in the unit's state directory (a run by hand), join it.
  if (!rec.pathOverride.empty()) return {};
  std::vector<std::string> takenFrom;
  for (const std::string& other : OtherRecordPaths(path)) {
    std::vector<UnfinishedRun> old;
    auto err = utils::PathExists(Absolute(other)).second;
    if (!err && !utils::FileIsExists(other)) continue;
    if (!err) err = ReadEntries(other, &old);
    if (err) {
      TellRecordOutOfReach(other, "it cannot be read (" + utils::LogText(err.Text()) + ")" + OwnerAndMode(other));
      continue;
    }
    // Taken over only when it can be removed after: else a later start
    // would make its runs up again.
    const std::string otherDir = std::filesystem::path(other).parent_path().string();
    if (::faccessat(AT_FDCWD, otherDir.empty() ? "." : otherDir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      const int e = errno;
      TellRecordOutOfReach(other, utils::Sprintf("%d of them (%s) are not taken over into %s, as its folder cannot "
                                                 "be written (%s)",
                                                 static_cast<int64_t>(old.size()), NameRuns(old), Absolute(path),
                                                 std::strerror(e)) +
                                      OwnerAndMode(otherDir));
      continue;
    }
    utils::GlobalLogger()->InfoTypef("cron", "%d unfinished job runs of %s taken over into %s",
                                     static_cast<int64_t>(old.size()), Absolute(other), Absolute(path));
    Union(&rec.runs, std::move(old));
    takenFrom.push_back(other);
  }
  if (takenFrom.empty()) return {};
  rec.version++;
  if (!WriteEntries(path, rec.runs)) {
    rec.inFile = rec.runs;
    rec.written = rec.version;
    for (const auto& other : takenFrom) {
      std::error_code ec;
      std::filesystem::remove(other, ec);
    }
  }
  return {};
}

// Writes the record when the file holds less than version `upTo`; true
// when the file holds it then.
bool Flush(uint64_t upTo) {
  Record& rec = Rec();
  std::lock_guard w(rec.writeMu);
  std::vector<UnfinishedRun> runs;
  uint64_t version = 0;
  std::string path;
  {
    std::lock_guard lk(rec.mu);
    if (rec.written >= upTo) return true;
    if (auto err = LoadFile()) {
      LogWriteFailure(Path(), err);
      return false;
    }
    runs = rec.runs;
    version = rec.version;
    path = Path();
  }
  const utils::Error err = WriteEntries(path, runs);
  std::lock_guard lk(rec.mu);
  if (err) {
    LogWriteFailure(path, err);
    return false;
  }
  rec.inFile = std::move(runs);
  rec.written = std::max(rec.written, version);
  return true;
}

// The waits of WaitForJobRunState and of the make-ups.
std::mutex& WaitMu() {
  static std::mutex mu;
  return mu;
}
std::condition_variable& WaitCv() {
  static auto* cv = new std::condition_variable;
  return *cv;
}

std::mutex& MakeUpsMu() {
  static std::mutex mu;
  return mu;
}
struct MakeUpOf {
  JobMakeUp run;
  JobMakeUpReady ready;
};
// Under MakeUpsMu.
std::map<std::string, MakeUpOf, std::less<>>& MakeUps() {
  static auto* m = new std::map<std::string, MakeUpOf, std::less<>>;
  return *m;
}
std::vector<std::chrono::milliseconds>& RetryDelaysOverride() {
  static auto* v = new std::vector<std::chrono::milliseconds>;
  return *v;
}

// The make-ups queued: each starts at its moment, once ready, on one of at
// most kMakeUpsAtOnce tasks. Under WaitMu.
struct QueuedMakeUp {
  UnfinishedRun entry;
  int tries = 0;
  dbutils::ServerSession lost;
  std::chrono::steady_clock::time_point due;
  MakeUpOf of;
};
struct MakeUpQueue {
  std::vector<QueuedMakeUp> items;  // in the order queued
  int tasks = 0;
};
MakeUpQueue& Queued() {
  static auto* q = new MakeUpQueue;
  return *q;
}

// Make-ups told in the journal too, up to this many (the log has each).
constexpr int64_t kMakeUpsJournaled = 20;
std::atomic<int64_t> makeUpsJournaled{0};

void TellMadeUp(const UnfinishedRun& entry) {
  const std::string line = utils::Sprintf("%s: the run of %s is made up", entry.job, MomentText(entry.moment));
  utils::GlobalLogger()->InfoTypef("cron", "%s", line);
  if (makeUpsJournaled.fetch_add(1) < kMakeUpsJournaled) (void)utils::WriteProcessStderr("tollgate: " + line + "\n");
}

// The runs going on, for GiveUpJobRuns.
std::mutex& LiveMu() {
  static std::mutex mu;
  return mu;
}
std::set<JobRun*>& Live() {
  static auto* s = new std::set<JobRun*>;
  return *s;
}

// A task of the make-ups: takes the first queued make-up that is due and
// ready, runs it (counted with the job runs), until none is queued or the
// stop asks the runs to end.
void MakeUpTask() {
  MakeUpQueue& q = Queued();
  for (;;) {
    QueuedMakeUp item;
    {
      std::unique_lock lk(WaitMu());
      for (;;) {
        if (JobRunEndAsked() || q.items.empty()) {
          q.tasks--;
          return;
        }
        const auto now = std::chrono::steady_clock::now();
        auto next = std::chrono::steady_clock::time_point::max();
        auto it = q.items.begin();
        for (; it != q.items.end(); ++it) {
          if (it->due > now) {
            next = std::min(next, it->due);
            continue;
          }
          if (!it->of.ready || it->of.ready(it->entry)) break;
        }
        if (it != q.items.end()) {
          item = std::move(*it);
          q.items.erase(it);
          // Counted before the lock goes: a stop that asked the runs to
          // end after this waits for the run.
          JobRunBegins();
          break;
        }
        if (next == std::chrono::steady_clock::time_point::max()) {
          WaitCv().wait(lk);
        } else {
          WaitCv().wait_until(lk, next);
        }
      }
    }
    try {
      item.of.run(item.entry, item.tries, item.lost);
    } catch (...) {
      utils::PanicHandler();
    }
    JobRunEnds();
  }
}

}  // namespace

void EndJobRunsAtSafePoints() {
  endAsked.store(true);
  NotifyJobRunWaiters();
}
bool JobRunEndAsked() { return endAsked.load(); }
void ResetJobRunEndForTests() { endAsked.store(false); }

int64_t UnfinishedRunRecordFailures() { return recordFailures.load(); }

int64_t UnfinishedRunRecordsOwed() {
  Record& rec = Rec();
  uint64_t version = 0;
  {
    std::lock_guard lk(rec.mu);
    version = rec.version;
  }
  (void)Flush(version);
  std::lock_guard lk(rec.mu);
  const RunSet inFile = SetOf(rec.inFile);
  int64_t owed = 0;
  for (const auto& r : rec.runs) {
    if (!inFile.contains(r)) owed++;
  }
  return owed;
}

std::string UnfinishedRunsPath() {
  std::lock_guard lk(Rec().mu);
  return Absolute(Path());
}

std::vector<UnfinishedRun> UnfinishedRunsNow() {
  std::lock_guard lk(Rec().mu);
  (void)LoadFile();
  return Rec().runs;
}

std::string NameRuns(const std::vector<UnfinishedRun>& runs) {
  constexpr size_t kNamed = 5;
  std::string text;
  for (size_t i = 0; i < runs.size() && i < kNamed; i++) {
    if (i > 0) text += ", ";
    text += runs[i].job + " of " + MomentText(runs[i].moment);
    if (!runs[i].from.empty()) text += " from station " + utils::LogText(runs[i].from.substr(0, 64));
  }
  if (runs.size() > kNamed) text += utils::Sprintf(" and %d more", static_cast<int64_t>(runs.size() - kNamed));
  return text;
}

std::pair<std::string, utils::Error> FirstTableMonth(dbutils::DBConn& c) {
  auto [rows, err] = c.Query("SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE()");
  if (err) return {"", err};
  std::string first;
  const auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  };
  while (rows->Next()) {
    const auto* name = std::get_if<std::string>(&rows->Value(0));
    if (name == nullptr) continue;
    // "_YYYY_MM_" anywhere in the name.
    for (size_t at = name->find('_'); at != std::string::npos && at + 9 <= name->size(); at = name->find('_', at + 1)) {
      const std::string_view part = std::string_view(*name).substr(at + 1, 8);
      if (!digits(part.substr(0, 4)) || part[4] != '_' || !digits(part.substr(5, 2)) || part[7] != '_') continue;
      const std::string month(part.substr(0, 7));
      if (month >= "2000_01" && month.substr(5) >= "01" && month.substr(5) <= "12" &&
          (first.empty() || month < first)) {
        first = month;
      }
      break;
    }
  }
  return {first, {}};
}

namespace {

std::mutex& FirstMonthMu() {
  static std::mutex mu;
  return mu;
}
std::string& FirstMonth() {  // under FirstMonthMu
  static auto* m = new std::string;
  return *m;
}
// The server's error number of the last job statement failure noted on
// this thread and not yet taken by a run's Failed; 0 for none.
thread_local int lastStatementError = 0;

// Whether a run of `moment` whose statement just failed on this thread can
// never be made up (the failure taken either way).
bool FailedForGood(utils::Clock::WallTime moment) {
  const int number = std::exchange(lastStatementError, 0);
  constexpr int kNoSuchTable = 1146;
  if (number != kNoSuchTable) return false;
  std::lock_guard lk(FirstMonthMu());
  return !FirstMonth().empty() && MonthText(moment) < FirstMonth();
}

}  // namespace

void SetFirstTableMonth(std::string month) {
  std::lock_guard lk(FirstMonthMu());
  FirstMonth() = std::move(month);
}

void NoteJobStatementFailure(const utils::Error& err) {
  // "Error <number> (<state>): ..." as the client gives it.
  int number = 0;
  const std::string& text = err.Text();
  if (text.starts_with("Error ")) {
    const char* p = text.data() + 6;
    (void)std::from_chars(p, text.data() + text.size(), number);
  }
  lastStatementError = number;
}

std::string JobRunsLeftForNextStart() {
  std::vector<UnfinishedRun> recorded, notRecorded;
  std::string dir;
  {
    std::lock_guard lk(Rec().mu);
    (void)LoadFile();
    const RunSet inFile = SetOf(Rec().inFile);
    for (const auto& r : Rec().runs) (inFile.contains(r) ? recorded : notRecorded).push_back(r);
    dir = Absolute(std::filesystem::path(Path()).parent_path().string());
  }
  std::string text;
  if (!recorded.empty()) {
    text = utils::Sprintf("%d job runs left for the next start: ", static_cast<int64_t>(recorded.size())) +
           NameRuns(recorded);
  }
  if (!notRecorded.empty()) {
    if (!text.empty()) text += "; ";
    text += utils::Sprintf("%d job runs not made up at the next start (the record could not be written): ",
                           static_cast<int64_t>(notRecorded.size())) +
            NameRuns(notRecorded) +
            utils::Sprintf("; their statistics stay incomplete; make %s writable by the service's user (the unit's "
                           "StateDirectory=, or owned by that user with mode 0700) so that later runs are kept",
                           dir);
  }
  return text;
}

void SetUnfinishedRunsPathForTests(std::string path) {
  Record& rec = Rec();
  std::lock_guard w(rec.writeMu);
  std::lock_guard lk(rec.mu);
  rec.pathOverride = std::move(path);
  rec.loaded = false;
  rec.fileRead = false;
  rec.runs.clear();
  rec.inFile.clear();
  rec.version = 0;
  rec.written = 0;
}

bool ReplaceUnfinishedRuns(const std::vector<UnfinishedRun>& olds, const std::vector<UnfinishedRun>& nows) {
  Record& rec = Rec();
  uint64_t version = 0;
  {
    std::lock_guard lk(rec.mu);
    (void)LoadFile();
    bool changed = false;
    if (!olds.empty()) {
      const size_t before = rec.runs.size();
      const RunSet gone = SetOf(olds);
      std::erase_if(rec.runs, [&](const UnfinishedRun& r) { return gone.contains(r); });
      changed = rec.runs.size() != before;
    }
    if (!nows.empty()) {
      RunSet have = SetOf(rec.runs);
      for (const auto& n : nows) {
        if (have.insert(n).second) {
          rec.runs.push_back(n);
          changed = true;
        }
      }
    }
    if (changed) rec.version++;
    version = rec.version;
  }
  return Flush(version);
}

bool ReplaceUnfinishedRun(const UnfinishedRun* old, const UnfinishedRun* now) {
  std::vector<UnfinishedRun> olds, nows;
  if (old != nullptr) olds.push_back(*old);
  if (now != nullptr) nows.push_back(*now);
  return ReplaceUnfinishedRuns(olds, nows);
}

bool RecordUnfinishedRun(std::string_view job, utils::Clock::WallTime moment, std::string_view from) {
  const UnfinishedRun run{std::string(job), std::chrono::floor<std::chrono::seconds>(moment), std::string(from)};
  return ReplaceUnfinishedRun(nullptr, &run);
}

std::vector<UnfinishedRun> ReadUnfinishedRuns() {
  Record& rec = Rec();
  std::lock_guard w(rec.writeMu);
  std::lock_guard lk(rec.mu);
  // Read again: what the file holds now is the record.
  rec.fileRead = false;
  rec.loaded = false;
  rec.runs.clear();
  rec.inFile.clear();
  rec.version = rec.written = 0;
  (void)LoadFile();
  return rec.runs;
}

void SetJobMakeUp(std::string_view job, JobMakeUp makeUp, JobMakeUpReady ready) {
  std::lock_guard lk(MakeUpsMu());
  if (makeUp) {
    MakeUps()[std::string(job)] = MakeUpOf{std::move(makeUp), std::move(ready)};
  } else {
    if (auto it = MakeUps().find(job); it != MakeUps().end()) MakeUps().erase(it);
  }
}

bool HasJobMakeUp(std::string_view job) {
  std::lock_guard lk(MakeUpsMu());
  return MakeUps().find(job) != MakeUps().end();
}

void SetJobRetryDelaysForTests(std::vector<std::chrono::milliseconds> delays) {
  std::lock_guard lk(MakeUpsMu());
  RetryDelaysOverride() = std::move(delays);
}

// The delay before a make-up with tries left.
static std::chrono::milliseconds RetryDelay(int tries) {
  const size_t i = static_cast<size_t>(std::clamp(kJobRunTries - 1 - tries, 0, kJobRunTries - 2));
  std::lock_guard lk(MakeUpsMu());
  const auto& over = RetryDelaysOverride();
  return over.empty() ? std::chrono::milliseconds(kJobRetryDelays[i]) : over[std::min(i, over.size() - 1)];
}

void QueueMakeUp(const UnfinishedRun& entry, int tries, std::chrono::milliseconds delay,
                 const dbutils::ServerSession& lost) {
  MakeUpOf of;
  {
    std::lock_guard lk(MakeUpsMu());
    auto it = MakeUps().find(entry.job);
    if (it == MakeUps().end() || tries <= 0) return;
    of = it->second;
  }
  bool newTask = false;
  {
    std::lock_guard lk(WaitMu());
    MakeUpQueue& q = Queued();
    q.items.push_back(QueuedMakeUp{entry, tries, lost, std::chrono::steady_clock::now() + delay, std::move(of)});
    if (q.tasks < kMakeUpsAtOnce && static_cast<size_t>(q.tasks) < q.items.size()) {
      q.tasks++;
      newTask = true;
    }
  }
  WaitCv().notify_all();
  if (!newTask) return;
  try {
    utils::GoFunc2(MakeUpTask);
  } catch (...) {
    // No task to be had: the entry stays for the next start (or a task
    // already running takes it).
    {
      std::lock_guard lk(WaitMu());
      Queued().tasks--;
    }
    utils::PanicHandler();
  }
}

void MakeUpLater(const UnfinishedRun& entry, int tries, const dbutils::ServerSession& lost) {
  QueueMakeUp(entry, tries, RetryDelay(tries), lost);
}

size_t MakeUpsWaiting() {
  std::lock_guard lk(WaitMu());
  return Queued().items.size();
}

bool WaitForJobRunState(std::chrono::steady_clock::time_point until, const std::function<bool()>& ready) {
  std::unique_lock lk(WaitMu());
  return WaitCv().wait_until(lk, until, [&] { return JobRunEndAsked() || ready(); });
}

void NotifyJobRunWaiters() {
  { std::lock_guard lk(WaitMu()); }
  WaitCv().notify_all();
}

JobRun::JobRun(std::string_view job, utils::Clock::WallTime moment, std::string from,
               std::optional<UnfinishedRun> entry, int tries)
    : job_(job),
      moment_(std::chrono::floor<std::chrono::seconds>(moment)),
      from_(std::move(from)),
      entry_(std::move(entry)),
      tries_(tries),
      pushedTo_(from_) {
  // A failure noted for an earlier run on this task is not this run's.
  lastStatementError = 0;
  std::lock_guard lk(LiveMu());
  Live().insert(this);
}

JobRun::~JobRun() {
  std::lock_guard lk(LiveMu());
  Live().erase(this);
}

void JobRun::record(std::string_view from) {
  const UnfinishedRun now{job_, moment_, std::string(from)};
  (void)ReplaceUnfinishedRun(entry_ ? &*entry_ : nullptr, &now);
  entry_ = now;
}

bool JobRun::EndBefore(std::string_view key, std::string_view runOf) {
  std::lock_guard lk(mu_);
  if (pushesEnded_) return true;
  if (!JobRunEndAsked()) return false;
  if (outcome_ != Outcome::kRunning) return true;
  utils::GlobalLogger()->InfoTypef(
      "cron", "%s: the stop ended the run of %s before station %s; the rest is computed at the next start", job_,
      std::string(runOf), utils::LogText(key));
  // Rows gathered before key are pushed after this: the record names key.
  pushedTo_ = std::string(key);
  record(key);
  outcome_ = Outcome::kLeft;
  return true;
}

bool JobRun::Push(const std::function<void()>& push, std::string_view nextKey) {
  std::lock_guard lk(mu_);
  if (givenUp_ || pushesEnded_) return false;
  if (outcome_ == Outcome::kRunning && metUnanswered()) {
    // The rows may stand on a read that failed: none of them goes.
    utils::GlobalLogger()->WarnTypef("cron", "%s: a failure met before station %s was not passed on; its rows are "
                                     "not pushed", job_, utils::LogText(pushedTo_));
    pushesEnded_ = true;
    failed(pushedTo_, {});
    return false;
  }
  bool refused = false;
  {
    utils::FailureScope pushing;
    push();
    refused = pushing.Failed();
  }
  if (refused) {
    utils::GlobalLogger()->WarnTypef("cron", "%s: the queue refused the rows before station %s", job_,
                                     utils::LogText(nextKey));
    if (outcome_ == Outcome::kRunning) {
      pushesEnded_ = true;
      failed(pushedTo_, {});
    } else if (outcome_ == Outcome::kLeft && entry_) {
      // Left for the next start from a later station: it goes on from here.
      record(pushedTo_);
    }
    return false;
  }
  pushed_ = true;
  if (outcome_ == Outcome::kRunning) pushedTo_ = std::string(nextKey);
  return true;
}

void JobRun::Failed(std::string_view key, const dbutils::ServerSession& lost) {
  std::lock_guard lk(mu_);
  failed(key, lost);
}

void JobRun::failed(std::string_view key, const dbutils::ServerSession& lost) {
  answered_ = met_.Count();
  if (outcome_ != Outcome::kRunning) return;
  if (FailedForGood(moment_)) {
    std::string first;
    {
      std::lock_guard fl(FirstMonthMu());
      first = FirstMonth();
    }
    utils::GlobalLogger()->WarnTypef("cron",
                                     "%s: the run of %s is given up: its month has no tables (they begin with %s), "
                                     "so it can never be made up",
                                     job_, MomentText(moment_), first);
    if (entry_) (void)ReplaceUnfinishedRun(&*entry_, nullptr);
    entry_.reset();
    outcome_ = Outcome::kLeft;
    return;
  }
  record(key);
  if (tries_ > 1 && !JobRunEndAsked()) {
    const int64_t secs = std::chrono::ceil<std::chrono::seconds>(RetryDelay(tries_ - 1)).count();
    utils::GlobalLogger()->WarnTypef("cron", "%s: a failed statement ended the run before station %s; tried again in %ds",
                                     job_, utils::LogText(key), secs);
    outcome_ = Outcome::kRetrying;
    MakeUpLater(*entry_, tries_ - 1, lost);
  } else {
    utils::GlobalLogger()->WarnTypef("cron", "%s: a failed statement ended the run before station %s; the rest is "
                                     "computed at the next start", job_, utils::LogText(key));
    outcome_ = Outcome::kLeft;
  }
}

void JobRun::Finished() {
  std::lock_guard lk(mu_);
  if (outcome_ != Outcome::kRunning) return;
  if (metUnanswered()) {
    if (!pushed_ || !pushedTo_.empty()) {
      utils::GlobalLogger()->WarnTypef("cron", "%s: the run met a failure it did not pass on", job_);
      failed(pushedTo_, {});
      return;
    }
    // Every row went: there is nothing left to make up.
    utils::GlobalLogger()->WarnTypef("cron", "%s: the run met a failure after its last rows were pushed", job_);
  }
  if (entry_) {
    (void)ReplaceUnfinishedRun(&*entry_, nullptr);
    TellMadeUp(*entry_);
    entry_.reset();
  }
  outcome_ = Outcome::kFinished;
}

void JobRun::LeaveForNextStart(std::string_view key, std::string_view why) {
  std::lock_guard lk(mu_);
  if (outcome_ != Outcome::kRunning) return;
  utils::GlobalLogger()->WarnTypef("cron", "%s: %s; the run is computed at the next start", job_, std::string(why));
  record(key);
  outcome_ = Outcome::kLeft;
}

JobRun::Outcome JobRun::Result() const {
  std::lock_guard lk(mu_);
  return outcome_;
}

GivenUpRuns GiveUpJobRuns() {
  std::lock_guard live(LiveMu());
  std::vector<std::unique_lock<std::mutex>> locks;
  std::vector<UnfinishedRun> olds, nows;
  for (JobRun* run : Live()) {
    std::unique_lock lk(run->mu_);
    if (run->outcome_ != JobRun::Outcome::kRunning) continue;
    run->givenUp_ = true;
    utils::GlobalLogger()->WarnTypef("cron", "%s: the stop gave up waiting for the run; it is computed again at the "
                                     "next start from station %s", run->job_, utils::LogText(run->pushedTo_));
    if (run->entry_) olds.push_back(*run->entry_);
    run->entry_ = UnfinishedRun{run->job_, run->moment_, run->pushedTo_};
    nows.push_back(*run->entry_);
    run->outcome_ = JobRun::Outcome::kLeft;
    locks.push_back(std::move(lk));
  }
  // One write for them all, the runs held meanwhile.
  const auto n = static_cast<int64_t>(nows.size());
  if (n == 0) return {};
  return {n, ReplaceUnfinishedRuns(olds, nows) ? n : 0};
}

}  // namespace tollgate
