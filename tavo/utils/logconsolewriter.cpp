/*
 * Formats each non-null record that passes the level filter and hands it to descriptor 1 in one
 * WriteAllFd call.
 */
#include "logconsolewriter.h"

#include "fileutil.h"
#include "logformat.h"

namespace utils {

std::shared_ptr<LoggerConsoleWriter> NewLoggerConsoleWriter() { return std::make_shared<LoggerConsoleWriter>(); }

void LoggerConsoleWriter::LogWrite(const LogRecordPtr& rec) {
  if (!rec || !IsFilter(logLvlOp_, logLvl_, rec->Level)) return;
  WriteAllFd(1, FormatLogRecord(format_, rec));
}

}  // namespace utils
