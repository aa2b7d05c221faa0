// The program's stop on SIGTERM, SIGINT, SIGHUP or SIGQUIT, and the other
// signals that would end it.
//
// InstallStopSignalHandler sets one handler for every signal whose default
// action ends the process, the crash signals excepted (the table is in
// graceful_stop.cpp): it only writes the signal's number into a pipe
// (async-signal-safe, whichever thread the signal lands on);
// StartStopSignalWaiter starts the one thread that reads the pipe and acts.
// A signal other than the four stop signals is ignored: the first of each
// kind is logged, further ones are not even written to the pipe. The first
// stop signal logs the stop, ends the outgoing HTTP transfers in flight
// (PrjHttpClt::EndTransfers) and stops the HTTP server for good: it stops
// accepting and answers the requests in hand (up to kStopRequestGrace), and
// serving returns on the starting thread,
// which then runs RunGracefulStop: the collector's subscriptions (each
// topic's lane finishing what it was given) and the publishing client, the
// schedules (job runs already started end at their next safe point or
// are waited for; those of the statistics still running at the drain bound
// are recorded to be made up, see run_stop.h), and the four
// database queues, drained within the drain bound ("stop-drain-seconds"):
// a queue whose database is away keeps trying, at most a second apart,
// until then, and once more at the bound (waited for up to
// utils::kStopLastTryFor). Database calls that still wait then (a frozen
// server, a long statement) have their connections cut (conncut.h), as
// do handlers still in one at the request bound: a pass cut puts back what
// it took, which is waited for up to kStopCutSettle. What is left then is
// logged with its count of statements (queued, and taken by a pass still
// running), callbacks (and those lost when cut while they ran), pushes
// refused, reports never handled (left in the collector's lanes when its
// limit ran out), job runs still running and unfinished runs not recorded,
// and with the limit that ran out (the
// collector's, the drain bound) and the real wait from the signal
// (StopOutcomeLine). Before
// that line every count a log line held back is written (the refusals of
// the collector's full lanes and of the full queues, the dumps skipped),
// and the line names the refusals those counts gave (the SQL texts' since
// their last line before the stop, though a pass writes it meanwhile). The
// outcome line goes to standard error too, and the exit status after a
// stop signal tells whether everything was written (StopExitStatus):
// refusals of full lanes and queues do not change it, as what was refused
// was never taken (it was logged and counted when it came). A
// second SIGTERM, SIGINT or SIGQUIT ends the process at once, killed by
// that signal without a core file (a repeated SIGHUP does not).
//
// Thread rule: InstallStopSignalHandler, StartStopSignalWaiter, StartUpEnded
// and RunGracefulStop run on the starting thread; StopRequested may be read
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "supervalue.h"
#include "timeutil.h"

