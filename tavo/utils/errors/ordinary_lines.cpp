/*
 * Hands a line to the sink in an atomic pointer, else to standard error.
 */
#include "ordinary_lines.h"

#include <atomic>

#include "panic_guard.h"

namespace utils {

namespace {

std::atomic<void (*)(std::string_view)> sink{nullptr};

}  // namespace

void WriteOrdinaryLine(std::string_view text) {
  // Loaded once, so a concurrent reset cannot null it before the call.
  if (auto* s = sink.load()) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    // "\r\n" alone still arrives, as empty text.
    s(text);
    return;
  }
  (void)WriteProcessStderr(text);
}

void SetOrdinaryLineSink(void (*s)(std::string_view line)) { sink.store(s); }

}  // namespace utils
