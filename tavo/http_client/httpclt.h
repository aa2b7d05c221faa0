// HTTP client calls of the framework over libcurl: the JSON POST to the
// plug-in service and the download of a file.
//
// Every call sets a connect time-out and a total time-out (ConfigHttpCltTimeouts),
// follows no redirect and keeps no connection between calls. Error texts
// never carry the URL (it may hold an access token).
//
// Thread rule: the calls keep no state between them and may run on several
// threads at once; the time-outs are read atomically.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"
#include "supervalue.h"

namespace PrjHttpClt {

using wrapper::SuperValue;

// Defaults: connect 10 s, total 60 s. Non-positive values keep the current ones.
void ConfigHttpCltTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total);

// POSTs body (sent unchanged) with Content-Type application/json and
// parses the answer:
//   sending failed or no answer           -> none, the client's error
//   status 400 or more                    -> none, "<code> <reason>" of the status line
//   body not JSON                         -> none, the reader's error
//   JSON whose "code" is -1               -> the answer, its "msg" (or
//                                            "提取不到错误信息:<indented answer>")
//   any other JSON                        -> the answer, no error
std::pair<std::optional<SuperValue>, utils::Error> PostJsonEx(const std::string& url, std::string_view body);
// The same with time-outs of its own for this call (non-positive: the
// configured ones).
std::pair<std::optional<SuperValue>, utils::Error> PostJsonEx(const std::string& url, std::string_view body,
                                                              std::chrono::milliseconds connect,
                                                              std::chrono::milliseconds total);

// What a downloaded body must be before it replaces a file: none to take
// it, or the error that refuses it.
using BodyCheck = std::function<utils::Error(const SuperValue& body)>;

// GETs url and stores the body as fileName: parsed as one JSON value and
// given to check (when set) first, then written to a temporary file beside
// fileName, synced and renamed over it. On a transport failure, a status
// other than 2xx ("<code> <reason>"), a body that is not JSON, one that check
// refuses (its error) or a write failure the error is returned and fileName
// is left as it was.
utils::Error DownResFromServ(const std::string& url, const std::string& fileName, const BodyCheck& check = {});

}  // namespace PrjHttpClt
