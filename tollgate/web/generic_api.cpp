/*
 * Turns a path below "/api/web" into a call of the generic query or update functions, and loads
 * the resource file that holds their definitions. DBResConfHttpController decodes the body and
 * cuts the prefix; innerDBCommCtroller splits the rest into resource and verb, collects the host
 * arguments, filters the request, checks the login and dispatches; ReplyResult then answers a
 * returned error. The download address and the file name are shared state behind one mutex. The
 * address has to be set before the first load, because a missing file is fetched from it.
 */
#include "generic_api.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include "dbcomm_types.h"
#include "dbcommupdate.h"
#include "dbres.h"
#include "fileutil.h"
#include "httpclt.h"
#include "logger.h"
#include "panic_guard.h"
#include "prjconf.h"
#include "prjhttputils.h"
#include "route_wrappers.h"
#include "generic_api_ex.h"
#include "users.h"
#include "table_names.h"
#include "web_common.h"
#include "timeutil.h"

namespace tollgate {
namespace {

using PrjHttpUtils::HttpRec;
using PrjHttpUtils::HttpRequest;
using PrjHttpUtils::ResponseWriter;

constexpr std::string_view kWebPrefix = "/api/web";

struct ResState {
  std::mutex mu;  // guards the two texts; held only to copy or set them
  std::string downloadURL;
  std::string fileName = "app.res";
};

// The local static is built on first use, so a setter may run at any point of the start-up.
ResState& resState() {
  static ResState s;
  return s;
}

std::string DownloadURL() {
  std::lock_guard lk(resState().mu);
  return resState().downloadURL;
}

// Percent-encodes for a query value: a space becomes %20, not a plus sign. The bytes are taken as
// unsigned char because isalnum and the table index both need a non-negative value above 127 too.
std::string QueryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A missing configuration, a missing setting and an empty one all give def, so a setting cannot be
// switched off by leaving it blank.
std::string SettingOr(const char* name, const char* def) {
  auto conf = PrjConf::AppConfig();
  if (!conf) return def;
  auto v = conf->ValueByName(name);
  if (!v) return def;
  std::string s = v->String();
  return s.empty() ? def : s;
}

// Resource id and verb of the path after "/api/web"; none without a "/"
// after the id.
struct WebPath {
  std::string resid;
  std::string verb;
};
// "/mplist/add" gives mplist and add, "/mplist/" gives the verb list, and "/mplist" gives none.
// Further segments are dropped, so "/mplist/get/7" has the verb get.
std::optional<WebPath> SplitRest(std::string_view rest) {
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  WebPath p{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
  p.verb = p.verb.substr(0, p.verb.find('/'));
  if (p.verb.empty()) p.verb = "list";
  return p;
}

// Callers take a result of 0 or more as an update and use it as the update type. An unknown verb
// falls through to -1 and is run as a query.
int UpdateKindOf(const std::string& verb) {
  if (verb == "add") return PrjHttpServ::UpTypeInsert;
  if (verb == "update") return PrjHttpServ::UpTypeUpdate;
  if (verb == "exupdate") return PrjHttpServ::UpTypeInsertOrUpdate;
  if (verb == "del") return PrjHttpServ::UpTypeDelete;
  return -1;  // a query
}

// The request value of "args.<name>": the body's args member, else the URL
// parameter "args.<name>", else empty.
std::string ArgValue(HttpRec& rec, const std::string& name) {
  if (rec.Req) {
    if (auto args = rec.Req->ValueByName("args"); args && args->IsObject()) {
      // A member that is present wins even when its text is empty; the URL is read only when the
      // body lacks the name.
      if (auto m = args->ValueByName(name)) return m->String();
    }
  }
  std::string v;
  const std::string full = "args." + name;
  rec.RangeURLParam([&](const std::string& k, const std::string& val) {
    if (k != full) return true;
    v = val;
    return false;
  });
  return v;
}

// Client copies of the host's arguments (and of the update kind, which the
// verb decides) are dropped from the body's args and from the URL.
void DropClientHostArgs(HttpRec& rec) {
  static constexpr std::array<std::string_view, 4> kArgs = {"table", "usrProject", "fuserid", "end_time"};
  if (rec.Req) {
    if (auto args = rec.Req->ValueByName("args"); args && args->IsObject()) {
      for (auto n : kArgs) {
        if (n != "end_time") args->RemoveKey(n);
      }
    }
  }
  // q refers to the request's own RawQuery, so the assignment at the end changes what later
  // readers of the query string see.
  std::string& q = rec.ReqR->RawQuery;
  std::string kept;
  size_t pos = 0;
  // For "a=1&__type=2" the first pass keeps "a=1" and sets pos to 4. The second finds no further
  // &, takes amp as 12, drops the part and sets pos to 13, which ends the loop with "a=1" kept.
  while (pos <= q.size()) {
    size_t amp = q.find('&', pos);
    if (amp == std::string::npos) amp = q.size();
    std::string_view part(q.data() + pos, amp - pos);
    std::string name;
    // Names are compared after unescaping, so "args%2Etable" is recognised as "args.table". A part
    // that is kept goes back in its escaped form.
    if (!PrjHttpUtils::URLUnescape(part.substr(0, part.find('=')), true, name)) name.clear();
    bool drop = name == "__type";
    for (auto n : kArgs) {
      if (n != "end_time" && name == "args." + std::string(n)) drop = true;
    }
    if (!drop && !part.empty()) {
      if (!kept.empty()) kept += '&';
      kept += part;
    }
    pos = amp + 1;
  }
  q = std::move(kept);
}

// A date "YYYY-MM-DD" or date-time "YYYY-MM-DD hh:mm:ss" text.
bool IsDateText(const std::string& s) {
  // The second member of the result is the error, so its absence means that the text parsed. The
  // layouts are written with the reference time 2006-01-02 15:04:05.
  const auto loc = utils::Location::Local();
  return !utils::ParseInLocation("2006-01-02 15:04:05", s, loc).second ||
         !utils::ParseInLocation("2006-01-02", s, loc).second;
}

// Downloads the package over the file when a reload would take it and the
// file is a regular one (or none yet); no more than the reader's bound is
// read.
utils::Error DownloadResFile() {
  // The name is read once, so the download and the target check concern the same path.
  const std::string file = ResFileName();
  return PrjHttpClt::DownResFromServ(DownloadURL(), file, utils::kConfigFileMaxBytes,
                                     [&file](std::string_view body) -> utils::Error {
                                       if (auto bad = PrjHttpServ::CheckResPackage(body)) return bad;
                                       return PrjHttpServ::CheckResFileTarget(file);
                                     });
}

// A nonzero code is sent as errcode, while an error with code 0 gives only its text. With neither,
// nothing is written and the reply stays as the handler left it.
void ReplyResult(HttpRec& rec, int code, const utils::Error& err) {
  if (code != 0) {
    rec.ResponseJSONValues("code", -1, "errcode", code, "msg", err.Text());
  } else if (err) {
    rec.ResponseJSONValues("code", -1, "msg", err.Text());
  }
}

}  // namespace

std::string BuildResDownloadURL(const std::string& plugBase, const std::string& accessToken,
                                const std::string& appUUID) {
  // Trailing slashes are cut because the appended path brings its own; a base ending in two
  // slashes gives the same address as one ending in none.
  std::string base = plugBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/plug/do?id=nimbra&accesstoken=" + QueryEscape(accessToken) +
         "&action=pack&projectid=vey-morvane&uuid=" + QueryEscape(appUUID);
}

void ConfigResDownload(const std::string& url) {
  std::lock_guard lk(resState().mu);
  resState().downloadURL = url;
}

void SetResFileName(const std::string& path) {
  std::lock_guard lk(resState().mu);
  resState().fileName = path;
}

std::string ResFileName() {
  std::lock_guard lk(resState().mu);
  return resState().fileName;
}

std::pair<int, utils::Error> ReloadResFromLocal() {
  return PrjHttpServ::ReloadDBResFromFile("", ResFileName(), kResFileResType, std::string(kResFileGroup));
}

void CheckLocalResFile() {
  auto log = utils::GlobalLogger();
  auto [exists, statErr] = utils::PathExists(ResFileName());
  if (!exists) {
    if (auto err = DownloadResFile()) log->Warnf("下载资源异常:%s", utils::LogText(err.Text()));
  }
  // The load is tried even after a failed download, so its outcome is logged in either case.
  auto [n, err] = ReloadResFromLocal();
  if (err) {
    log->WarnTypef("", "加载资源异常:%s", err.Text());
  } else {
    log->InfoTypef("", "加载资源成功, 数量:%d", n);
  }
}

void OnHttpResUpdate(ResponseWriter& w, HttpRequest&) {
  if (auto err = DownloadResFile()) {
    PrjHttpUtils::ResponseJSONValues(w, "code", -1, "msg", err.Text());
    return;
  }
  auto [n, err] = ReloadResFromLocal();
  if (err) {
    PrjHttpUtils::ResponseJSONValues(w, "code", -1, "msg", err.Text());
    return;
  }
  PrjHttpUtils::ResponseJSONValues(w, "code", 0, "n", n);
}

PrjHttpServ::HostArgs OnBeforeDBCommRequest(HttpRec& rec) {
  PrjHttpServ::HostArgs host;
  const std::string& path = rec.ReqR->Path;
  // The comparison covers only the length of the prefix. A shorter path compares unequal, which
  // keeps the substr below within range.
  if (path.compare(0, kWebPrefix.size(), kWebPrefix) != 0) return host;
  auto p = SplitRest(std::string_view(path).substr(kWebPrefix.size()));
  // Update verbs leave with an empty list, so the resource rules below apply to queries only.
  if (!p || UpdateKindOf(p->verb) >= 0) return host;
  const std::string& id = p->resid;
  if (id == "monitorlog" || id == "monitorlog2") {
    host.emplace_back("table", Hash(ArgValue(rec, "id")));
  } else if (id == "receiverlog") {
    // The log resources differ in both the argument and the naming function: this one reads ftid
    // where the others read id.
    host.emplace_back("table", Hash(ArgValue(rec, "ftid")));
  } else if (id == "caster_log") {
    host.emplace_back("table", CasterHash(ArgValue(rec, "id")));
  } else if (id == "cpulist" || id == "cpulisttest3") {
    host.emplace_back("table", DevicemsgHash(ArgValue(rec, "id")));
  } else if (id == "mpoffline" && p->verb == "list") {
    const std::string sta = ArgValue(rec, "sta_time");
    // Cuts the time of day off at the first space; a text without a space is taken whole, since
    // find then gives npos.
    const std::string day = sta.substr(0, sta.find(' '));
    const auto now = utils::Now(TableNameClock()).Local();
    if (day == now.Format("2006-01-02")) {
      // In this layout 15 stands for the hour while the zeros are literal, so the end is the start
      // of the current hour: at 09:42:10 it becomes 09:00:00 of today.
      host.emplace_back("end_time", now.Format("2006-01-02 15:00:00"));
    } else {
      // Copied unquoted into the host's arguments only when it is a date.
      std::string end = ArgValue(rec, "end_time");
      if (IsDateText(end)) host.emplace_back("end_time", std::move(end));
    }
  }
  return host;
}

std::pair<int, utils::Error> innerDBCommCtroller(std::string_view rest, HttpRec& rec) {
  auto p = SplitRest(rest);
  if (!p) return {0, utils::Error()};
  // Members are set on Req below, so a missing body or one that is no object is replaced by an
  // empty object.
  if (!rec.Req || !rec.Req->IsObject()) rec.Req = wrapper::NewSVObject();
  rec.Req->SetKeyValue("__resid", p->resid);
  // The host's values are collected in a list of their own, not in the request, so the filtering
  // that follows cannot remove them.
  PrjHttpServ::HostArgs host = OnBeforeDBCommRequest(rec);
  DropClientHostArgs(rec);

  auto [user, uerr] = CheckGetUserFromR(*rec.ReqR);
  // Returns before the dispatch, so neither a query nor an update starts without a user.
  if (!user) return {10002, uerr};
  // The hook keeps a pointer to rec and must not be called after the record is gone.
  rec.OnActionEx = MakeDBCommHostHook(user->UserID, rec);

  const int kind = UpdateKindOf(p->verb);
  if (kind >= 0) {
    // Replaces a __type sent in the body, so the verb alone decides the kind of update.
    rec.Req->SetKeyValue("__type", int64_t{kind});
    return PrjHttpServ::innerInvokeDBCommUpdateRes(rec, 0);
  }
  // A user whose project is empty or "*" gets no usrProject argument at all, rather than an empty
  // one.
  if (!user->project.empty() && user->project != "*") host.emplace_back("usrProject", stranalysis(user->project));
  host.emplace_back("fuserid", user->UserID);
  // The verb get takes the same query call and is told apart by this member.
  if (p->verb == "get") rec.Req->SetKeyValue("__single", std::string("data"));
  return PrjHttpServ::OnHttpDBCommQry(rec, host);
}

void DBResConfHttpController(ResponseWriter& w, HttpRequest& r) {
  try {
    // Set before anything is answered, so the OPTIONS reply and error replies carry the
    // cross-origin headers too.
    PrjHttpUtils::AllowCrossAccessSet(w);
    auto rec = PrjHttpUtils::NewHttpRec(w, r);
    // Browsers send this preflight without credentials, so it is answered before the login check.
    if (r.Method == "OPTIONS") {
      rec->ResponseJSONValues("code", 0);
      return;
    }
    rec->CheckDecodeBody();
    if (!rec->Req || !rec->Req->IsObject()) rec->Req = wrapper::NewSVObject();
    std::string_view rest(r.Path);
    // The min is needed because remove_prefix with more characters than the view holds is
    // undefined.
    rest.remove_prefix(std::min(rest.size(), kWebPrefix.size()));
    auto [code, err] = innerDBCommCtroller(rest, *rec);
    ReplyResult(*rec, code, err);
  } catch (...) {
    utils::PanicHandlerWithDebugString("DBResConfHttpController");
  }
}

void RegisterDBCommFunc() {
  ConfigResDownload(BuildResDownloadURL(SettingOr("plug-url", kDefaultPlugURL),
                                        SettingOr("plug-accesstoken", kDefaultPlugAccessToken), std::string()));
  // Runs before the routes are registered, so a load has been attempted by the time a request can
  // arrive through them.
  CheckLocalResFile();
  ProjHandlePlainFunc("/api/sys/res/update", OnHttpResUpdate);
  // The login check for this subtree is the one inside innerDBCommCtroller.
  PrjHttpUtils::HandleFunc("/api/web/", AnswerUnansweredFailures(DBResConfHttpController));
}

}  // namespace tollgate