namespace tollgate {

inline constexpr const char* kStopDrainSecondsKey = "stop-drain-seconds";
inline constexpr int64_t kDefaultStopDrainSeconds = 30;
// The most the requests in hand are waited for at a stop.
inline constexpr std::chrono::seconds kStopRequestGrace{10};
// The most the collector's clients and lanes are waited for.
inline constexpr std::chrono::seconds kStopCollectorGrace{5};
// After the drain bound and the last tries, the most the passes and
// callbacks whose database connections were cut are waited for.
inline constexpr std::chrono::seconds kStopCutSettle{1};

// The drain bound: "stop-drain-seconds", read as numeric_setting.h reads
// (whole seconds, 1 to a day; kDefaultStopDrainSeconds when absent or not
// a positive whole number).
utils::Duration StopDrainBound(const wrapper::SuperValue& conf);

// Takes the signals above from their default action and unblocks them
// (once; only plain system calls, so the program may call it before any
// static set-up); a signal that comes before the waiter starts waits in
// the pipe. A signal other than SIGTERM ignored when the process started
// stays ignored, as shells expect of background jobs (SIGINT, SIGQUIT) and
// nohup of its program (SIGHUP).
void InstallStopSignalHandler();
// Starts the signal-waiting thread (once). drain is logged, and bounds a
// stop during the start-up (see StartUpEnded).
void StartStopSignalWaiter(utils::Duration drain);
// The start-up ended (the server serves next). A stop signal before it
// finds no requests to answer: the drain bound runs from the signal, and a
// step of the start-up still waiting on the database at that bound has its
// connections cut (for good utils::kStopLastTryFor later), so the start-up
// ends and the stop keeps the bounds it keeps while serving. After it, the
// drain bound runs from the server's end.
void StartUpEnded();
// A stop signal came.
bool StopRequested();

// The exit status of a stop signal's stop that left work unwritten (or a
// pass unfinished) at the drain bound.
inline constexpr int kExitStopLeftWork = 5;

// What RunGracefulStop left at the drain bound, and what ran out.
struct StopLeft {
  int64_t mainTexts = 0;  // statements of mainDbQueue / logDbQueue
  int64_t logsTexts = 0;
  int64_t mainInPass = 0;  // statements taken by a pass of each still running
  int64_t logsInPass = 0;
  int64_t mainCalls = 0;  // callbacks of mainDbExecQueue / logsDbExecQueue
  int64_t logsCalls = 0;
  int64_t cutCalls = 0;  // callbacks lost during the stop, cut while they ran
  int64_t refused = 0;  // pushes the four queues refused as stopped
  int64_t jobRuns = 0;  // job runs still running at the bound
  int64_t jobRunsRecorded = 0;  // of those, recorded to be made up (run_stop.h)
  int64_t recordFailures = 0;   // unfinished job runs whose record is still not written
  // Reports received from the data-collection service, taken into the
  // collector's lanes and never handled: left there when its limit ran out.
  int64_t lostReports = 0;
  // Refusals the stop wrote out of held-back lines (since each line before):
  // reports refused by the collector's full lanes, pushes refused by full
  // SQL-text and callback queues, SQL texts refused because too many of
  // their table's wait and texts a pass dropped, failure dumps skipped for
  // their rate. Never taken, so not in AllWritten.
  int64_t refusedReports = 0;
  int64_t refusedTexts = 0;
  int64_t refusedTableTexts = 0;
  int64_t droppedTexts = 0;
  int64_t refusedCalls = 0;
  int64_t skippedDumps = 0;
  // Requests the HTTP server left in their handlers at its end: their
  // clients get no reply; what they write is their transaction's.
  int64_t handlersLeft = 0;
  bool inTime = true;   // no worker held items at the bound's end
  // The limits and whether each ran out: the collector's (its lanes still
  // handled reports, and pushed them into closed queues) and the drain
  // bound's (work left in the queues, or job runs still running).
  utils::Duration collectorLimit;
  bool collectorRanOut = false;
  utils::Duration drain;
  bool drainRanOut = false;
  int64_t tookMs = 0;  // the stop's real wait, from its signal
  // Nothing queued, refused nor left running.
  bool AllWritten() const {
    const int64_t left =
        mainTexts + logsTexts + mainInPass + logsInPass + mainCalls + logsCalls + cutCalls + refused + jobRuns + recordFailures + lostReports;
    return inTime && left == 0;
  }
};

// The stop's outcome line: "stop: queues drained; the stop took <n>ms", or
// "stop: not written after <n>ms, <what ran out> ran out: <counts>" followed
// by one "; ..." part per further loss; then one "; ..." part per kind of
// refusal written out at the stop.
std::string StopOutcomeLine(const StopLeft& left);

// The exit status after a stop signal: 0 when all was written, else
// kExitStopLeftWork.
int StopExitStatus(const StopLeft& left);

// Ends the collector, the schedules and the queues (see above), bounded by
// drain for the queues; logs what was left, or that nothing was, and writes
// that line to standard error as well.
StopLeft RunGracefulStop(utils::Duration drain);

}  // namespace tollgate
