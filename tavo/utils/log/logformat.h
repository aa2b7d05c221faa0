// The log line format used by the log writers for lines and for file names.
//
// The format is cut at every "%": the first piece is copied, every later
// non-empty piece starts with a code character whose text is written, then
// the rest of the piece is copied. Codes: D YYYY-MM-DD, E YYYYMMDD, d
// YY-MM-DD, e YYMMDD, T "hh:mm:ss ZONE", t hh:mm, L the level name, M the
// message, P the record type, S the source, s the source after its last "/".
// Any other code character is dropped; an empty piece writes nothing, so
// "%%" and a trailing "%" print nothing. Dates and times are those of the
// record's Created in its own location. No line end is added.
#pragma once

#include <string>
#include <string_view>

#include "logger.h"

namespace utils {

// "" for an empty format or a missing record.
std::string FormatLogRecord(std::string_view format, const LogRecord* rec);
inline std::string FormatLogRecord(std::string_view format, const LogRecordPtr& rec) {
  return FormatLogRecord(format, rec.get());
}
// Appends the expansion to out.
void AppendLogRecord(std::string& out, std::string_view format, const LogRecord& rec);

// What both log writers share: a line format and a level filter. The setters
// return the writer itself so that calls chain.
template <class W>
class FormattedLogWriter : public ILogWriter {
 public:
  W& SetMsgFormat(std::string format) {
    format_ = std::move(format);
    return static_cast<W&>(*this);
  }
  W& SetLvlFilter(LogLevel level, LogOp op) {
    logLvl_ = level;
    logLvlOp_ = op;
    return static_cast<W&>(*this);
  }
  const std::string& Format() const { return format_; }
  LogLevel Level() const { return logLvl_; }
  LogOp LevelOp() const { return logLvlOp_; }
  bool Passes(const LogRecord& rec) const { return IsFilter(logLvlOp_, logLvl_, rec.Level); }

 protected:
  explicit FormattedLogWriter(std::string format) : format_(std::move(format)) {}

 private:
  std::string format_;
  LogLevel logLvl_ = 0;
  LogOp logLvlOp_ = LogOpAll;
};

// The date and time codes, appended to out.
void FmtLongDate(std::string& out, const CivilTime& c);    // %D
void FmtELongDate(std::string& out, const CivilTime& c);   // %E
void FmtShortDate(std::string& out, const CivilTime& c);   // %d
void FmtEShortDate(std::string& out, const CivilTime& c);  // %e
void FmtLongTime(std::string& out, const CivilTime& c);    // %T
void FmtShortTime(std::string& out, const CivilTime& c);   // %t

}  // namespace utils
