// HttpRec: the record of one HTTP exchange. A handler reads request values
// from the decoded JSON body and the URL query, collects its reply in Resp
// and replies at most once: every replying operation claims the exchange by
// a compare-and-swap on RespFlag, later replies are dropped silently.
//
// Thread rule: the record belongs to the handler thread of its exchange;
// RespFlag alone may be raced (a hook and the handler replying at once).
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "error.h"
#include "httptypes.h"
#include "jsonbuilder.h"
#include "supervalue.h"

namespace PrjHttpUtils {

using wrapper::SuperValue;

// Initial EncodeJSONEscape of every record; whether NewHttpRec sets the
// cross-origin headers by itself. Read only.
inline constexpr bool defaultJSONEscape = true;
inline constexpr bool autoCrossAccess = false;

// Sets the three cross-origin headers, replacing earlier values.
void AllowCrossAccessSet(ResponseWriter& w);

// One JSON object of the pairs (keys unescaped, texts escaped as JSON,
// non-ASCII kept) with the JSON content type, written in one write. No
// reply-once guard.
template <class... A>
void ResponseJSONValues(ResponseWriter& w, const A&... kv) {
  utils::JSONBuilder b;
  b.AddObject(kv...);
  w.SetHeader("Content-Type", "application/json");
  w.Write(b.String());
}

class HttpRec {
 public:
  using ActionExFunc = std::function<std::pair<bool, std::any>(int code, const std::vector<std::any>& args)>;

  HttpRec(ResponseWriter& w, HttpRequest& r);
  HttpRec(const HttpRec&) = delete;
  HttpRec& operator=(const HttpRec&) = delete;

  std::atomic<int32_t> RespFlag{0};
  ResponseWriter* RespW;
  HttpRequest* ReqR;
  std::optional<SuperValue> Req;
  SuperValue Resp;
  bool EncodeJSONEscape = defaultJSONEscape;
  std::any TagData;
  std::function<bool(int)> OnAction;
  std::function<bool()> BeforeResponse;
  std::function<void()> AfterResponse;
  ActionExFunc OnActionEx;
  ActionExFunc OnFindEx;

  // Req from the whole body: the JSON value it holds, or an empty object.
  utils::Error DecodeRequestBodyAsJSON();
  // DecodeRequestBodyAsJSON when Content-Type contains "json", else Req is
  // an empty object and the body is left unread.
  utils::Error CheckDecodeBody();

  // Body member at the dotted path first (even empty), else the URL value,
  // else def. removeit drops the root member named key from Req.
  std::string QryAsString(std::string_view key, std::string_view def) { return QryAsStringEx(key, def, false); }
  std::string QryAsStringEx(std::string_view key, std::string_view def, bool removeit);
  // URL value first (def when it is not a 32-bit integer), else the body.
  int64_t QryAsInt(std::string_view key, int64_t def);
  // Name and first value of each URL parameter until visit returns false.
  void RangeURLParam(const std::function<bool(const std::string&, const std::string&)>& visit);

  template <class... A>
  void SetValues(const A&... kv) {
    Resp.SetKeyValues(kv...);
  }

  void ResponseAsJSON();
  void CheckResponseAsJson() { ResponseAsJSON(); }

  // One value: a SuperValue is written as JSON, a text or byte list as is,
  // anything else not at all. Other counts: the pairs go into Resp, which is
  // written as ResponseAsJSON does.
  template <class... A>
  void ResponseJSONValues(const A&... kv) {
    if (!Claim()) return;
    if constexpr (sizeof...(A) == 1) {
      (WriteOne(kv), ...);
    } else {
      Resp.SetKeyValues(kv...);
      innerResponseAsJSON();
      if (AfterResponse) AfterResponse();
    }
  }

  // A reply already written as JSON text, claimed as the others; the text
  // becomes the body without a copy when nothing was written before.
  void ResponseJSONText(std::string text);

  std::pair<bool, std::any> ActionEx(int code, const std::vector<std::any>& args);

 private:
  bool Claim();
  void innerResponseAsJSON();
  void WriteBytes(std::string_view data);
  template <class T>
  void WriteOne(const T& v) {
    if constexpr (std::is_same_v<T, SuperValue>) {
      WriteBytes(v.AsJSONBytes(EncodeJSONEscape));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      WriteBytes(std::string_view(v));
    } else if constexpr (std::is_same_v<T, std::vector<uint8_t>> || std::is_same_v<T, std::vector<char>>) {
      WriteBytes(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
    }
  }
};

// A new record of the exchange (Resp an empty object, RespFlag 0).
std::unique_ptr<HttpRec> NewHttpRec(ResponseWriter& w, HttpRequest& r);

}  // namespace PrjHttpUtils
