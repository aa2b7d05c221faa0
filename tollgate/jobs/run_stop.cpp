#include "run_stop.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "logger.h"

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

}  // namespace

void EndJobRunsAtSafePoints() { endAsked.store(true); }
bool JobRunEndAsked() { return endAsked.load(); }
void ResetJobRunEndForTests() { endAsked.store(false); }

void SetUnfinishedRunsPathForTests(std::string path) {
  std::lock_guard lk(FileMu());
  PathOverride() = std::move(path);
}

void RecordUnfinishedRun(std::string_view job, utils::Clock::WallTime moment) {
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(moment.time_since_epoch()).count();
  std::lock_guard lk(FileMu());
  const std::filesystem::path path = Path();
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::app);
  out << job << ' ' << secs << '\n';
  out.close();
  if (!out) {
    utils::GlobalLogger()->ErrTypef("cron", "cannot record the unfinished run of %s in %s", std::string(job),
                                    path.string());
  }
}

std::vector<UnfinishedRun> TakeUnfinishedRuns() {
  std::lock_guard lk(FileMu());
  const std::string path = Path();
  std::ifstream in(path);
  if (!in) return {};
  std::vector<UnfinishedRun> runs;
  std::string line;
  while (std::getline(in, line)) {
    const auto cut = line.find(' ');
    int64_t secs = 0;
    const char* end = line.data() + line.size();
    const auto [p, ec] = cut == std::string::npos ? std::from_chars(end, end, secs)
                                                   : std::from_chars(line.data() + cut + 1, end, secs);
    if (cut == 0 || cut == std::string::npos || ec != std::errc() || p != end) {
      utils::GlobalLogger()->WarnTypef("cron", "%s: line dropped: %s", path, utils::LogText(line));
      continue;
    }
    UnfinishedRun run{line.substr(0, cut), utils::Clock::WallTime(std::chrono::seconds(secs))};
    if (std::find(runs.begin(), runs.end(), run) == runs.end()) runs.push_back(std::move(run));
  }
  in.close();
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return runs;
}

}  // namespace tollgate
