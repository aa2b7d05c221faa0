// Console trace lines: the short lines that handlers and jobs print straight
// to standard output beside the logger (a statement before it runs, the
// record a load found, a step of a job). The text is escaped and cut as
// LogText does, so that no value from a request, a peer or a row forges a
// line or floods the console; each line is one write.
//
// Thread rule: any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace utils {

inline constexpr size_t kConsoleTraceMax = 4096;

// Writes LogText(text, maxBytes) and, when lineEnd, "\n".
void ConsoleTrace(std::string_view text, bool lineEnd = true, size_t maxBytes = kConsoleTraceMax);

}  // namespace utils
