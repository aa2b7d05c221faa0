// Hostile requests against the built program: each case goes out as raw
// text on a fresh connection (so heads the client libraries refuse to build
// can be sent), its reply is checked, and "/hello" must still answer after
// it. Add a case by adding a row; "$TOKEN" in the target, the headers or the
// body stands for a valid login token of user "alice" (project "p1").
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app_harness.h"
#include "http_peer.h"
#include "supervalue.h"

using testsupport::AppHarness;
using testsupport::AppOptions;
using testsupport::HttpPeer;
using testsupport::Json;

namespace {

struct HostileCase {
  std::string name;
  std::string method;
  std::string target;
  std::string headers;  // extra header lines, each ending in "\r\n"
  std::string body;
  int status;           // expected reply status
  std::string bodyHas;  // expected part of the reply body
};

const std::string kTooLarge = "Request Header Fields Too Large";

// Header lines of about n bytes in all, none of them large.
std::string ManyFields(size_t n) {
  std::string out;
  for (int i = 0; out.size() < n; ++i) out += "X-Fill-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
  return out;
}

std::vector<HostileCase> Cases() {
  return {
      // Header fields: the server reads at most 64 KiB of request line and
      // of header fields; a field name or value over 65533 bytes never fits.
      {"oversized header name", "GET", "/hello", std::string(65534, 'N') + ": v\r\n", "", 431, kTooLarge},
      {"oversized header value", "GET", "/hello", "X-Big: " + std::string(65534, 'v') + "\r\n", "", 431, kTooLarge},
      {"header value near the limit", "GET", "/hello", "X-Big: " + std::string(65400, 'v') + "\r\n", "", 200,
       "hello world"},
      {"header block over the limit", "GET", "/hello", ManyFields(70000), "", 431, kTooLarge},
      {"request target over the limit", "GET", "/hello?x=" + std::string(70000, 'q'), "", "", 431, kTooLarge},
      {"malformed request line", "GET", "/hello junk", "", "", 400, "Bad Request"},
      {"header line without a colon", "GET", "/hello", "NoColonHere\r\n", "", 400, "Bad Request"},
  };
}

std::string Replace(std::string s, const std::string& what, const std::string& with) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
  return s;
}

class HostileRequests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app_ = std::make_unique<AppHarness>();
    AppOptions opts;
    opts.dbName = "hostile_e2e";
    opts.seedMainSql =
        "INSERT INTO sys_users (fid, fname, fpassword, fmplist, fproject) VALUES ('alice', 'Alice', 'pw', '*', 'p1')";
    opts.extraConfig = "\"token-signing-key\":\"abcdefghijkl\"";
    auto err = app_->Start(opts);
    ASSERT_FALSE(err) << err.Text();
  }
  static void TearDownTestSuite() { app_.reset(); }

  // Logs in once, when a case first asks for a token.
  static std::string Token() {
    if (token_.empty()) {
      auto login = app_->Request("POST", "/api/web/sys/login", R"({"userid":"alice","pass":"pw"})");
      EXPECT_TRUE(login);
      if (login) token_ = Json(login->body).StringByName("token", "");
      EXPECT_FALSE(token_.empty());
    }
    return token_;
  }

  static std::string Expand(const std::string& s) {
    return s.find("$TOKEN") == std::string::npos ? s : Replace(s, "$TOKEN", Token());
  }

  static std::string RawRequest(const HostileCase& c) {
    const std::string body = Expand(c.body);
    std::string raw = c.method + " " + Expand(c.target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!body.empty() || c.method == "POST") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return raw + Expand(c.headers) + "Connection: close\r\n\r\n" + body;
  }

  static inline std::unique_ptr<AppHarness> app_;
  static inline std::string token_;
};

TEST_F(HostileRequests, EachIsAnsweredAndTheServerGoesOn) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    auto peer = HttpPeer::Connect(app_->Port());
    ASSERT_TRUE(peer);
    peer->Send(RawRequest(c));  // may fail part way once the server has answered
    auto rep = peer->Read(std::chrono::seconds(20));
    ASSERT_TRUE(rep) << app_->Log();
    EXPECT_EQ(rep->status, c.status) << rep->body;
    EXPECT_NE(rep->body.find(c.bodyHas), std::string::npos) << rep->body;
    auto hello = app_->Get("/hello");
    ASSERT_TRUE(hello) << app_->Log();
    EXPECT_EQ(hello->body, "hello world");
  }
  EXPECT_TRUE(app_->Running());
}

// The soft open-file limit is raised to the hard one at start-up, so a flood
// of connections meets the largest limit the process may have.
TEST(HostileStartup, OpenFileLimitIsRaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to lower";
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  AppHarness app;
  AppOptions opts;
  auto err = app.Start(opts);
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_FALSE(err) << err.Text();

  std::ifstream in("/proc/" + std::to_string(app.Pid()) + "/limits");
  std::string line, soft, hard;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream(line.substr(14)) >> soft >> hard;
      break;
    }
  }
  ASSERT_FALSE(soft.empty());
  EXPECT_EQ(soft, hard);
  auto hello = app.Get("/hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->body, "hello world");
}

}  // namespace
