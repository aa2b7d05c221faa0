// The application logger: a SafeLogger of 1024 records installed as
// GlobalLogger, with the writers of log.xml beside the program, else of
// log.xml in the working directory, else one console writer printing every
// record as "[%D %T] [%L] %M (%s)\r\n". A log.xml that cannot be read or
// parsed is reported on the process's own standard error (never the fatal
// dump file) and the console writer is used;
// refused, when given, gets that report when the file was refused for not
// being a regular file, for its size, or as one the process may not read
// (logxml.h), and is emptied otherwise.
#pragma once

#include <memory>
#include <string>

#include "logger.h"

namespace proj {

std::shared_ptr<utils::SafeLogger> CreateAppLogger(utils::Error* refused = nullptr);
// The same with appDir standing for the program's directory.
std::shared_ptr<utils::SafeLogger> CreateAppLoggerFrom(const std::string& appDir, utils::Error* refused = nullptr);

// The format of the console writer used without log.xml.
inline constexpr const char* kDefaultConsoleFormat = "[%D %T] [%L] %M (%s)\r\n";

}  // namespace proj
