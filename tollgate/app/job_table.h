// The program's job table: which work runs on which schedule. The thirteen
// starters each make their own schedule (StartJob); none runs its job at
// start (the start-up makes the running month's tables itself first), but
// a run that a stop cut short is made up for (ResumeUnfinishedJobs).
//
// Thread rule: the starters and StartJobs may be called from any thread.
#pragma once

#include <string_view>
#include <vector>

namespace tollgate {

// The thirteen starters, in the order start-up calls them.
void Traffichourstatistics2();
void Trafficdaystatistics2();
void Trafficmonstatistics2();
void Sitefailure();
void Mpoffline();
void Faultreport();
void Mpofflinetime();
void Receiverstatus();
void Jodevicestatus();
void Casterstatus();
void DeviceMontable();
void MpMontable();
void CasterMontable();

struct JobEntry {
  std::string_view name;
  std::string_view expression;  // as the table writes it
  void (*starter)();
};
// The thirteen jobs in start order.
const std::vector<JobEntry>& JobTable();

// Start-up: every starter on a task of its own (GoFunc2), in table order.
void StartJobs();

// Start-up, once the registries are loaded: the runs left unfinished
// (run_stop.h) run again for what they did not write, a few at a time
// (the daily ones first), counted with the job runs, and the journal is
// told which; the entries of jobs that cannot be made up are dropped in one
// write (one line logged). Also sets the make-ups that JobRun starts after
// a failed statement, and those of a transaction cut by a lost connection,
// which wait for the session book.
void ResumeUnfinishedJobs();

}  // namespace tollgate
