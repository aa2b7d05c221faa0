// Default routes, URL filters, web root and the start from configuration,
// over real sockets on 127.0.0.1 with the process-wide route table.
#include "prjhttputils.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <thread>

#include "log_capture.h"
#include "panic_guard.h"
#include "default_timewheel.h"
#include "eventually.h"
#include "free_port.h"
#include "http_peer.h"
#include "httpserver.h"
#include "monitorpage.h"
#include "server_fixture.h"
#include "speed_monitor.h"
#include "temp_dir.h"

using namespace PrjHttpUtils;
using testsupport::Fetch;
using testsupport::RunningServer;

namespace {

// The temporary stream is closed at the end of the statement, so the file is complete on return.
// No newline is added: secret.txt holds exactly "secret".
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The default routes, two plain routes and a web root, registered once for
// the whole program as the start-up does.
class Routes : public testing::Test {
 protected:
  // Once per program (routes cannot be registered twice).
  static void SetUpTestSuite() {
    // The suite's set-up can run again in one process, as with repeated tests; the routes and the
    // directory they serve are then kept from the first run.
    if (root_) return;
    root_ = std::make_unique<testsupport::TempDir>();
    const std::string& d = root_->path();
    mkdir((d + "/www").c_str(), 0755);
    mkdir((d + "/www/sub").c_str(), 0755);
    mkdir((d + "/www/noindex").c_str(), 0755);
    WriteFile(d + "/www/index.html", "<html>index</html>");
    WriteFile(d + "/www/sub/a.txt", "file a");
    WriteFile(d + "/www/sub/data.json", "{}");
    WriteFile(d + "/secret.txt", "secret");
    symlink((d + "/secret.txt").c_str(), (d + "/www/link.txt").c_str());
    symlink(d.c_str(), (d + "/www/uplink").c_str());
    // A relative link is resolved from the directory holding it: this one from www, the next from
    // www/noindex, so "../sub" is www/sub and both stay inside the root.
    symlink("sub/a.txt", (d + "/www/inlink.txt").c_str());
    symlink("../sub", (d + "/www/noindex/sublink").c_str());
    HandleFunc("/api/", [](ResponseWriter& w, HttpRequest& r) { w.Write("api " + r.Path); });
    HandleFunc("/plain", [](ResponseWriter& w, HttpRequest&) { w.Write("plain"); });
    StartDeafultHttpFuncs();
    StartWebRoot("/", d + "/www/");
  }
  // The filter list is shared by the whole process. A filter left in it would answer the next
  // test's requests, and the counting one would write to a local variable that is gone.
  void TearDown() override { filterList().clear(); }

  // Each test has a server of its own, but all of them serve the one process-wide route table.
  RunningServer srv_{[](ResponseWriter& w, HttpRequest& r) { DefaultServeMux().Serve(w, r); }};
  static std::unique_ptr<testsupport::TempDir> root_;
};
std::unique_ptr<testsupport::TempDir> Routes::root_;

}  // namespace

TEST_F(Routes, Hello) {
  auto rep = Fetch(srv_.Port(), "GET", "/hello");
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->status, 200);
  EXPECT_EQ(rep->body, "hello world");
  EXPECT_EQ(rep->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(rep->Header("Access-Control-Allow-Origin"), "*");
}

TEST_F(Routes, AppInfoWithContributorsAndCltStatus) {
  // Contributors stay registered for the process, so a repeated run must not add the same members
  // twice.
  static bool added = false;
  if (!added) {
    added = true;
    AddAppInfoOutputFunc([](utils::JSONBuilder& b) { b.Spliter().Add("dbblock", 3); });
    AddAppInfoOutputFunc([](utils::JSONBuilder& b) { b.Spliter().Add("queue", "q"); });
  }
  auto rep = Fetch(srv_.Port(), "GET", "/proj/app/info");
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->Header("Content-Type"), "text/plain; charset=utf-8");
  std::string secs = std::to_string(runSecs.load());
  auto v = wrapper::NewSVFromBuf(rep->body).first;
  ASSERT_TRUE(v) << rep->body;
  EXPECT_EQ(v->IntByName("dbblock", 0), 3);
  EXPECT_EQ(v->StringByName("queue", ""), "q");
  // Looking members up by name says nothing of their order, so the raw text and the name at index
  // 1 are compared: run-time first, then secs.
  EXPECT_TRUE(rep->body.starts_with("{\"run-time\":\"")) << rep->body;
  EXPECT_EQ(v->KeyNameByIndex(1), "secs");
  EXPECT_EQ(v->IntByName("dumps-skipped", -1), static_cast<int64_t>(utils::SkippedDumps()));

  // The client claims another address in the header; host and addr must still be those of the
  // socket's peer.
  auto st = Fetch(srv_.Port(), "GET", "/clt/status", "", "X-Forwarded-For: 1.2.3.4\r\n");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Header("Content-Type"), "application/json");
  auto s = wrapper::NewSVFromBuf(st->body).first;
  ASSERT_TRUE(s) << st->body;
  EXPECT_EQ(s->StringByName("host", ""), "127.0.0.1");
  EXPECT_TRUE(s->StringByName("addr", "").starts_with("127.0.0.1:"));
  EXPECT_NEAR(static_cast<double>(s->IntByName("timeunixsecs", 0)), static_cast<double>(time(nullptr)), 5);
  EXPECT_TRUE(st->body.starts_with("{\"host\":\"127.0.0.1\",\"timeunixsecs\":")) << st->body;
}

