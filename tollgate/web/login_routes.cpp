/*
 * Trades a user id and password for a signed token and tells the holder of a token whose it is.
 * Registration sets the signing key before it adds the routes, because Login refuses everyone
 * while no key is set. OnHttpSysUserLogin is the outer layer that adds the cross-origin headers
 * and the exception handling.
 */
#include "login_routes.h"

#include "logger.h"
#include "panic_guard.h"
#include "prjconf.h"
#include "prjhttputils.h"
#include "route_wrappers.h"
#include "token.h"

namespace tollgate {
namespace {

constexpr int kLoginRefused = 10001;
// 720 h are 2592000 s, or 30 days, counted from the moment of login.
const utils::Duration kTokenLife = 720 * 60 * 60 * utils::Second;

void Login(PrjHttpUtils::ResponseWriter& w, PrjHttpUtils::HttpRequest& r) {
  auto rec = PrjHttpUtils::NewHttpRec(w, r);
  if (rec->DecodeRequestBodyAsJSON() || !rec->Req) rec->Req = wrapper::NewSVObject();
  const std::string userid = rec->QryAsString("userid", "");
  const std::string pass = rec->QryAsString("pass", "");
  // Tested before the password, so without a key no credentials are looked at.
  if (!HasTokenSigningKey()) {
    rec->ResponseJSONValues("code", -1, "msg", std::string("服务器未配置令牌签名密钥(token-signing-key), 无法登录"),
                            "errcode", kLoginRefused);
    return;
  }
  if (auto err = CheckUserPass(userid, pass)) {
    rec->ResponseJSONValues("code", -1, "msg", err.Text(), "errcode", kLoginRefused);
    return;
  }
  rec->ResponseJSONValues("code", 0, "token", MakeToken(userid, utils::Now().Add(kTokenLife)));
}

}  // namespace

void OnHttpSysUserLogin(PrjHttpUtils::ResponseWriter& w, PrjHttpUtils::HttpRequest& r) {
  PrjHttpUtils::AllowCrossAccessSet(w);
  // With the flag off, an exception from Login leaves this function.
  if (!utils::CatchWorkerPanics.load()) {
    Login(w, r);
    return;
  }
  try {
    Login(w, r);
  } catch (...) {
    utils::PanicHandler();
  }
}

std::pair<int, utils::Error> OnHttpSysTokenValid(const SysUserRec* user, PrjHttpUtils::HttpRec& rec) {
  // The token wrapper turns a non-zero code into the failure reply; 0 means the reply is already
  // written.
  if (user == nullptr) return {10002, utils::Error("TOKEN无效!!!")};
  rec.ResponseJSONValues("code", 0, "userid", user->UserID, "username", user->UserName, "projectid",
                         user->project);
  return {0, utils::Error()};
}

void RegisterHttpWebApiSysFuncs() {
  std::string key;
  // A key that is not a string ended the start-up; here it is taken as none.
  if (auto conf = PrjConf::AppConfig()) key = TokenSigningKeyOf(*conf).first;
  SetTokenSigningKey(key);
  if (key.empty())
    utils::GlobalLogger()->WarnTypef("app", "%s",
                                     "没有配置令牌签名密钥(token-signing-key), 登录将被拒绝, 令牌将不被接受");
  else if (key.size() < kTokenKeyMinBytes)
    utils::GlobalLogger()->WarnTypef(
        "app", "令牌签名密钥(token-signing-key)不足%d字节, 令牌可被猜出伪造, 请换用更长的随机密钥",
        static_cast<int64_t>(kTokenKeyMinBytes));
  // Login cannot sit behind the token gate, since its callers have no token yet; the second route
  // gets its user from that gate.
  PrjHttpUtils::HandleFunc("/api/web/sys/login", AnswerUnansweredFailures(OnHttpSysUserLogin));
  ProjHandleTokenFunc("/api/web/sys/token/valid", OnHttpSysTokenValid);
}

}  // namespace tollgate
