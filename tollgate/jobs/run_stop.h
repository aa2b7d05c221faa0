// Job runs that are left unfinished, and the program's stop. A run of a job
// that walks stations in key order (JobRun) can end before its end three
// ways, and each is recorded (the job's name, the moment the run worked
// with, and the station it goes on from) to be made up for:
//  - the stop asks every run to end at its next safe point
//    (EndJobRunsAtSafePoints): a walk that checks JobRun::EndBefore between
//    units that must be whole (a station's row, never half of it) ends
//    there;
//  - a statement fails (JobRun::Failed): the run is made up later in the
//    same process (kJobRunTries tries in all, kJobRetryDelays after each
//    failure) and at the next start when those tries did not end it;
//  - a failure the work met and did not pass on (a statement, a connection,
//    a push a queue refused: utils::FailureScope, the run's own from its
//    making to its end): rows gathered since the last push are not pushed
//    and the run fails from the first station whose rows it did not push,
//    as above; so does a push the queue refuses, and the pushes after it
//    are dropped. A failure the work answers itself is met in a scope of
//    its own;
//  - the stop gives up waiting for it (GiveUpJobRuns): it is recorded from
//    the first station whose rows it did not push, and what it pushes
//    afterwards is dropped.
// The next start reads the record (ReadUnfinishedRuns) and makes the runs
// up for what they did not write, a few at a time (kMakeUpsAtOnce). An
// entry leaves the record only when its run reaches its end (a crash during
// a make-up leaves it there); a run cut short again replaces it with where
// it got to. A run whose transaction was cut by a lost connection is made
// up only once the data source's session book finds that session gone or
// has ended it (the make-up's own check, JobMakeUp's lost). A run of a month
// before the first table that fails on a missing table is given up
// (SetFirstTableMonth).
//
// The record is kept in memory and written whole to one file of lines
// "<job> <unix seconds>[ <resume point in hex>]" (a new file under a fresh
// name, renamed over it), once per change however many entries it takes;
// changes that come while a write is going on share the next one. A record
// that cannot be written is logged, and what it owes at the stop
// (UnfinishedRunRecordsOwed: entries the file lacks) makes the stop exit 5.
// The file is untrusted input: only a regular file is read, each field is
// range-checked, and the lines dropped are told in one line. It lives in
// the service's state directory ($STATE_DIRECTORY, made by systemd), else
// in state/ under the working directory, never among the logs; a record
// left in log/ by an earlier version, or in state/ (a run by hand) while
// the state directory is in use, is taken over (read into it, then
// removed). Written as root (a run by hand), the file and a folder it
// makes take the owner of the folder they are made in (the service's
// user owns state/). A record the program cannot read, or cannot take
// over for want of the right to remove it, is left as it is and told in
// one line with the command that gives it to the program's user.
//
// Thread rule: every call may come from any thread; a JobRun belongs to the
// run that made it, but for GiveUpJobRuns, which locks it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "dbconn.h"
#include "error.h"
#include "failure_note.h"
#include "sessionbook.h"