TEST_F(Routes, FiltersRunBeforeWrappedHandlers) {
  // Makes a filter that writes its own text and returns false, which ends the request there. The
  // exact body comparison below also shows that neither a later filter nor the handler added to
  // it.
  auto deny = [](const char* text) {
    return [text](ResponseWriter& w, HttpRequest&) {
      w.Write(text);
      return false;
    };
  };
  filterList().push_back(NewFilterRec("/api/", MatchPrefix, deny("denied")));
  filterList().push_back(NewFilterRec("/plain", MatchExact, deny("exact")));
  filterList().push_back(NewFilterRec("sec=1", MatchContains, deny("contains")));
  // Filters see the target with its query. The anchor makes "/hello?id=12" match while
  // "/hello?id=12&a" passes; likewise "/plain?x=1" is no exact match of "/plain".
  filterList().push_back(NewFilterRec(R"(id=\d+$)", MatchRegexp, deny("regexp")));
  filterList().push_back(NewFilterRec("([", MatchRegexp, deny("broken")));  // never matches
  filterList().push_back(NewFilterRec("/", 9, deny("unknown")));            // never matches
  int passes = 0;
  // Comes last and matches every path, so it counts only requests that no filter before it
  // refused.
  filterList().push_back(NewFilterRec("/", MatchPrefix, [&passes](ResponseWriter&, HttpRequest&) {
    ++passes;
    return true;
  }));
  struct Case {
    const char* target;
    const char* body;
  } cases[] = {
      {"/api/x", "denied"},           {"/plain", "exact"},          {"/plain?x=1", "plain"},
      {"/hello", "hello world"},      {"/hello?sec=1", "contains"}, {"/hello?id=12", "regexp"},
      {"/hello?id=12&a", "hello world"},
      {"/monitor/status?sec=1", nullptr},  // not behind the filters
  };
  for (const auto& c : cases) {
    auto rep = Fetch(srv_.Port(), "GET", c.target);
    ASSERT_TRUE(rep) << c.target;
    if (c.body) {
      EXPECT_EQ(rep->body, c.body) << c.target;
    } else {
      EXPECT_NE(rep->body.find("<html"), std::string::npos);
    }
  }
  // These are "/plain?x=1", "/hello" and "/hello?id=12&a". Four of the eight targets were refused
  // earlier, and the monitor page does not pass the filters.
  EXPECT_EQ(passes, 3);  // the requests that reached their handlers
}

TEST_F(Routes, WebRootNeverLeavesItsDirectory) {
  // Targets holding ".." once percent-decoded get 400, even where the path would resolve inside
  // the root or the separator is a backslash. Links that lead outside get 404, the same as a
  // missing file. A null body leaves the text unchecked except that it must not be the secret.
  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/", 200, "<html>index</html>"},
      {"/sub/a.txt", 200, "file a"},
      {"/sub/", 404, nullptr},  // no index page, no listing
      {"/noindex", 404, nullptr},
      {"/missing", 404, "404 page not found\n"},
      {"/../secret.txt", 400, nullptr},
      {"/sub/../../secret.txt", 400, nullptr},
      {"/%2e%2e/secret.txt", 400, nullptr},
      {"/sub/%2E%2E%2F%2E%2E%2Fsecret.txt", 400, nullptr},
      {"/..%5csecret.txt", 400, nullptr},
      {"/link.txt", 404, nullptr},          // symlink out of the root
      {"/uplink/secret.txt", 404, nullptr}, // directory symlink out of the root
      {"/inlink.txt", 200, "file a"},       // links that stay inside are followed
      {"/noindex/sublink/a.txt", 200, "file a"},
      {"/sub//a.txt", 200, "file a"},
      {"/hello/../secret.txt", 400, nullptr},
  };
  for (const auto& c : cases) {
    auto rep = Fetch(srv_.Port(), "GET", c.target);
    ASSERT_TRUE(rep) << c.target;
    EXPECT_EQ(rep->status, c.status) << c.target;
    EXPECT_EQ(rep->body.find("secret\n"), std::string::npos);
    EXPECT_NE(rep->body, "secret") << c.target;
    if (c.body) {
      EXPECT_EQ(rep->body, c.body) << c.target;
    }
  }
  auto json = Fetch(srv_.Port(), "GET", "/sub/data.json");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->Header("Content-Type"), "application/json");
}

