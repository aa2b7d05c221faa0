// Host of the generic database API under "/api/web/": a path
// "/api/web/<resource id>/<verb>" becomes a query or an update of the
// resource definitions loaded from the file app.res (downloaded from the
// plug-in service when missing, and again on "/api/sys/res/update").
//
// The host's own arguments ("table", "usrProject", "fuserid", "end_time")
// are handed to the API as host arguments; the same names sent by the
// client (body "args" or URL "args.<name>") are removed first, so only the
// host's values can reach a statement unquoted.
//
// Thread rule: RegisterDBCommFunc, ConfigResDownload and SetResFileName run
// during start-up (or in a test before any exchange). Exchanges and
// ReloadResFromLocal may then run on any thread; a reload swaps the whole
// set of file definitions in one step (readers see the old or the new set).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "dbcommqry.h"
#include "error.h"
#include "httprec.h"
#include "httptypes.h"

namespace tollgate {

// Resource type and group under which the file's definitions are held.
inline constexpr int kResFileResType = 1;
inline constexpr std::string_view kResFileGroup = "app.res";

// Defaults of the two settings "plug-url" and "plug-accesstoken".
inline constexpr const char* kDefaultPlugURL = "http://127.0.0.1:3000";
inline constexpr const char* kDefaultPlugAccessToken = "vey01";

// The package address: base + "/plug/do?id=nimbra&accesstoken=<token>
// &action=pack&projectid=vey-morvane&uuid=<appUUID>".
std::string BuildResDownloadURL(const std::string& plugBase, const std::string& accessToken,
                                const std::string& appUUID);
// Sets resDownloadURL (normally done by RegisterDBCommFunc from the settings).
void ConfigResDownload(const std::string& url);
// The resource file's path (default "app.res" in the working directory).
void SetResFileName(const std::string& path);
std::string ResFileName();

// Registrar: resDownloadURL from the settings, CheckLocalResFile, then
// "/api/sys/res/update" (behind the token gate) and the subtree "/api/web/".
void RegisterDBCommFunc();
// Downloads the file when it is missing, then loads it; both logged. A
// package that a reload would refuse (PrjHttpServ::CheckResPackage: past
// the reader's bound, not JSON, no resource list or one without a resource,
// the plug-in's error reply among them) is refused and never written, and
// so is any package while the file (its links followed) is no regular file
// (PrjHttpServ::CheckResFileTarget); the download reads no more than that
// bound.
void CheckLocalResFile();
// Replaces the file's definitions with those of the file; the count.
// A file that cannot be read or parsed, or that CheckResList refuses (one
// without a resource among them), leaves the definitions as they were.
std::pair<int, utils::Error> ReloadResFromLocal();

// "/api/sys/res/update": download, reload, {"code":0,"n":count}. A package
// refused as CheckLocalResFile says answers {"code":-1,"msg":<why>} and
// leaves the file and the definitions as they were.
void OnHttpResUpdate(PrjHttpUtils::ResponseWriter& w, PrjHttpUtils::HttpRequest& r);
// The subtree "/api/web/".
void DBResConfHttpController(PrjHttpUtils::ResponseWriter& w, PrjHttpUtils::HttpRequest& r);
// rest: the path after "/api/web" (one leading "/" skipped).
std::pair<int, utils::Error> innerDBCommCtroller(std::string_view rest, PrjHttpUtils::HttpRec& rec);
// The host arguments that the request's path asks for: the monthly table of
// the five log resources (every query verb), mpoffline's "end_time" (list
// only, the empty verb included).
PrjHttpServ::HostArgs OnBeforeDBCommRequest(PrjHttpUtils::HttpRec& rec);

}  // namespace tollgate
