/*
 * Sends trace text to descriptor 1 or, once toLog is set, to the global logger. The flag is read
 * once per call and nothing here clears it.
 */
#include "consoletrace.h"

#include <atomic>
#include <source_location>
#include <string>

#include "fileutil.h"
#include "logger.h"

namespace utils {

namespace {

std::atomic<bool> toLog{false};

void TraceRecord(const std::string& line) {
  const FmtArg args[] = {FmtArg(line)};
  // The text is an argument of "%s", so a percent sign in it is not taken as a format.
  GlobalLogger()->Log(LogCall{LevelTrace, {}, "%s", true, std::source_location::current()}, args, 1);
}

}  // namespace

void SendConsoleTracesToLog() { toLog.store(true); }

void ConsoleTrace(std::string_view text, bool lineEnd, size_t maxBytes) {
  std::string line = LogText(text, maxBytes);
  if (toLog.load()) {
    TraceRecord(line);
    return;
  }
  if (lineEnd) line += '\n';
  WriteAllFd(1, line);
}

void ConsoleTraceText(std::string_view text) {
  if (!toLog.load()) {
    WriteAllFd(1, text);
    return;
  }
  // Empty lines give no record: "a\n\nb" logs "a" and "b".
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (!line.empty()) TraceRecord(LogText(line, kConsoleTraceMax));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
}

}  // namespace utils
