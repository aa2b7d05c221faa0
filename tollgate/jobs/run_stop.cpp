#include "run_stop.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "fileutil.h"
#include "jobs.h"
#include "logger.h"
#include "panic_guard.h"
#include "strutil.h"
#include "thread.h"

namespace tollgate {
namespace {

std::atomic<bool> endAsked{false};
std::atomic<int64_t> recordFailures{0};

std::mutex& FileMu() {
  static std::mutex mu;
  return mu;
}
// Under FileMu.
std::string& PathOverride() {
  static auto* p = new std::string;
  return *p;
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
// Under FileMu.
std::string Path() { return PathOverride().empty() ? DefaultPath() : PathOverride(); }

// The text of hex digits; false when s is not such a text.
bool Unhex(std::string_view s, std::string* out) {
  if (s.size() % 2 != 0) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    const auto [p, ec] = std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
    if (ec != std::errc() || p != s.data() + i + 2) return false;
    out->push_back(static_cast<char>(v));
  }
  return true;
}

// One line of the file; false when it does not parse.
bool ParseLine(std::string_view line, UnfinishedRun* run) {
  const auto cut = line.find(' ');
  if (cut == 0 || cut == std::string_view::npos) return false;
  std::string_view rest = line.substr(cut + 1);
  const auto cut2 = rest.find(' ');
  const std::string_view secsText = rest.substr(0, cut2);
  int64_t secs = 0;
  const auto [p, ec] = std::from_chars(secsText.data(), secsText.data() + secsText.size(), secs);
  if (secsText.empty() || ec != std::errc() || p != secsText.data() + secsText.size()) return false;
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

// The entries of the file at path, each once; false when it exists and
// cannot be read (a missing file holds none). Under FileMu.
bool ReadEntries(const std::string& path, std::vector<UnfinishedRun>* runs) {
  auto [exists, existsErr] = utils::PathExists(path);
  if (!exists && !existsErr) return true;
  auto [text, err] = utils::ReadRegularFile(path, utils::kConfigFileMaxBytes);
  if (err) {
    utils::GlobalLogger()->WarnTypef("cron", "unfinished runs not read: %s", utils::LogText(err.Text()));
    return false;
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    UnfinishedRun run;
    if (!ParseLine(line, &run)) {
      utils::GlobalLogger()->WarnTypef("cron", "%s: line dropped: %s", path, utils::LogText(line));
      continue;
    }
    if (std::find(runs->begin(), runs->end(), run) == runs->end()) runs->push_back(std::move(run));
  }
  return true;
}

// The file at path holds runs, or is gone when none; false on failure.
// Under FileMu.
bool WriteEntries(const std::string& path, const std::vector<UnfinishedRun>& runs) {
  std::error_code ec;
  if (runs.empty()) {
    std::filesystem::remove(path, ec);
    return !ec;
  }
  std::string text;
  for (const auto& r : runs) text += LineOf(r);
  const std::string tmp = path + ".new";
  (void)utils::ForceCreateFilePath(path);
  auto [fd, err] = utils::OpenRegularFileToWrite(tmp, O_WRONLY | O_TRUNC, 0644);
  bool ok = !err && utils::WriteAllFd(fd, text) && ::fsync(fd) == 0;
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  ok = ok && std::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) std::filesystem::remove(tmp, ec);
  return ok;
}

// Entries of an earlier version's record join the record. Under FileMu.
void TakeOverLegacy(const std::string& path, std::vector<UnfinishedRun>* runs) {
  if (!PathOverride().empty()) return;
  std::vector<UnfinishedRun> old;
  if (!utils::FileIsExists(kLegacyUnfinishedRunsPath) || !ReadEntries(kLegacyUnfinishedRunsPath, &old)) return;
  for (auto& r : old) {
    if (std::find(runs->begin(), runs->end(), r) == runs->end()) runs->push_back(std::move(r));
  }
  if (WriteEntries(path, *runs)) {
    std::error_code ec;
    std::filesystem::remove(kLegacyUnfinishedRunsPath, ec);
  }
}

void CountFailure(std::string_view what, const std::string& path) {
  recordFailures.fetch_add(1);
  utils::GlobalLogger()->ErrTypef("cron", "cannot record %s in %s", std::string(what), path);
}

// The waits of WaitForJobRunState.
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
// Under MakeUpsMu.
std::map<std::string, JobMakeUp, std::less<>>& MakeUps() {
  static auto* m = new std::map<std::string, JobMakeUp, std::less<>>;
  return *m;
}
std::vector<std::chrono::milliseconds>& RetryDelaysOverride() {
  static auto* v = new std::vector<std::chrono::milliseconds>;
  return *v;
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

}  // namespace

void EndJobRunsAtSafePoints() {
  endAsked.store(true);
  NotifyJobRunWaiters();
}
bool JobRunEndAsked() { return endAsked.load(); }
void ResetJobRunEndForTests() { endAsked.store(false); }

int64_t UnfinishedRunRecordFailures() { return recordFailures.load(); }

std::string UnfinishedRunsPath() {
  std::lock_guard lk(FileMu());
  return Path();
}

void SetUnfinishedRunsPathForTests(std::string path) {
  std::lock_guard lk(FileMu());
  PathOverride() = std::move(path);
}

bool ReplaceUnfinishedRun(const UnfinishedRun* old, const UnfinishedRun* now) {
  std::lock_guard lk(FileMu());
  const std::string path = Path();
  std::vector<UnfinishedRun> runs;
  if (!ReadEntries(path, &runs)) {
    CountFailure(now ? "the unfinished run of " + now->job : "the end of the run of " + old->job, path);
    return false;
  }
  const size_t before = runs.size();
  if (old != nullptr) std::erase(runs, *old);
  bool changed = runs.size() != before;
  if (now != nullptr && std::find(runs.begin(), runs.end(), *now) == runs.end()) {
    runs.push_back(*now);
    changed = true;
  }
  if (!changed) return true;
  if (!WriteEntries(path, runs)) {
    CountFailure(now ? "the unfinished run of " + now->job : "the end of the run of " + old->job, path);
    return false;
  }
  return true;
}

bool RecordUnfinishedRun(std::string_view job, utils::Clock::WallTime moment, std::string_view from) {
  const UnfinishedRun run{std::string(job), std::chrono::floor<std::chrono::seconds>(moment), std::string(from)};
  return ReplaceUnfinishedRun(nullptr, &run);
}

std::vector<UnfinishedRun> ReadUnfinishedRuns() {
  std::lock_guard lk(FileMu());
  const std::string path = Path();
  std::vector<UnfinishedRun> runs;
  (void)ReadEntries(path, &runs);
  TakeOverLegacy(path, &runs);
  return runs;
}

void SetJobMakeUp(std::string_view job, JobMakeUp makeUp) {
  std::lock_guard lk(MakeUpsMu());
  MakeUps()[std::string(job)] = std::move(makeUp);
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

void MakeUpLater(const UnfinishedRun& entry, int tries) {
  JobMakeUp makeUp;
  {
    std::lock_guard lk(MakeUpsMu());
    auto it = MakeUps().find(entry.job);
    if (it == MakeUps().end() || tries <= 0) return;
    makeUp = it->second;
  }
  const std::chrono::milliseconds delay = RetryDelay(tries);
  try {
    utils::GoFunc2([entry, tries, makeUp = std::move(makeUp), delay] {
      // The stop ends the wait: the entry stays for the next start.
      if (WaitForJobRunState(std::chrono::steady_clock::now() + delay, [] { return false; })) return;
      makeUp(entry, tries);
    });
  } catch (...) {
    utils::PanicHandler();  // no task to be had: the entry stays for the next start
  }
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
  if (!JobRunEndAsked()) return false;
  std::lock_guard lk(mu_);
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
  if (givenUp_) return false;
  push();
  if (outcome_ == Outcome::kRunning) pushedTo_ = std::string(nextKey);
  return true;
}

void JobRun::Failed(std::string_view key) {
  std::lock_guard lk(mu_);
  if (outcome_ != Outcome::kRunning) return;
  record(key);
  if (tries_ > 1 && !JobRunEndAsked()) {
    const int64_t secs = std::chrono::ceil<std::chrono::seconds>(RetryDelay(tries_ - 1)).count();
    utils::GlobalLogger()->WarnTypef("cron", "%s: a failed statement ended the run before station %s; tried again in %ds",
                                     job_, utils::LogText(key), secs);
    outcome_ = Outcome::kRetrying;
    MakeUpLater(*entry_, tries_ - 1);
  } else {
    utils::GlobalLogger()->WarnTypef("cron", "%s: a failed statement ended the run before station %s; the rest is "
                                     "computed at the next start", job_, utils::LogText(key));
    outcome_ = Outcome::kLeft;
  }
}

void JobRun::Finished() {
  std::lock_guard lk(mu_);
  if (outcome_ != Outcome::kRunning) return;
  if (entry_) {
    (void)ReplaceUnfinishedRun(&*entry_, nullptr);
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

int64_t GiveUpJobRuns() {
  std::lock_guard live(LiveMu());
  int64_t n = 0;
  for (JobRun* run : Live()) {
    std::lock_guard lk(run->mu_);
    if (run->outcome_ != JobRun::Outcome::kRunning) continue;
    run->givenUp_ = true;
    utils::GlobalLogger()->WarnTypef("cron", "%s: the stop gave up waiting for the run; it is computed again at the "
                                     "next start from station %s", run->job_, utils::LogText(run->pushedTo_));
    run->record(run->pushedTo_);
    run->outcome_ = JobRun::Outcome::kLeft;
    n++;
  }
  return n;
}

}  // namespace tollgate
