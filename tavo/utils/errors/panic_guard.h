// The failure guard: unhandled failures (exceptions) of guarded work are
// caught, written to a dump file in LogDir and reported on standard output;
// the process goes on. Standard error can be pointed at a fatal dump file for
// the whole run, so that reports of failures that end the process land there.
//
// A dump goes to LogDir "<program>-<pid>-<seq>-<YYYYMMDD>-dump.log" (seq counts
// the dumps of the process from 1) and holds the failure's text, "\r\n",
// "========\r\n" and the stack trace, plus "\n数据:<text>" when the caller gave
// a debug text. Guarded() and StartThread() of error.h/thread.h dump through
// the same process-wide failure handler.
//
// At most kDumpsPerMinute dumps are written a minute (the minute starts with
// its first dump); the failures beyond are counted (SkippedDumps), and once
// that minute is over one line on standard output gives their count. A dump
// quotes the failure's text and the caller's text each up to kDumpExcerpt
// bytes, cut with the whole length ("...(N bytes)").
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "error.h"

namespace utils {

// When on at the time work is started by GoFunc2 (or a pool), the work runs
// guarded; when off, an unhandled failure ends the process.
inline std::atomic<bool> CatchWorkerPanics{true};

// Runs fn on a new detached thread, guarded by PanicHandler when
// CatchWorkerPanics is on at the time of the call.
void GoFunc2(std::function<void()> fn);

// Call on the way out of guarded work, i.e. from a catch block:
//   try { work(); } catch (...) { PanicHandler(); }
// Dumps the exception being handled; does nothing outside a catch block.
void PanicHandler();
// The same; the text is written into the dump after "数据:".
void PanicHandlerWithDebugString(std::string_view text);

// Called first by every dump; returning true skips the dump (nothing written,
// no sequence number used). Empty by default.
using PanicHook = std::function<bool(const CaughtFailure&)>;
void SetOnPanicHook(PanicHook hook);

// Writes the dump of a caught failure (the default failure handler). A
// non-empty debugText selects the form with "数据:".
void WriteFailureDump(const CaughtFailure& f);

inline constexpr int kDumpsPerMinute = 10;
inline constexpr size_t kDumpExcerpt = 64u << 10;
// The clock of the dump rate (tests drive it); nullptr puts steady_clock
// back. Starts a fresh minute.
using DumpClock = std::function<std::chrono::steady_clock::time_point()>;
void SetDumpClock(DumpClock clock);
// Failures not written to a dump file because of the rate, since start.
uint64_t SkippedDumps();
// Writes the line on the skipped dumps of a minute that is over, if any is
// due; dumps call it, and a ticker may, so that the count of the last busy
// minute comes out without a further failure. Any thread.
void ReportSkippedDumps();
// Writes that line now for the dumps skipped in the minute that runs (a
// stop: the line would not come out otherwise); returns their count.
uint64_t FlushSkippedDumps();
// text, or its first kDumpExcerpt bytes (whole characters) and
// "...(N bytes)".
std::string DumpExcerpt(std::string_view text);

// Points standard error (fd 2, and so every later write to it, the runtime's
// own included) at a fatal dump file; "" selects GetRecFatalFile(LogDir).
// Fails with "已经开启！" while one is open, or with the open error. The
// default file's directory is first cleared of this program's empty dump
// files left by runs that have ended.
Error SetFatalRec(const std::string& path);
// "<dir><program>-<pid>-<YYYYMMDD>-fatal-dump.log"
std::string GetRecFatalFile(std::string_view dir);
// True while SetFatalRec's redirection is on.
bool FatalRecOn();
// Restores the standard error saved by the first SetFatalRec, removing the
// dump file when nothing was written to it; no-op when off.
void DeferFatalRec();
// While the fatal redirection is on, writes text to the standard error saved
// by SetFatalRec (the operator's terminal, say), as far as it takes it at
// once: a stream that is not ready, or whose reader has gone, loses the text
// and never ends the process. Any thread may call it. False when nothing was
// written; does nothing while the redirection is off (fd 2 is that stream
// then).
bool WriteOriginalStderr(std::string_view text);
// Writes text to the process's own standard error: the one saved by
// SetFatalRec while the redirection is on, fd 2 otherwise; like
// WriteOriginalStderr, it never waits for the stream nor ends the process.
bool WriteProcessStderr(std::string_view text);
// Points fd 2 at the open file descriptor fd (-1: /dev/null). A failure is
// reported on the original standard error and ends the process (status 1).
void RedirectStderr(int fd);

// Fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) write a stack trace
// to fd 2 and are raised again with the handler that was there before.
// Installed once at start-up; calling again does nothing. Fuzz builds
// (TAVO_FUZZING defined) leave SIGABRT and SIGILL to the fuzzer.
void InstallFatalSignalHandlers();

}  // namespace utils
