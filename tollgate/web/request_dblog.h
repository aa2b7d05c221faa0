// Lines on database failures met while answering requests. Their texts may
// carry values of the request (a data-source id, a name) and are escaped and
// cut (LogText). While a failure lasts (a database outage), a line of one
// kind, the calling site and the error, goes out at most once per 10 s with
// the count held back since, so that an outage writes a few lines, not one
// per request; the first line of each kind always goes out.
//
// Thread rule: any thread.
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "clock.h"

namespace tollgate {

// The text to log for errText (escaped, cut, with " (<n> more like it held
// back)" when lines were held back), or none when this line is held back.
std::optional<std::string> RequestDbFailureText(std::string_view errText,
                                                std::source_location site = std::source_location::current());

// Tests drive the throttle's clock; nullptr puts the system clock back.
void ConfigRequestDbLogClock(const utils::Clock* clock);

}  // namespace tollgate
