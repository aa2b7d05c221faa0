#include "consoletrace.h"

#include <string>

#include "fileutil.h"
#include "logger.h"

namespace utils {

void ConsoleTrace(std::string_view text, bool lineEnd, size_t maxBytes) {
  std::string line = LogText(text, maxBytes);
  if (lineEnd) line += '\n';
  WriteAllFd(1, line);
}

}  // namespace utils
