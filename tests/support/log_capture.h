// Collects every line logged through GlobalLogger while it lives.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logger.h"

namespace testsupport {

// Installs a sink as the global logger and keeps each record as two texts, with and without its
// type. Readers copy the lists under the sink's mutex, so other threads may go on logging
// meanwhile. Destruction sets the logger to null instead of bringing back an earlier one, so
// captures should not be nested.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { utils::SetLogger(sink_); }
  ~LogCapture() { utils::SetLogger(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // "<level> <text>" per record, level as utils::LogLevelString gives it.
  std::vector<std::string> Lines() const {
    std::lock_guard lk(sink_->mu);
    return sink_->lines;
  }
  // "<type>|<level>|<text>" per record (the record type as logged).
  std::vector<std::string> TypedLines() const {
    std::lock_guard lk(sink_->mu);
    return sink_->typed;
  }
  std::string All() const {
    std::string out;
    for (const auto& l : Lines()) out += l + "\n";
    return out;
  }
  // Compares whole lines, level included; a part of the text does not match.
  bool Has(const std::string& line) const {
    for (const auto& l : Lines()) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  struct Sink : utils::ILogger {
    void Close() override {}
    void Log(const utils::LogCall& call, const utils::FmtArg* args, size_t n) override {
      std::string text;
      if (call.formatted) utils::AppendFormat(text, call.format, args, n);
      else utils::AppendPrint(text, args, n);
      // The text is built before locking; both appends share one lock, so lines and typed keep the
      // same order.
      std::lock_guard lk(mu);
      lines.push_back(utils::LogLevelString(call.level) + " " + text);
      typed.push_back(std::string(call.type) + "|" + utils::LogLevelString(call.level) + "|" + text);
    }
    std::mutex mu;
    std::vector<std::string> lines, typed;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace testsupport
