// HttpRec: request values from body and URL, reply-once, reply forms and
// escaping; the reply paths over real sockets.
#include "httprec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "http_peer.h"
#include "server_fixture.h"

using namespace PrjHttpUtils;
using testsupport::Fetch;
using testsupport::RunningServer;

namespace {

// Builds a POST request in memory, with no socket. The query must arrive already percent-encoded,
// since it goes into RawQuery as is. An empty contentType leaves the header out altogether instead
// of sending an empty one.
HttpRequest MakeReq(std::string query, std::string body, std::string contentType = "application/json") {
  HttpRequest r;
  r.Method = "POST";
  r.RawQuery = std::move(query);
  r.Body = std::move(body);
  if (!contentType.empty()) r.Headers.emplace_back("Content-Type", contentType);
  return r;
}

// A server whose handler makes a record and hands it to the test's code.
class RecServer {
 public:
  using Fn = std::function<void(HttpRec&)>;
  // The handler lambda captures this, so a RecServer must stay at one address for as long as the
  // server may call back.
  explicit RecServer(Fn fn)
      : fn_(std::move(fn)), srv_([this](ResponseWriter& w, HttpRequest& r) {
          auto rec = NewHttpRec(w, r);
          // Decoding before fn_ runs means the test's code finds Req already set and can add
          // values or reply at once.
          rec->CheckDecodeBody();
          fn_(*rec);
        }) {}
  int Port() const { return srv_.Port(); }

 private:
  // Must stay declared before srv_: members are built in this order and destroyed in reverse, so
  // the handler has a live fn_ to call throughout the server's lifetime.
  Fn fn_;
  RunningServer srv_;
};

}  // namespace

// A key found in the decoded body settles the result, even as an empty string; otherwise the URL
// is tried, then the default. Dotted keys walk into nested objects, and non-string values come
// back as text: the number 5 as "5", an object as indented JSON with CRLF line ends.
TEST(HttpRec, QryAsStringBodyFirstThenURL) {
  struct Case {
    const char* query;
    const char* body;
    const char* key;
    // Asks for the key to be dropped from Req once read: {"id":"5","x":1} gives "5" and leaves
    // {"x":1}. If only the URL has the key, Req stays as it was.
    bool removeit;
    const char* want;
    const char* reqAfter;  // Req after the call, compact JSON
  } cases[] = {
      {"a=x", R"({"a":""})", "a", false, "", nullptr},              // body wins even empty
      {"a=", R"({"b":1})", "a", false, "def", nullptr},             // empty URL value gives the default
      {"a=x", R"({"b":1})", "a", false, "x", nullptr},
      {"", R"({"a":{"b":5}})", "a.b", false, "5", nullptr},
      {"", R"({"a":{"b":5}})", "a", false, "{\r\n  \"b\":5\r\n}", nullptr},
      {"id=9", R"({"id":"5","x":1})", "id", true, "5", R"({"x":1})"},
      {"id=9", R"({"x":1})", "id", true, "9", R"({"x":1})"},
      {"a=x", R"([{"a":1}])", "a", false, "x", nullptr},             // an array body falls back to the URL
      {"a=%E4%B8%AD+b", "not json", "a", false, "中 b", nullptr},
      {"a=%zz&a=y", "", "a", false, "y", nullptr},                   // undecodable pair skipped
  };
  for (const auto& c : cases) {
    ResponseWriter w;
    HttpRequest r = MakeReq(c.query, c.body);
    HttpRec rec(w, r);
    rec.DecodeRequestBodyAsJSON();
    EXPECT_EQ(rec.QryAsStringEx(c.key, "def", c.removeit), c.want) << c.query << " " << c.body;
    if (c.reqAfter) {
      EXPECT_EQ(rec.Req->AsJSONBytes(true), c.reqAfter);
    }
  }
  // Without a decoded body only the URL counts.
  ResponseWriter w;
  HttpRequest r = MakeReq("a=u", R"({"a":"b"})");
  HttpRec rec(w, r);
  EXPECT_EQ(rec.QryAsString("a", "d"), "u");
}

