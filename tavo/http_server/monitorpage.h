// The monitor page of "/monitor/status": every value the process-wide
// monitor centre reports and the uptime, as a two-column table built in the
// browser from two JSON texts embedded in a fixed page. The texts enter the
// page's script only as escaped script string literals.
//
// Thread rule: monitorCaptions is built once during route registration and
// read without a lock afterwards; pages may be built concurrently.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "httptypes.h"
#include "supervalue.h"

namespace PrjHttpUtils {

// The captions of known value names; none until CheckDefaultConfigMonitor.
const std::optional<wrapper::SuperValue>& monitorCaptions();
void CheckDefaultConfigMonitor();

// Writes the page; extra may add members to the values before "run-secs".
void ResponseMonitorFunc(ResponseWriter& w, const std::function<void(const wrapper::SuperValue&)>& extra);
// Appends the page made of the two JSON texts to out.
void JSON2TableRec(std::string& out, std::string_view captions, std::string_view values);

// text as a double-quoted script string literal safe inside <script>: the
// quotes, the backslash, "<", ">", "&", control characters and U+2028/2029
// are written as escapes.
std::string ScriptStringLiteral(std::string_view text);

}  // namespace PrjHttpUtils
