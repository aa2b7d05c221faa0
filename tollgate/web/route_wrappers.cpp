#include "route_wrappers.h"

#include <map>

#include "failure_note.h"
#include "jsonbuilder.h"
#include "panic_guard.h"
#include "prjhttputils.h"
#include "sqlmask.h"

namespace tollgate {
namespace {

using PrjHttpUtils::HttpRec;
using PrjHttpUtils::HttpRequest;
using PrjHttpUtils::ResponseWriter;

// Every route that is not behind the login-token gate, with the reason.
const std::map<std::string, RouteAccess, std::less<>>& OpenRoutes() {
  static const auto* routes = new std::map<std::string, RouteAccess, std::less<>>{
      // Stations.
      {"/vey-robot/conf/get", RouteAccess::Device},
      {"/vey-robot/distribution/sign", RouteAccess::Device},
      {"/sys/log/add", RouteAccess::Device},
      // Casters.
      {"/ntripcaster/conf/get", RouteAccess::Device},
      {"/vey-dc/conf/get", RouteAccess::Device},
      {"/ntripcaster/conf/account", RouteAccess::Device},
      {"/ntripcaster/conf/mpinfo", RouteAccess::Device},
      {"/sys/log/ntripcaster", RouteAccess::Device},
      // Outside applications with a developer key.
      {"/api/dev/site/list", RouteAccess::Developer},
      {"/api/dev/site/status", RouteAccess::Developer},
      // Login, and handlers that read the login token (the query's "token")
      // themselves and refuse with their own texts and errcode 10002.
      {"/api/web/sys/login", RouteAccess::Self},
      {"/api/web/", RouteAccess::Self},
      {"/api/dev/key/encode", RouteAccess::Self},
      {"/submanage/project", RouteAccess::Self},
      {"/ntripcaster/conf/delaysec", RouteAccess::Self},
      {"/gnss/addsite", RouteAccess::Self},
      {"/robot/robotstatus", RouteAccess::Self},
      {"/robot/breakdownquery", RouteAccess::Self},
      {"/robot/alarmlognum", RouteAccess::Self},
      {"/robot/alarmlogmsg", RouteAccess::Self},
      {"/robot/boardspeed", RouteAccess::Self},
  };
  return *routes;
}

void DecodeBody(HttpRec& rec) {
  if (rec.DecodeRequestBodyAsJSON() || !rec.Req) rec.Req = wrapper::NewSVObject();
}

void ReplyFailure(HttpRec& rec, int code, const utils::Error& err) {
  rec.ResponseJSONValues("code", -1, "errcode", code, "msg", err.Text());
}

// The text of a failure the handler met and left unanswered: a refusal's
// own text, a statement's error masked.
std::string UnansweredText(const utils::FailureScope& met) {
  if (met.Kind() == utils::FailureKind::kRefused) return met.First().Text();
  return dbutils::MaskSqlErrorForDiagnostics(met.First().Text());
}

// Whether the reply written is a failure reply: a status other than 200,
// or a JSON object whose "code" is a number other than 0.
bool IsFailureReply(const ResponseWriter& w) {
  if (w.Status() != 200) return true;
  if (w.File()) return false;
  auto [v, err] = wrapper::NewSVFromBuf(w.Body());
  return !err && v && v->IsObject() && v->IntByName("code", 0) != 0;
}

// A failure the handler met (a statement, a connection, a refused push)
// and did not answer with a failure reply: the failure reply, never an
// empty success nor the success it wrote.
void AnswerMet(ResponseWriter& w, const utils::FailureScope& met) {
  if (!met.Failed() || IsFailureReply(w)) return;
  w.MutableBody().clear();
  w.MutableFile().reset();
  w.SetHeader("Content-Type", "application/json");
  utils::JSONBuilder b;
  b.AddObject("code", -1, "errcode", kUnansweredFailure, "msg", UnansweredText(met));
  w.Write(b.String());
}

void AnswerMet(HttpRec& rec, const utils::FailureScope& met) {
  if (!met.Failed()) return;
  // Nothing replied yet: the reply is claimed, so that none follows it.
  if (rec.RespFlag.load() == 0) {
    ReplyFailure(rec, kUnansweredFailure, utils::Error(UnansweredText(met)));
    return;
  }
  AnswerMet(*rec.RespW, met);
}

// The gate: the token's user with a name, or none after the refusal.
std::optional<SysUserRec> GateUser(HttpRec& rec) {
  auto user = CheckGetUserFromRequest(rec);
  if (!user) return std::nullopt;
  if (user->UserName.empty()) {
    rec.ResponseJSONValues("code", -1, "msg", std::string("TOKEN无效!!!"), "errcode", 10002);
    return std::nullopt;
  }
  return user;
}

template <class F>
void Guarded(const char* name, F&& fn) {
  try {
    fn();
  } catch (...) {
    utils::PanicHandlerWithDebugString(name);
  }
}

}  // namespace

RouteAccess RouteAccessOf(const std::string& path) {
  const auto& routes = OpenRoutes();
  auto it = routes.find(path);
  return it == routes.end() ? RouteAccess::Token : it->second;
}

PrjHttpUtils::HandlerFunc WrapProjHandler(ProjHandler handler) {
  return [handler = std::move(handler)](ResponseWriter& w, HttpRequest& r) {
    Guarded("ProjHandleFunc", [&] {
      PrjHttpUtils::AllowCrossAccessSet(w);
      auto rec = PrjHttpUtils::NewHttpRec(w, r);
      DecodeBody(*rec);
      utils::FailureScope met;
      auto [code, err] = handler(nullptr, *rec);
      if (code != 0) ReplyFailure(*rec, code, err);
      AnswerMet(*rec, met);
    });
  };
}

PrjHttpUtils::HandlerFunc WrapProjTokenHandler(ProjHandler handler) {
  return [handler = std::move(handler)](ResponseWriter& w, HttpRequest& r) {
    Guarded("ProjHandleTokenFunc", [&] {
      PrjHttpUtils::AllowCrossAccessSet(w);
      auto rec = PrjHttpUtils::NewHttpRec(w, r);
      DecodeBody(*rec);
      auto user = GateUser(*rec);
      if (!user) return;
      // The gate's own failures (a user refreshed in vain, its cached record
      // used) are not the handler's.
      utils::FailureScope met;
      auto [code, err] = handler(&*user, *rec);
      if (code != 0) ReplyFailure(*rec, code, err);
      AnswerMet(*rec, met);
    });
  };
}

void ProjHandleFunc(const std::string& path, ProjHandler handler) {
  if (RouteAccessOf(path) == RouteAccess::Token) {
    ProjHandleTokenFunc(path, std::move(handler));
    return;
  }
  PrjHttpUtils::HandleFunc(path, WrapProjHandler(std::move(handler)));
}

void ProjHandleTokenFunc(const std::string& path, ProjHandler handler) {
  PrjHttpUtils::HandleFunc(path, WrapProjTokenHandler(std::move(handler)));
}

PrjHttpUtils::HandlerFunc AnswerUnansweredFailures(PrjHttpUtils::HandlerFunc handler) {
  return [handler = std::move(handler)](ResponseWriter& w, HttpRequest& r) {
    utils::FailureScope met;
    handler(w, r);
    AnswerMet(w, met);
  };
}

void ProjHandlePlainFunc(const std::string& path, PrjHttpUtils::HandlerFunc handler) {
  if (RouteAccessOf(path) != RouteAccess::Token) {
    PrjHttpUtils::HandleFunc(path, AnswerUnansweredFailures(std::move(handler)));
    return;
  }
  PrjHttpUtils::HandleFunc(path, [handler = std::move(handler)](ResponseWriter& w, HttpRequest& r) {
    bool admitted = false;
    Guarded("ProjHandlePlainFunc", [&] {
      PrjHttpUtils::AllowCrossAccessSet(w);
      auto rec = PrjHttpUtils::NewHttpRec(w, r);
      DecodeBody(*rec);
      admitted = GateUser(*rec).has_value();
    });
    if (!admitted) return;
    utils::FailureScope met;
    handler(w, r);
    AnswerMet(w, met);
  });
}

}  // namespace tollgate