namespace tollgate {

inline constexpr const char* kUnfinishedRunsFile = "tollgate-unfinished-runs";
// Where the record is kept without a state directory, and where earlier
// versions kept it.
inline constexpr const char* kUnfinishedRunsDir = "state";
inline constexpr const char* kLegacyUnfinishedRunsPath = "log/tollgate-unfinished-runs";
// Tries of a run in this process: the run and the make-ups after its
// statement failures, kJobRetryDelays after each failure.
inline constexpr int kJobRunTries = 4;
inline constexpr std::chrono::seconds kJobRetryDelays[kJobRunTries - 1] = {
    std::chrono::seconds(5), std::chrono::seconds(60), std::chrono::seconds(600)};
// Make-ups running at once; the others wait their turn.
inline constexpr int kMakeUpsAtOnce = 4;
// How long a make-up waits before asking again about a lost session the
// server still runs (or could not be asked about).
inline constexpr std::chrono::seconds kLostSessionAskAgain{5};
// A record line's fields: a job's name of up to kRecordJobMost letters,
// digits or '_', a moment from kRecordEarliest up to a day past now, and a
// resume point of up to kRecordFromMost bytes.
inline constexpr size_t kRecordJobMost = 64;
inline constexpr int64_t kRecordEarliest = 946684800;  // 2000-01-01
inline constexpr size_t kRecordFromMost = 1024;

// Asks the runs to end at their next safe point (for the rest of the
// process); wakes the runs waiting in WaitForJobRunState.
void EndJobRunsAtSafePoints();
// Whether the stop asked the runs to end.
bool JobRunEndAsked();

struct UnfinishedRun {
  std::string job;
  utils::Clock::WallTime moment;  // whole seconds
  std::string from;               // where the work goes on (its own text), or ""
  friend bool operator==(const UnfinishedRun&, const UnfinishedRun&) = default;
};

// Replaces the entry old (when given and there) with now (when given and
// not there yet) in one write; false when the record could not be
// written (logged; owed until a later write takes it).
bool ReplaceUnfinishedRun(const UnfinishedRun* old, const UnfinishedRun* now);
// The same for many entries at once: those of olds out, those of nows in,
// one write.
bool ReplaceUnfinishedRuns(const std::vector<UnfinishedRun>& olds, const std::vector<UnfinishedRun>& nows);
// Adds a run cut short (ReplaceUnfinishedRun without old).
bool RecordUnfinishedRun(std::string_view job, utils::Clock::WallTime moment, std::string_view from = {});
// The runs recorded, each once, in the order recorded, read from the file
// again; the record stays. Lines that do not parse are dropped (one
// summary line logged).
std::vector<UnfinishedRun> ReadUnfinishedRuns();
// The record as kept now (not read again).
std::vector<UnfinishedRun> UnfinishedRunsNow();
// Record writes that failed since the start.
int64_t UnfinishedRunRecordFailures();
// The stop: writes what the file still lacks (one try) and gives the
// number of entries it still lacks then.
int64_t UnfinishedRunRecordsOwed();
// The runs left for the next start, for the stop's line: "" when none,
// else "<n> job runs left for the next start: " and NameRuns of those the
// file holds; those it lacks (it could not be written) are named apart as
// not made up at the next start, with what the operator can do.
std::string JobRunsLeftForNextStart();
// The first month (YYYY_MM) of which the database of c holds a monthly
// table ("<name>_YYYY_MM_<rest>"): "" when it holds none; the error when
// the tables cannot be listed.
std::pair<std::string, utils::Error> FirstTableMonth(dbutils::DBConn& c);
// The first month of the tables (FirstTableMonth, read at the start; ""
// unknown). A run of a moment before it whose statement failed with the
// server's "no such table" (error 1146) could never be made up: it is given
// up with one line in place of being recorded (JobRun::Failed).
void SetFirstTableMonth(std::string month);
// Notes the error of a job statement that failed on this thread, for the
// run's Failed that follows (LogJobStatementFailure calls it).
void NoteJobStatementFailure(const utils::Error& err);
// "<job> of <local moment>[ from station <key>], ..." of the first few
// runs, then " and <n> more".
std::string NameRuns(const std::vector<UnfinishedRun>& runs);
// The record's path.
std::string UnfinishedRunsPath();

// Makes a run up: the job's make-up runs a run of entry with `tries` tries
// left, on the task that calls it (one of kMakeUpsAtOnce, counted with the
// job runs). lost (id 0: none) is the session of a transaction of the run
// that a lost connection cut: the make-up asks the session book about it
// first, and runs only once it is gone or ended (else it queues itself
// again, QueueMakeUp with kLostSessionAskAgain). ready (when given) tells
// whether a make-up of entry may start now; it is asked under a lock of
// this unit, and whoever changes what it reads calls NotifyJobRunWaiters.
// Set by the job table for every job that JobRun serves.
using JobMakeUp = std::function<void(const UnfinishedRun& entry, int tries, const dbutils::ServerSession& lost)>;
using JobMakeUpReady = std::function<bool(const UnfinishedRun& entry)>;
void SetJobMakeUp(std::string_view job, JobMakeUp makeUp, JobMakeUpReady ready = {});
// Whether job has a make-up.
bool HasJobMakeUp(std::string_view job);
// Queues the make-up of entry to start after delay, a few at a time,
// unless the stop comes first (the entry stays for the next start). An
// entry of a job without a make-up, or without tries left, is not queued.
void QueueMakeUp(const UnfinishedRun& entry, int tries, std::chrono::milliseconds delay,
                 const dbutils::ServerSession& lost = {});
// QueueMakeUp after the delay of its try (kJobRetryDelays).
void MakeUpLater(const UnfinishedRun& entry, int tries, const dbutils::ServerSession& lost = {});
// Make-ups queued and not started yet.
size_t MakeUpsWaiting();

// Waits until ready() or the stop asked the runs to end (true), or until
// `until` (false: neither). ready is called under a lock of this unit;
// whoever changes what it reads calls NotifyJobRunWaiters afterwards.
bool WaitForJobRunState(std::chrono::steady_clock::time_point until, const std::function<bool()>& ready);
void NotifyJobRunWaiters();

// What GiveUpJobRuns gave up.
struct GivenUpRuns {
  int64_t runs = 0;      // still running when given up
  int64_t recorded = 0;  // of those, recorded (0 when the write failed)
};

// One run of a walk over stations in key order that is made up for when it
// does not reach its end.
class JobRun {
 public:
  enum class Outcome { kRunning, kFinished, kRetrying, kLeft };