// The two texts embedded in the page, read back as the browser would.
static std::string EmbeddedText(const std::string& page, const std::string& var) {
  size_t at = page.find("var " + var + " = ");
  if (at == std::string::npos) return "<missing>";
  // Skips "var " and " = ", 4 + 3 characters around the name, to land on the literal's opening
  // quote: 19 characters on for confJsonText.
  at += var.size() + 7;
  // A semicolon inside the value does not end the search early: the literal holds line breaks only
  // in escaped form, so a semicolon followed by a real one is the end of the statement.
  size_t end = page.find(";\n", at);
  // Parsing the literal as JSON undoes the escapes and gives the text the script would see. That
  // text is JSON itself, so callers parse once more.
  auto lit = wrapper::NewSVFromBuf(page.substr(at, end - at)).first;
  return lit ? lit->String() : "<bad literal>";
}

TEST_F(Routes, MonitorPage) {
  auto rep = Fetch(srv_.Port(), "GET", "/monitor/status");
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->Header("Content-Type"), "text/html; charset=utf-8");
  auto values = wrapper::NewSVFromBuf(EmbeddedText(rep->body, "confJsonText")).first;
  ASSERT_TRUE(values);
  static bool firstRun = true;  // monitors stay registered for the process
  if (firstRun) {
    EXPECT_EQ(values->Count(), 1);
    EXPECT_EQ(values->KeyNameByIndex(0), "run-secs");
  }
  firstRun = false;
  auto caps = wrapper::NewSVFromBuf(EmbeddedText(rep->body, "confTitleText")).first;
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->Count(), 17);
  EXPECT_EQ(caps->StringByName("run-secs", ""), "持续运行时间");

  // Monitors under an id, without one, and an id made to break the page.
  const std::string evil = "</script><script>alert(1)</script>\"'&\xE2\x80\xA8";
  const std::pair<std::string, std::string> monitors[] = {{"k1", "q1"}, {"k2", ""}, {"k3", ""}, {"k4", evil}};
  for (const auto& [key, id] : monitors) {
    auto m = utils::NewMonitorSpeedNTimeRec();
    m->Id = id;
    // The amount is the id's length in bytes, so each monitor's expected value follows from its
    // id: 2 for "q1", 0 for the two empty ids, which share the name "io".
    m->Delta(static_cast<int64_t>(id.size()));
    utils::DefaultMonitorCenter().AddMonitorRec(utils::Key(key), m);
  }
  rep = Fetch(srv_.Port(), "GET", "/monitor/status");
  ASSERT_TRUE(rep);
  size_t scripts = 0;
  // Two closing tags belong to the page itself. The hostile id holds two more, which would raise
  // the count if they came through unescaped.
  for (size_t p = rep->body.find("</script>"); p != std::string::npos; p = rep->body.find("</script>", p + 1)) ++scripts;
  EXPECT_EQ(scripts, 2u);
  values = wrapper::NewSVFromBuf(EmbeddedText(rep->body, "confJsonText")).first;
  ASSERT_TRUE(values);
  EXPECT_EQ(values->StringByName("q1-io", ""), "0(s) 2");
  EXPECT_EQ(values->StringByName("io", ""), "0(s) 0");
  EXPECT_EQ(values->StringByName(evil + "-io", ""), "0(s) " + std::to_string(evil.size()));
  EXPECT_EQ(values->KeyNameByIndex(values->Count() - 1), "run-secs");

  // extra adds its members before the uptime.
  ResponseWriter w;
  // Called directly with a writer of its own, without a server; the page is read back from the
  // writer's body.
  ResponseMonitorFunc(w, [](const wrapper::SuperValue& v) { v.SetKeyValue("online", 5); });
  values = wrapper::NewSVFromBuf(EmbeddedText(w.Body(), "confJsonText")).first;
  ASSERT_TRUE(values);
  EXPECT_EQ(values->IntByName("online", 0), 5);
  EXPECT_EQ(values->KeyNameByIndex(values->Count() - 2), "online");
}

TEST(ScriptString, EscapesWhatCouldEndTheScript) {
  EXPECT_EQ(ScriptStringLiteral("a</script>\"'\\&\n\x01"),
            R"("a\u003C/script\u003E\u0022\u0027\\\u0026\n\u0001")");
  // Other non-ASCII text stays as it is, but U+2028 is escaped: JSON allows it raw, while older
  // JavaScript takes it as a line end inside a string literal.
  EXPECT_EQ(ScriptStringLiteral("在\xE2\x80\xA8"), "\"在\\u2028\"");
}

