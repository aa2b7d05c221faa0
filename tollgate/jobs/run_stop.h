// Job runs and the program's stop. The stop asks every run to end at its next
// safe point (EndJobRunsAtSafePoints): a work that checks JobRunEndAsked
// between units that must be whole (a station's row, never half of it) ends
// there, and records its run as unfinished (RecordUnfinishedRun: the job's
// name and the moment the run worked with). The next start takes the
// records (TakeUnfinishedRuns) and computes those runs again for what they
// did not write. Works that never check are waited for, as before.
//
// The records are lines "<job> <unix seconds>[ <resume point in hex>]" of
// one file under the working directory (kUnfinishedRunsFile, its folder
// made when missing), appended and read under one lock; only a regular
// file is taken (utils::OpenRegularFileToWrite, utils::ReadRegularFile).
//
// Thread rule: every call may come from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"

namespace tollgate {

inline constexpr const char* kUnfinishedRunsFile = "log/tollgate-unfinished-runs";

// Asks the runs to end at their next safe point (for the rest of the
// process).
void EndJobRunsAtSafePoints();
// Whether the stop asked the runs to end.
bool JobRunEndAsked();

// For a walk in key order: when the stop asked the runs to end, logs that
// the run of job stamped runOf ends before key, records it to go on from
// key, and gives true.
bool EndRunBefore(std::string_view job, std::string_view runOf, utils::Clock::WallTime moment,
                  std::string_view key);

struct UnfinishedRun {
  std::string job;
  utils::Clock::WallTime moment;  // whole seconds
  std::string from;               // where the work goes on (its own text), or ""
  friend bool operator==(const UnfinishedRun&, const UnfinishedRun&) = default;
};

// Appends a run cut short; a failure to write is logged ("cron" error).
void RecordUnfinishedRun(std::string_view job, utils::Clock::WallTime moment, std::string_view from = {});
// The runs recorded, each once, in the order recorded; the file is removed. Lines
// that do not parse are logged and dropped.
std::vector<UnfinishedRun> TakeUnfinishedRuns();

// Tests: another file (empty: kUnfinishedRunsFile), and the stop forgotten.
void SetUnfinishedRunsPathForTests(std::string path);
void ResetJobRunEndForTests();

}  // namespace tollgate