  // A run of job at moment over the stations from `from` on; entry is the
  // record entry it makes up (none for a scheduled run); tries: the tries
  // left in this process, this one included.
  JobRun(std::string_view job, utils::Clock::WallTime moment, std::string from,
         std::optional<UnfinishedRun> entry = std::nullopt, int tries = kJobRunTries);
  ~JobRun();
  JobRun(const JobRun&) = delete;
  JobRun& operator=(const JobRun&) = delete;

  const std::string& Job() const { return job_; }
  const std::string& From() const { return from_; }
  utils::Clock::WallTime Moment() const { return moment_; }
  // Before the walk visits key: when the stop asked the runs to end, logs
  // that the run of runOf ends before key, records it from there and gives
  // true. True also once a failure the work did not pass on ended it.
  bool EndBefore(std::string_view key, std::string_view runOf);
  // Runs push (the walk's rows of the stations before nextKey, or "" at the
  // walk's end) unless the stop gave up on the run, a failure the work did
  // not pass on came since the last push, or one ended the run (false:
  // dropped). A push the queue refuses fails the run from the push's first
  // station (false).
  bool Push(const std::function<void()>& push, std::string_view nextKey);
  // A statement failed at key: recorded from key, made up later. lost: the
  // session of a transaction the failure cut (its make-up waits until the
  // session book finds it gone or ends it).
  void Failed(std::string_view key, const dbutils::ServerSession& lost = {});
  // The walk reached its end: the entry made up leaves the record; a
  // failure the work did not pass on fails the run from the first station
  // it did not push instead (after its last push: logged).
  void Finished();
  // The run cannot go on now (why is logged): recorded from key for the
  // next start.
  void LeaveForNextStart(std::string_view key, std::string_view why);
  Outcome Result() const;

 private:
  friend GivenUpRuns GiveUpJobRuns();
  // Under mu_.
  void record(std::string_view from);
  void failed(std::string_view key, const dbutils::ServerSession& lost);
  // Under mu_: a failure noted since the last push or Failed, not passed on.
  bool metUnanswered() const { return met_.Count() > answered_; }

  const std::string job_;
  const utils::Clock::WallTime moment_;
  const std::string from_;
  std::optional<UnfinishedRun> entry_;
  const int tries_;
  mutable std::mutex mu_;
  Outcome outcome_ = Outcome::kRunning;  // under mu_
  std::string pushedTo_;                 // under mu_: stations before it pushed
  bool givenUp_ = false;                 // under mu_
  bool pushed_ = false;                  // under mu_: a push went through
  bool pushesEnded_ = false;             // under mu_: a failure met ended the pushes
  // What the run met on its thread (made first, read there); answered_ is
  // its count already answered.
  utils::FailureScope met_;
  int answered_ = 0;  // under mu_
};

// The stop, once it waited for the runs: every JobRun still running is
// recorded from the first station whose rows it did not push (one write);
// what it pushes afterwards is dropped. A run that ended meanwhile is not
// among them.
GivenUpRuns GiveUpJobRuns();

// Tests: another file (empty: the usual one), retry delays (empty: the
// usual ones), and the stop forgotten.
void SetUnfinishedRunsPathForTests(std::string path);
void SetJobRetryDelaysForTests(std::vector<std::chrono::milliseconds> delays);
void ResetJobRunEndForTests();

}  // namespace tollgate