TEST(StartHttpSvrFromConfEx, SettingsAndFailures) {
  testsupport::LogCapture log;
  // The text must be valid JSON, as the parsed pointer is dereferenced unchecked.
  auto conf = [](const char* json) { return *wrapper::NewSVFromBuf(json).first; };
  // False means that no address is configured, and nothing is logged. Once there is one the result
  // is true, even when the start fails; the failure is then found only in the log.
  EXPECT_FALSE(StartHttpSvrFromConfEx(conf("{}")));
  EXPECT_FALSE(StartHttpSvrFromConfEx(conf(R"({"http":{"addr":""}})")));
  EXPECT_TRUE(log.Lines().empty());

  RunningServer taken([](ResponseWriter&, HttpRequest&) {});
  std::string addr = "127.0.0.1:" + std::to_string(taken.Port());
  // The port is already held by the other server, so binding fails. A key file without a
  // certificate still selects plain HTTP, as the first log line shows.
  EXPECT_TRUE(StartHttpSvrFromConfEx(conf((R"({"http":{"addr":")" + addr + R"(","ssl-keyfile":"k.pem"}})").c_str())));
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u) << log.All();
  EXPECT_EQ(lines[0], "INFO 启动Http服务:" + addr);
  EXPECT_TRUE(lines[1].starts_with("EROR 启动Http服务失败:listen tcp")) << lines[1];

  testsupport::TempDir dir;
  ASSERT_TRUE(testsupport::MakeSelfSignedCert(dir.File("c.pem"), dir.File("k.pem")));
  // A certificate alone is enough to select HTTPS, and the start then fails for want of the key;
  // it does not fall back to plain HTTP. The log keeps growing, so this start's lines are at 2 and
  // 3.
  EXPECT_TRUE(StartHttpSvrFromConfEx(
      conf((R"({"http":{"addr":"127.0.0.1:0","ssl-certfile":")" + dir.File("c.pem") + R"("}})").c_str())));
  lines = log.Lines();
  ASSERT_EQ(lines.size(), 4u) << log.All();
  EXPECT_EQ(lines[2], "INFO 启动HTTPS服务:127.0.0.1:0");
  EXPECT_TRUE(lines[3].starts_with("EROR 启动HTTPS服务失败:")) << lines[3];

  // A server that starts serves until stopped.
  std::thread t([&] {
    // The call blocks while the server runs, so it needs a thread of its own; StopHttpSvr is what
    // lets it return and the join finish.
    EXPECT_TRUE(StartHttpSvrFromConfEx(conf(R"({"http":{"addr":"127.0.0.1:0"}})")));
  });
  ASSERT_TRUE(testsupport::Eventually([&] { return log.Lines().size() == 5; }));
  StopHttpSvr();
  t.join();
  lines = log.Lines();
  ASSERT_EQ(lines.size(), 6u);
  // An ordinary stop is logged through the same line as a failed start, with "Server closed" as
  // its reason.
  EXPECT_EQ(lines[5], "EROR 启动Http服务失败:http: Server closed");
}

// What runs before serving runs with the address bound and connections
// refused, and never when the address cannot be bound.
TEST(StartHttpSvrFromConfEx, BeforeServingRunsBoundAndRefusingOnly) {
  testsupport::LogCapture log;
  auto conf = [](const std::string& addr) {
    return *wrapper::NewSVFromBuf(R"({"http":{"addr":")" + addr + R"("}})").first;
  };
  RunningServer taken([](ResponseWriter&, HttpRequest&) {});
  bool ran = false;
  // The second argument, empty here, is the callback for listening; the third runs before serving.
  // With the port taken, the third must not run either.
  EXPECT_TRUE(StartHttpSvrFromConfEx(conf("127.0.0.1:" + std::to_string(taken.Port())), {}, [&] {
    ran = true;
    return true;
  }));
  EXPECT_FALSE(ran);

  // The callback connects to the port itself, so the number must be known beforehand; port 0 in
  // the configuration would not give it.
  const int port = testsupport::FreePort();
  ASSERT_NE(port, 0);
  bool listening = false;
  EXPECT_TRUE(StartHttpSvrFromConfEx(conf("127.0.0.1:" + std::to_string(port)), [&] { listening = true; }, [&] {
    ran = true;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);  // bound, not taking connections
    close(fd);
    // Returning false gives up the start: the listening callback is not called, the log ends with
    // the stopped line, and the whole call still returns true.
    return false;
  }));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(listening);
  EXPECT_EQ(log.Lines().back(), "INFO http server stopped: 127.0.0.1:" + std::to_string(port)) << log.All();
}
