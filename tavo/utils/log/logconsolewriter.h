// LoggerConsoleWriter: writes each record that passes its level filter as one
// FormatLogRecord line on standard output. Failures of standard output are
// ignored.
#pragma once

#include <memory>
#include <string>

#include "logformat.h"

namespace utils {

class LoggerConsoleWriter final : public FormattedLogWriter<LoggerConsoleWriter> {
 public:
  // Format "[%d %t] [%L] %M (%s)\r\n", level 0, LogOpAll.
  LoggerConsoleWriter() : FormattedLogWriter("[%d %t] [%L] %M (%s)\r\n") {}

  void LogWrite(const LogRecordPtr& rec) override;
  void Close() override {}
};

std::shared_ptr<LoggerConsoleWriter> NewLoggerConsoleWriter();

}  // namespace utils
