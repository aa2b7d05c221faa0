/*
 * Drops null or filtered records before the cost of formatting, then hands the finished line to
 * descriptor 1.
 */
#include "logconsolewriter.h"

#include "fileutil.h"

namespace utils {

std::shared_ptr<LoggerConsoleWriter> NewLoggerConsoleWriter() { return std::make_shared<LoggerConsoleWriter>(); }

void LoggerConsoleWriter::LogWrite(const LogRecordPtr& rec) {
  if (!rec || !Passes(*rec)) return;
  WriteAllFd(1, FormatLogRecord(Format(), rec));
}

}  // namespace utils