// The order is the reverse of the string lookup: the URL comes first, and the body counts only
// when the URL lacks the key. A URL value that is present but unusable gives the default, not the
// body's number, so n=abc with a body of 3 yields 7. The limits are those of a signed 32-bit
// integer: -2147483648 passes, -2147483649 yields 7. A plus sign is written %2B because a bare +
// in a query decodes to a space.
TEST(HttpRec, QryAsIntURLFirstWithin32Bits) {
  struct Case {
    const char* query;
    const char* body;  // nullptr: no decoded body
    int64_t want;
  } cases[] = {
      {"n=abc", R"({"n":3})", 7}, {"n=3000000000", R"({"n":3})", 7}, {"n=-12", R"({"n":3})", -12},
      {"n=%2B4", nullptr, 4},       {"", R"({"n":3})", 3},              {"", nullptr, 7},
      {"n=", R"({"m":3})", 7},    {"n=2147483647", nullptr, 2147483647},
      // An optional sign, then digits only.
      {"n=%2B-5", nullptr, 7},      {"n=-%2B5", nullptr, 7},            {"n=%2B", nullptr, 7},
      {"n=-", nullptr, 7},          {"n=%205", nullptr, 7},             {"n=5%20", nullptr, 7},
      {"n=-2147483648", nullptr, -2147483648LL}, {"n=-2147483649", nullptr, 7},
  };
  for (const auto& c : cases) {
    ResponseWriter w;
    HttpRequest r = MakeReq(c.query, c.body ? c.body : "");
    HttpRec rec(w, r);
    if (c.body) rec.DecodeRequestBodyAsJSON();
    EXPECT_EQ(rec.QryAsInt("n", 7), c.want) << c.query;
  }
}

TEST(HttpRec, BodyDecodingRules) {
  struct Case {
    const char* contentType;
    const char* body;
    // CheckDecodeBody parses only under a JSON content type, so a text/plain body leaves an empty
    // object; DecodeRequestBodyAsJSON parses whatever the type.
    bool check;  // CheckDecodeBody, else DecodeRequestBodyAsJSON
    const char* req;
  } cases[] = {
      {"text/plain", R"({"a":1})", true, "{}"},
      {"text/plain", R"({"a":1})", false, R"({"a":1})"},
      {"application/json; charset=utf-8", R"({"a":1})", true, R"({"a":1})"},
      {"application/json", "", true, "{}"},
      {"application/json", "{oops", true, "{}"},
      {"application/json", "[1,2]", true, "[1,2]"},
  };
  for (const auto& c : cases) {
    ResponseWriter w;
    HttpRequest r = MakeReq("", c.body, c.contentType);
    HttpRec rec(w, r);
    EXPECT_FALSE(rec.Req.has_value());
    // The result is false for parsed, skipped and malformed bodies alike, so it does not tell them
    // apart. Req is set in each case, falling back to {} for an empty or broken body.
    EXPECT_FALSE(c.check ? rec.CheckDecodeBody() : rec.DecodeRequestBodyAsJSON());
    ASSERT_TRUE(rec.Req.has_value());
    EXPECT_EQ(rec.Req->AsJSONBytes(true), c.req) << c.contentType << " " << c.body;
  }
}

TEST(HttpRec, RangeURLParamFirstValuesUntilFalse) {
  ResponseWriter w;
  HttpRequest r = MakeReq("a=1&b=2&a=3&c=4", "");
  HttpRec rec(w, r);
  std::string seen;
  rec.RangeURLParam([&](const std::string& k, const std::string& v) {
    seen += k + "=" + v + ";";
    // The pair for b is recorded before false is returned, so it still shows in the result, while
    // a=3 and c=4 are not delivered.
    return k != "b";
  });
  EXPECT_EQ(seen, "a=1;b=2;");
}

