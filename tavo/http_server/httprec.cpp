/*
 * Reads request values from the URL query and the decoded body, and writes the JSON reply to the
 * ResponseWriter. Until DecodeRequestBodyAsJSON or CheckDecodeBody has filled Req, lookups see the
 * URL alone. Text lookups try the body first, integer lookups the URL first. ResponseAsJSON and
 * ResponseJSONText both call Claim, then write, then run AfterResponse.
 */
#include "httprec.h"

#include <algorithm>
#include <charconv>

namespace PrjHttpUtils {

void AllowCrossAccessSet(ResponseWriter& w) {
  w.SetHeader("Access-Control-Allow-Headers", "Origin, X-Requested-With, Content-Type, Accept");
  w.SetHeader("Access-Control-Allow-Methods", "POST, GET, OPTIONS, DELETE");
  w.SetHeader("Access-Control-Allow-Origin", "*");
}

// Keeps pointers to w and r, so both must outlive the record.
HttpRec::HttpRec(ResponseWriter& w, HttpRequest& r) : RespW(&w), ReqR(&r), Resp(wrapper::NewSVObject()) {
  if (autoCrossAccess) AllowCrossAccessSet(w);
}

std::unique_ptr<HttpRec> NewHttpRec(ResponseWriter& w, HttpRequest& r) {
  return std::make_unique<HttpRec>(w, r);
}

utils::Error HttpRec::DecodeRequestBodyAsJSON() {
  Req = wrapper::NewSVObjectFromBufIfErrThenNew(ReqR->Body);
  return {};
}

utils::Error HttpRec::CheckDecodeBody() {
  if (ReqR->Header("Content-Type").find("json") != std::string::npos) {
    DecodeRequestBodyAsJSON();
  } else {
    Req = wrapper::NewSVObject();
  }
  return {};
}

namespace {

std::optional<std::string> FirstURLValue(const HttpRequest& r, std::string_view key) {
  for (auto& [k, v] : ParseQuery(r.RawQuery)) {
    if (k == key) return v;
  }
  return std::nullopt;
}

}  // namespace

std::string HttpRec::QryAsStringEx(std::string_view key, std::string_view def, bool removeit) {
  if (Req && Req->IsObject()) {
    std::optional<std::string> found;
    // Copies the text out, so it survives RemoveKey below; the optional tells an empty member from
    // a missing one.
    Req->CheckExistsStrFunc(key, [&](const std::string& s) { found = s; });
    if (found) {
      if (removeit) Req->RemoveKey(key);
      return *found;
    }
  }
  // An empty URL value counts as absent: "?a=" yields def.
  std::string v = FirstURLValue(*ReqR, key).value_or("");
  return v.empty() ? std::string(def) : v;
}

int64_t HttpRec::QryAsInt(std::string_view key, int64_t def) {
  std::string v = FirstURLValue(*ReqR, key).value_or("");
  if (!v.empty()) {
    // An optional sign, then digits only.
    const size_t digits = v[0] == '+' || v[0] == '-' ? 1 : 0;
    if (digits == v.size()) return def;
    for (size_t i = digits; i < v.size(); ++i) {
      if (v[i] < '0' || v[i] > '9') return def;
    }
    // from_chars takes a leading minus but no plus: "+7" is parsed from the 7, "-7" whole.
    const char* b = v.data() + (v[0] == '+' ? 1 : 0);
    const char* e = v.data() + v.size();
    // The 32-bit type sets the range: 2147483648 makes from_chars fail and yields def.
    int32_t n = 0;
    auto [p, ec] = std::from_chars(b, e, n);
    if (ec != std::errc() || p != e) return def;
    return n;
  }
  if (!Req) return def;
  return Req->IntByPath(key, def);
}

void HttpRec::RangeURLParam(const std::function<bool(const std::string&, const std::string&)>& visit) {
  std::vector<std::string> seen;
  for (auto& [k, v] : ParseQuery(ReqR->RawQuery)) {
    // For a=1&a=2&b=3, visit gets a=1 and b=3.
    if (std::find(seen.begin(), seen.end(), k) != seen.end()) continue;
    seen.push_back(k);
    if (!visit(k, v)) return;
  }
}

bool HttpRec::Claim() {
  int32_t expect = 0;
  // The strong form never fails spuriously, which would lose the only reply.
  return RespFlag.compare_exchange_strong(expect, 1);
}

void HttpRec::WriteBytes(std::string_view data) {
  RespW->SetHeader("Content-Type", "application/json");
  RespW->Write(data);
}

void HttpRec::innerResponseAsJSON() { WriteBytes(Resp.AsJSONBytes(EncodeJSONEscape)); }

void HttpRec::ResponseAsJSON() {
  // A dropped reply skips AfterResponse too.
  if (!Claim()) return;
  innerResponseAsJSON();
  if (AfterResponse) AfterResponse();
}

void HttpRec::ResponseJSONText(std::string text) {
  if (!Claim()) return;
  RespW->SetHeader("Content-Type", "application/json");
  // The move replaces the whole body, so it is used only when no earlier bytes would be lost.
  if (RespW->Body().empty()) {
    RespW->Write({});
    RespW->MutableBody() = std::move(text);
  } else {
    RespW->Write(text);
  }
  if (AfterResponse) AfterResponse();
}

std::pair<bool, std::any> HttpRec::ActionEx(int code, const std::vector<std::any>& args) {
  // Calling an empty std::function would throw; false tells the caller that no hook is set.
  if (!OnActionEx) return {false, std::any()};
  return OnActionEx(code, args);
}

}  // namespace PrjHttpUtils
