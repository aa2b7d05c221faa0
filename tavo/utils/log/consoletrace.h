// Console trace lines: the short lines that handlers and jobs trace beside
// their log records (a statement before it runs, the record a load found, a
// step of a job). The text is escaped and cut as LogText does, so that no
// value from a request, a peer or a row forges a line or floods the output.
// They go to standard output, one write each, until SendConsoleTracesToLog:
// from then on each is a record of level TRACE of the logger, so that the
// program's standard output (the journal) carries what log.xml sends there
// (warnings and errors) and the files get traces only at the level log.xml
// sets.
//
// Thread rule: any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace utils {

inline constexpr size_t kConsoleTraceMax = 4096;

// Writes LogText(text, maxBytes) and, when lineEnd, "\n" (a record of its
// own once sent to the log).
void ConsoleTrace(std::string_view text, bool lineEnd = true, size_t maxBytes = kConsoleTraceMax);
// Text of our own writer (no value unescaped), several lines: as it is on
// standard output; once sent to the log, a TRACE record per line, escaped.
void ConsoleTraceText(std::string_view text);
// From now on, for the rest of the process, both go to the logger.
void SendConsoleTracesToLog();

}  // namespace utils