TEST(HttpRec, RepliesOnceOverTheWire) {
  // Atomic because the hook runs while the server handles a request and the test thread reads the
  // count. Declared before srv, so it outlives the handler that refers to it.
  std::atomic<int> after{0};
  RecServer srv([&](HttpRec& rec) {
    rec.AfterResponse = [&] { after++; };
    const std::string& p = rec.ReqR->Path;
    if (p == "/twice") {
      // Only {"a":1} reaches the client: the first reply uses up the record, so the later values b
      // and c are not sent and the hook runs once.
      rec.SetValues("a", 1);
      rec.ResponseAsJSON();
      rec.SetValues("b", 2);
      rec.ResponseAsJSON();
      rec.ResponseJSONValues("c", 3);
    } else if (p == "/pairs") {
      rec.SetValues("total", 2);
      // Pairs are added to what Req already holds, so total comes first, followed by code and
      // list.
      rec.ResponseJSONValues("code", 0, "list", "x");
    } else if (p == "/none") {
      rec.SetValues("k", "v");
      rec.ResponseJSONValues();
    } else if (p == "/text") {
      rec.SetValues("k", "v");
      rec.ResponseJSONValues(std::string("{\"raw\":1}"));
    } else if (p == "/value") {
      auto v = wrapper::NewSVObject();
      v.SetKeyValue("own", true);
      rec.ResponseJSONValues(v);
    } else if (p == "/int") {
      // A lone integer sends no body and no content type, yet still counts as the reply, so the
      // ResponseAsJSON after it sends nothing.
      rec.ResponseJSONValues(42);
      rec.ResponseAsJSON();
    } else if (p == "/escape") {
      rec.SetValues("s", "在线\"");
      rec.ResponseAsJSON();
    } else if (p == "/noescape") {
      rec.EncodeJSONEscape = false;
      rec.SetValues("s", "在线");
      rec.ResponseAsJSON();
    }
  });
  struct Case {
    const char* path;
    const char* body;
    const char* type;
    // The hook runs for replies built from Req; ready-made text, a separate value and the lone
    // integer leave the count at 0.
    int afterRuns;
  } cases[] = {
      {"/twice", R"({"a":1})", "application/json", 1},
      {"/pairs", R"({"total":2,"code":0,"list":"x"})", "application/json", 1},
      {"/none", R"({"k":"v"})", "application/json", 1},
      {"/text", R"({"raw":1})", "application/json", 0},
      {"/value", R"({"own":true})", "application/json", 0},
      {"/int", "", "", 0},
      {"/escape", R"({"s":"\u5728\u7EBF\""})", "application/json", 1},
      {"/noescape", "{\r\n  \"s\":\"在线\"\r\n}", "application/json", 1},
  };
  for (const auto& c : cases) {
    // The counter is shared by all the rows, so it has to restart for each request.
    after = 0;
    auto rep = Fetch(srv.Port(), "POST", c.path, "{}", "Content-Type: application/json\r\n");
    ASSERT_TRUE(rep) << c.path;
    EXPECT_EQ(rep->status, 200);
    EXPECT_EQ(rep->body, c.body) << c.path;
    EXPECT_EQ(rep->Header("Content-Type"), c.type) << c.path;
    EXPECT_EQ(after.load(), c.afterRuns) << c.path;
  }
}

TEST(HttpRec, CrossOriginHeadersAndOptions) {
  RecServer srv([](HttpRec& rec) {
    AllowCrossAccessSet(*rec.RespW);
    if (rec.ReqR->Method == "OPTIONS") {
      // The free function writes its pairs straight to the response writer, without going through
      // the record's Req.
      ResponseJSONValues(*rec.RespW, "code", 0);
    } else {
      rec.ResponseAsJSON();
    }
  });
  for (const char* method : {"OPTIONS", "GET"}) {
    auto rep = Fetch(srv.Port(), method, "/x");
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->status, 200);
    EXPECT_EQ(rep->Header("Access-Control-Allow-Headers"), "Origin, X-Requested-With, Content-Type, Accept");
    EXPECT_EQ(rep->Header("Access-Control-Allow-Methods"), "POST, GET, OPTIONS, DELETE");
    EXPECT_EQ(rep->Header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(rep->body, std::string(method) == "OPTIONS" ? R"({"code":0})" : "{}");
  }
}

TEST(HttpRec, PackageResponseJSONValuesEscapesTextsNotKeys) {
  ResponseWriter w;
  w.SetHeader("Content-Type", "text/plain");
  ResponseJSONValues(w, "k\"ey", "a\"b\n在", "n", 12, "f", 1.5, "ok", true);
  // In values, quotes and newlines are escaped while non-ASCII text stays raw; doubles are printed
  // with six decimals, so 1.5 becomes 1.500000. The text/plain set beforehand is replaced by the
  // JSON type.
  EXPECT_EQ(w.Body(), "{\"k\"ey\":\"a\\\"b\\n在\",\"n\":12,\"f\":1.500000,\"ok\":true}");
  EXPECT_EQ(w.GetHeader("Content-Type"), "application/json");
  // Arguments must come as key and value pairs; an odd count throws.
  EXPECT_THROW(ResponseJSONValues(w, "odd"), utils::Panic);
}

TEST(HttpRec, ActionExCallsTheHook) {
  ResponseWriter w;
  HttpRequest r;
  HttpRec rec(w, r);
  // With no hook installed, the call reports false and an empty value.
  auto [ok0, v0] = rec.ActionEx(2, {});
  EXPECT_FALSE(ok0);
  EXPECT_FALSE(v0.has_value());
  rec.OnActionEx = [](int code, const std::vector<std::any>& args) {
    // The cast keeps the sum an int. any_cast needs the exact stored type, so a size_t sum would
    // make the any_cast<int> below throw. Here 4097 plus two arguments gives 4099.
    return std::pair<bool, std::any>(true, code + static_cast<int>(args.size()));
  };
  auto [ok, v] = rec.ActionEx(4097, {1, 2});
  EXPECT_TRUE(ok);
  EXPECT_EQ(std::any_cast<int>(v), 4099);
}
