// HTTP client calls of the framework over libcurl: the JSON POST to the
// plug-in service and the download of a file.
//
// Every call sets a connect time-out and a total time-out (ConfigHttpCltTimeouts),
// follows no redirect and keeps no connection between calls. Each call has a
// bound on the reply body it reads: a reply announced or grown past it is
// ended at once and fails with "reply larger than <n> bytes"; a reply
// header past kReplyHeaderMaxBytes, with "reply header too large". EndTransfers
// (the program's stop) ends every call in flight at once and refuses later
// ones. Error texts never carry the URL (it may hold an access token).
//
// Thread rule: the calls keep no state between them and may run on several
// threads at once; the time-outs are read atomically; EndTransfers may be
// called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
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

// Ends the calls in flight (they fail with kTransfersEndedText) and makes
// every later call fail so without sending anything. For good.
void EndTransfers();
inline constexpr const char* kTransfersEndedText = "transfer ended: the program is stopping";

// The bound of a reply's status line and header fields together.
inline constexpr size_t kReplyHeaderMaxBytes = 64u << 10;
inline constexpr const char* kReplyHeaderTooLargeText = "reply header too large";

// The reply bound of PostJsonEx without one of its own.
inline constexpr size_t kDefaultReplyMaxBytes = 1 << 20;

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
// configured ones) and its reply bound.
std::pair<std::optional<SuperValue>, utils::Error> PostJsonEx(const std::string& url, std::string_view body,
                                                              std::chrono::milliseconds connect,
                                                              std::chrono::milliseconds total,
                                                              size_t maxReplyBytes);

// What a downloaded body must be before it replaces a file: none to take
// it, or the error that refuses it.
using BodyCheck = std::function<utils::Error(std::string_view body)>;

// GETs url, reading at most maxBytes of body, and stores the body as
// fileName: given to check (when set) first, then written to a fresh
// temporary file beside the file (the final target when fileName is a
// symbolic link, which stays one), synced and put in its place by an
// exchange that replaces only a regular file (or none): anything else found
// there at that moment is left in place ("resource file <name> is not a regular file
// (a FIFO): not replaced"). On a transport failure, a status other than 2xx
// ("<code> <reason>"), a body past the bound, one that check refuses (its
// error) or a write failure the error is returned and the file is left as
// it was.
utils::Error DownResFromServ(const std::string& url, const std::string& fileName, size_t maxBytes,
                             const BodyCheck& check = {});

}  // namespace PrjHttpClt
