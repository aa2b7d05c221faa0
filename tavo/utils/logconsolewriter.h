// LoggerConsoleWriter: writes each record that passes its level filter as one
// FormatLogRecord line on standard output. Failures of standard output are
// ignored.
#pragma once

#include <memory>
#include <string>

#include "logger.h"

namespace utils {

class LoggerConsoleWriter final : public ILogWriter {
 public:
  // Format "[%d %t] [%L] %M (%s)\r\n", level 0, LogOpAll.
  LoggerConsoleWriter() = default;

  LoggerConsoleWriter& SetMsgFormat(std::string format) {
    format_ = std::move(format);
    return *this;
  }
  LoggerConsoleWriter& SetLvlFilter(LogLevel level, LogOp op) {
    logLvl_ = level;
    logLvlOp_ = op;
    return *this;
  }
  const std::string& Format() const { return format_; }
  LogLevel Level() const { return logLvl_; }
  LogOp LevelOp() const { return logLvlOp_; }

  void LogWrite(const LogRecordPtr& rec) override;
  void Close() override {}

 private:
  std::string format_ = "[%d %t] [%L] %M (%s)\r\n";
  LogLevel logLvl_ = 0;
  LogOp logLvlOp_ = LogOpAll;
};

std::shared_ptr<LoggerConsoleWriter> NewLoggerConsoleWriter();

}  // namespace utils
