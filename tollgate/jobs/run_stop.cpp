#include "run_stop.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <mutex>

#include "fileutil.h"
#include "logger.h"
#include "strutil.h"

namespace tollgate {
namespace {

std::atomic<bool> endAsked{false};

std::mutex& FileMu() {
  static std::mutex mu;
  return mu;
}
// Under FileMu.
std::string& PathOverride() {
  static auto* p = new std::string;
  return *p;
}
std::string Path() { return PathOverride().empty() ? kUnfinishedRunsFile : PathOverride(); }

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

}  // namespace

void EndJobRunsAtSafePoints() { endAsked.store(true); }
bool JobRunEndAsked() { return endAsked.load(); }
void ResetJobRunEndForTests() { endAsked.store(false); }

bool EndRunBefore(std::string_view job, std::string_view runOf, utils::Clock::WallTime moment,
                  std::string_view key) {
  if (!JobRunEndAsked()) return false;
  utils::GlobalLogger()->InfoTypef(
      "cron", "%s: the stop ended the run of %s before station %s; the rest is computed at the next start",
      std::string(job), std::string(runOf), utils::LogText(key));
  RecordUnfinishedRun(job, moment, key);
  return true;
}

void SetUnfinishedRunsPathForTests(std::string path) {
  std::lock_guard lk(FileMu());
  PathOverride() = std::move(path);
}

void RecordUnfinishedRun(std::string_view job, utils::Clock::WallTime moment, std::string_view from) {
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(moment.time_since_epoch()).count();
  std::string line = utils::Sprintf("%s %d", std::string(job), secs);
  if (!from.empty()) line += ' ' + utils::Binary2Hex(from);
  line += '\n';
  std::lock_guard lk(FileMu());
  const std::string path = Path();
  (void)utils::ForceCreateFilePath(path);
  auto [fd, err] = utils::OpenRegularFileToWrite(path, O_WRONLY | O_APPEND, 0666);
  bool ok = !err && utils::WriteAllFd(fd, line);
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  if (!ok) {
    utils::GlobalLogger()->ErrTypef("cron", "cannot record the unfinished run of %s in %s", std::string(job), path);
  }
}

std::vector<UnfinishedRun> TakeUnfinishedRuns() {
  std::lock_guard lk(FileMu());
  const std::string path = Path();
  bool refused = false;
  auto [text, err] = utils::ReadRegularFile(path, utils::kConfigFileMaxBytes, &refused);
  if (err) {
    if (refused) utils::GlobalLogger()->WarnTypef("cron", "unfinished runs not read: %s", utils::LogText(err.Text()));
    return {};
  }
  std::vector<UnfinishedRun> runs;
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
    if (std::find(runs.begin(), runs.end(), run) == runs.end()) runs.push_back(std::move(run));
  }
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return runs;
}

}  // namespace tollgate
