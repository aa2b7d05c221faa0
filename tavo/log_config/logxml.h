// log.xml: which writers the application logger gets.
//
//   <logging>
//     <filter enabled="true">
//       <tag>file</tag><type>file</type><level>INFO</level><levelmatch>GE</levelmatch>
//       <property name="filename">log/app-%E.log</property>
//       <property name="format">[%D %T] [%L] %M (%s)</property>
//       <property name="maxsize">10M</property>
//       <property name="cachesize">8K</property>
//     </filter>
//   </logging>
//
// The root may have any name; names compare exactly; everything else is
// ignored. A filter whose "enabled" is exactly "false" is skipped. Levels:
// FINEST FINE DEBUG TRACE INFO WARNING ERROR CRITICAL (else 4, reported);
// levelmatch EQ (equal), LT (at most), else at least. Types "console" and
// "file"; properties are trimmed of blanks, CR and LF. Problems with single
// filters and properties are reported on the process's own standard error
// (WriteProcessStderr, never the fatal dump file) and skipped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "logconsolewriter.h"
#include "logfilewriter.h"
#include "logger.h"

namespace proj {

struct xmlProperty {
  std::string Name;
  std::string Value;
};

struct xmlFilter {
  std::string Enabled;
  std::string Tag;
  std::string Level;
  std::string LevelOp;
  std::string Type;
  std::vector<xmlProperty> Property;
};

struct xmlLoggerConfig {
  std::vector<xmlFilter> Filter;
};

// Reads the file and adds its writers to the logger, in document order. The
// error (open, read or parse) carries its own line end. Only a regular file
// of at most utils::kConfigFileMaxBytes is read (refused, when given, tells
// that refusal, and a file that exists but cannot be read, from the other
// errors).
utils::Error SafeLoggerLoadXmlConfiguration(utils::SafeLogger& logger, const std::string& path,
                                            bool* refused = nullptr);

// The writer a filter's properties describe; path serves only in messages.
std::shared_ptr<utils::LoggerConsoleWriter> xmlToConsoleLogWriter(const std::string& path,
                                                                  const std::vector<xmlProperty>& props);
// nullptr when the filter names no "filename".
std::shared_ptr<utils::LoggerTypeFileWriter> xmlToFileLogWriter(const std::string& path,
                                                                const std::vector<xmlProperty>& props);

// A size: a last character K, M or G (either case) multiplies by base, base²
// or base³; a text that is not a decimal integer then gives 0.
int64_t strToNumSuffix(std::string_view text, int64_t base);

}  // namespace proj
