// The JSON POST's outcome table and the resource download against the
// plug-in stub; a failed, refused or oversized download keeps the file and
// the registry loaded from it, and a reply past its bound is ended there.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dbres.h"
#include "httpclt.h"
#include "plugin_stub.h"
#include "temp_dir.h"

namespace PrjHttpClt {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A socket listening on 127.0.0.1 and a free port, its port in *port.
int ListenLoopback(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(listen(fd, 8), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Answers every connection with the same raw reply text, then closes it.
class RawReplyServer {
 public:
  explicit RawReplyServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ListenLoopback(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawReplyServer() {
    shutdown(fd_, SHUT_RDWR);  // ends the accept
    thread_.join();
    close(fd_);
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void Serve() {
    for (;;) {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      for (size_t off = 0; off < reply_.size();) {
        const ssize_t n = send(c, reply_.data() + off, reply_.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      close(c);
    }
  }
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A reply header past the bound, in one line or in many, is told as such
// (never as libcurl's "Out of memory"); one within it is read.
TEST(HttpClt, ReplyHeaderPastTheBoundIsRefused) {
  testsupport::TempDir dir;
  const std::string file = dir.File("app.res");
  std::string manyLines;
  for (int i = 0; manyLines.size() < (8u << 20); ++i) manyLines += "X-F" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
  struct Case {
    const char* name;
    std::string fields;
    bool taken;
  } cases[] = {
      {"one 8 MiB line", "X-Big: " + std::string(8u << 20, 'v') + "\r\n", false},
      {"8 MiB of lines", manyLines, false},
      {"just past the bound", "X-F: " + std::string(kReplyHeaderMaxBytes, 'v') + "\r\n", false},
      {"within the bound", "X-F: " + std::string(kReplyHeaderMaxBytes / 2, 'v') + "\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawReplyServer srv("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 9\r\n" + c.fields +
                       "Connection: close\r\n\r\n{\"r1\":{}}");
    auto [v, err] = PostJsonEx(srv.URL("/sms"), "{}");
    EXPECT_EQ(err.Text(), c.taken ? "" : kReplyHeaderTooLargeText);
    EXPECT_EQ(v.has_value(), c.taken);
    EXPECT_EQ(DownResFromServ(srv.URL("/res"), file, 1024).Text(), c.taken ? "" : kReplyHeaderTooLargeText);
  }
}

TEST(PostJsonEx, OutcomeTable) {
  testsupport::PluginStub stub;
  struct Case {
    const char* path;
    testsupport::StubReply reply;
    bool hasValue;
    const char* err;  // "" none; else the text, or its start for "prefix*"
  } cases[] = {
      {"/ok", {200, "OK", R"({"code":0,"n":1})"}, true, ""},
      {"/nocode", {200, "OK", R"({"x":1})"}, true, ""},
      {"/fail", {200, "OK", R"({"code":"-1","msg":"短信失败"})"}, true, "短信失败"},
      {"/nomsg", {200, "OK", R"({"code":-1})"}, true, "提取不到错误信息:{\r\n  \"code\":-1\r\n}"},
      {"/down", {503, "Service Unavailable", R"({"code":0})"}, false, "503 Service Unavailable"},
      {"/gone", {404, "Not Found", ""}, false, "404 Not Found"},
      // any status from 400 on is a failure, a JSON body notwithstanding
      {"/boom", {500, "Internal Server Error", R"({"code":0})"}, false, "500 Internal Server Error"},
      {"/text", {200, "OK", "plain text", "text/plain"}, false, "*"},
      {"/empty", {200, "OK", ""}, false, "*"},
  };
  for (const auto& c : cases) stub.Script(c.path, c.reply);
  for (const auto& c : cases) {
    auto [v, err] = PostJsonEx(stub.URL(c.path), R"({"phone":"1"})");
    EXPECT_EQ(v.has_value(), c.hasValue) << c.path;
    if (std::string(c.err).empty()) EXPECT_FALSE(err) << c.path << ": " << err.Text();
    else if (std::string(c.err) == "*") EXPECT_TRUE(err) << c.path;
    else EXPECT_EQ(err.Text(), c.err) << c.path;
  }
  auto reqs = stub.Requests();
  ASSERT_EQ(reqs.size(), std::size(cases));
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/ok");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"phone":"1"})");
}

TEST(PostJsonEx, TransportFailureIsAnError) {
  int port;
  {
    testsupport::PluginStub gone;
    port = gone.Port();
  }
  auto [v, err] = PostJsonEx("http://127.0.0.1:" + std::to_string(port) + "/x?accesstoken=SECRET", "{}");
  EXPECT_FALSE(v.has_value());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().find("SECRET"), std::string::npos) << err.Text();
}

// A peer that accepts the connection and never answers: the total time-out ends the call.
TEST(PostJsonEx, SilentPeerTimesOut) {
  int port = 0;
  const int fd = ListenLoopback(&port);
  ConfigHttpCltTimeouts(std::chrono::milliseconds(2000), std::chrono::milliseconds(300));
  auto [v, err] = PostJsonEx("http://127.0.0.1:" + std::to_string(port) + "/sms", "{}");
  auto derr = DownResFromServ("http://127.0.0.1:" + std::to_string(port) + "/res", "/nonexistent/x", 1024);
  ConfigHttpCltTimeouts(std::chrono::milliseconds(10000), std::chrono::milliseconds(60000));
  close(fd);
  EXPECT_FALSE(v.has_value());
  EXPECT_EQ(err.Text(), "Timeout was reached");
  EXPECT_EQ(derr.Text(), "Timeout was reached");
}

TEST(DownResFromServ, FailuresKeepTheFileAndTheRegistry) {
  testsupport::PluginStub stub;
  testsupport::TempDir dir;
  const std::string file = dir.File("app.res");
  const std::string good = R"({"r1":{"$sel":{"sql":"select 1"}}})";
  stub.Script("/plug/do", {200, "OK", good});
  const BodyCheck check = PrjHttpServ::CheckResPackage;
  ASSERT_FALSE(DownResFromServ(stub.URL("/plug/do?accesstoken=SECRET"), file, 1 << 20, check));
  EXPECT_EQ(ReadAll(file), good);
  ASSERT_FALSE(PrjHttpServ::ReloadDBResFromFile("", file, 1, "").second);

  struct Case {
    testsupport::StubReply reply;
    const char* err;  // "" any error
  } cases[] = {
      {{500, "Internal Server Error", R"({"r2":{}})"}, "500 Internal Server Error"},
      {{404, "Not Found", ""}, "404 Not Found"},
      {{200, "OK", R"({"r2":)"}, ""},
      {{200, "OK", ""}, ""},
      // the plug-in's error reply, and JSON that is no resource list
      {{200, "OK", R"({"code":-1,"msg":"plug-in busy"})"}, "plug-in busy"},
      {{200, "OK", R"({"ok":true})"}, R"(not a resource list: entry "ok" is not an object)"},
      {{200, "OK", R"({"list":{}})"}, "not a resource list: no resource"},
  };
  for (const auto& c : cases) {
    stub.Script("/plug/do", c.reply);
    auto err = DownResFromServ(stub.URL("/plug/do?accesstoken=SECRET"), file, 1 << 20, check);
    ASSERT_TRUE(err) << c.reply.body;
    if (*c.err) {
      EXPECT_EQ(err.Text(), c.err);
    }
    EXPECT_EQ(err.Text().find("SECRET"), std::string::npos) << err.Text();
    EXPECT_EQ(ReadAll(file), good);
    // the host reloads only after a good download; the set stays either way
    EXPECT_TRUE(PrjHttpServ::GetDBRes("r1").has_value());
  }
  auto [n, rerr] = PrjHttpServ::ReloadDBResFromFile("", file, 1, "");
  EXPECT_EQ(n, 1);
  EXPECT_FALSE(PrjHttpServ::GetDBRes("r2").has_value());
  // no temporary file is left behind
  int files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1);
  EXPECT_EQ(stub.Requests().back().method, "GET");
  EXPECT_EQ(stub.Requests().back().target, "/plug/do?accesstoken=SECRET");
}

// A reply past the call's bound, announced or not, ends the call there:
// only about the bound (and what the sockets hold) is ever sent. The bound
// is in bytes, checked as stated; how long the reading took depends on the
// machine, and an endless reply not ended there fails the stub's wait.
TEST(HttpClt, ReplyPastTheBoundIsEndedThere) {
  testsupport::PluginStub stub;
  testsupport::TempDir dir;
  const std::string file = dir.File("app.res");
  const std::string good = R"({"r1":{}})";
  {
    std::ofstream(file) << good;
  }
  constexpr size_t kBound = 64 * 1024;
  const std::string block(1 << 20, ' ');
  struct Case {
    const char* name;
    testsupport::StubReply reply;
  } cases[] = {
      {"announced", {200, "OK", "[" + std::string(kBound, ' ') + "]"}},
      {"one past, unannounced", {200, "OK", "[" + std::string(kBound - 1, ' ') + "]", "application/json", -2}},
      {"endless, 2^40 announced", {200, "OK", block, "application/json", int64_t{1} << 40, true}},
      {"endless, unannounced", {200, "OK", block, "application/json", -2, true}},
      {"endless error status", {500, "Internal Server Error", block, "text/plain", -2, true}},
  };
  const std::string tooLarge = "reply larger than 65536 bytes";
  for (const auto& c : cases) {
    stub.Script("/res", c.reply);
    stub.Script("/sms", c.reply);
    EXPECT_EQ(DownResFromServ(stub.URL("/res"), file, kBound).Text(), tooLarge) << c.name;
    ASSERT_TRUE(stub.WaitReplyEnded()) << c.name;
    EXPECT_LT(stub.LastBodyBytesSent(), 32 << 20) << c.name;
    auto [v, err] = PostJsonEx(stub.URL("/sms"), "{}", {}, {}, kBound);
    EXPECT_FALSE(v.has_value()) << c.name;
    EXPECT_EQ(err.Text(), tooLarge) << c.name;
    ASSERT_TRUE(stub.WaitReplyEnded()) << c.name;
    EXPECT_LT(stub.LastBodyBytesSent(), 32 << 20) << c.name;
    EXPECT_EQ(ReadAll(file), good) << c.name;
  }
  // exactly the bound is taken
  stub.Script("/res", {200, "OK", "[" + std::string(kBound - 2, ' ') + "]", "application/json", -2});
  EXPECT_FALSE(DownResFromServ(stub.URL("/res"), file, kBound));
  EXPECT_EQ(ReadAll(file).size(), kBound);
}

// The file a link stands for is replaced, the link kept; temporary files
// left by an earlier run (whatever their names) are passed over and kept.
TEST(DownResFromServ, ReplacesALinksTargetPastStaleTemps) {
  namespace fs = std::filesystem;
  testsupport::PluginStub stub;
  testsupport::TempDir dir;
  fs::create_directories(dir.File("store/v1"));
  {
    std::ofstream(dir.File("store/v1/pkg.res")) << "old";
  }
  // app.res -> current (relative) -> store/v1/pkg.res (relative to store/v1's parent)
  fs::create_symlink("store/current", dir.File("app.res"));
  fs::create_symlink("v1/pkg.res", dir.File("store/current"));
  std::vector<std::string> stale;
  for (int i = 0; i < 64; i++) {
    for (const char* base : {"app.res", "store/v1/pkg.res"}) {
      stale.push_back(dir.File(base) + "." + std::to_string(getpid()) + "." + std::to_string(i) + ".tmp");
      std::ofstream(stale.back()) << "stale";
    }
  }
  const std::string pkg = R"({"r1":{"$sel":{"sql":"select 1"}}})";
  stub.Script("/res", {200, "OK", pkg});
  for (int round = 0; round < 2; round++) {
    ASSERT_FALSE(DownResFromServ(stub.URL("/res"), dir.File("app.res"), 1024)) << round;
    EXPECT_TRUE(fs::is_symlink(dir.File("app.res")));
    EXPECT_TRUE(fs::is_symlink(dir.File("store/current")));
    EXPECT_EQ(ReadAll(dir.File("store/v1/pkg.res")), pkg);
  }
  for (const auto& f : stale) EXPECT_EQ(ReadAll(f), "stale") << f;
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.File("store/v1")), {}), 65);
  // a link to a file not there yet: the file is made where it points
  fs::create_symlink("store/v2/pkg.res", dir.File("next.res"));
  fs::create_directories(dir.File("store/v2"));
  ASSERT_FALSE(DownResFromServ(stub.URL("/res"), dir.File("next.res"), 1024));
  EXPECT_TRUE(fs::is_symlink(dir.File("next.res")));
  EXPECT_EQ(ReadAll(dir.File("store/v2/pkg.res")), pkg);
}

// A swapper puts a FIFO in the file's place and takes it out again, over
// and over, while downloads replace the file after checking it: no FIFO is
// ever replaced (each one made comes out again, or is still there), and
// the downloads that met a regular file took it.
TEST(DownResFromServ, ANodeSwappedInBeforeTheRenameIsNeverReplaced) {
  testsupport::PluginStub stub;
  testsupport::TempDir dir;
  const std::string file = dir.File("app.res"), fifo = dir.File("fifo"), out = dir.File("out");
  const std::string pkg = R"({"r1":{"$sel":{"sql":"select 1"}}})";
  stub.Script("/res", {200, "OK", pkg});
  std::atomic<bool> stop{false};
  int made = 0, cameOut = 0;
  // Takes out what the name holds, counting a FIFO.
  auto takeOut = [&] {
    if (rename(file.c_str(), out.c_str()) != 0) return;
    struct stat st {};
    if (lstat(out.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) cameOut++;
    unlink(out.c_str());
  };
  std::thread swapper([&] {
    while (!stop) {
      if (mkfifo(fifo.c_str(), 0600) != 0) break;
      made++;
      // Never over anything (a FIFO put back included).
      while (renameat2(AT_FDCWD, fifo.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) != 0) takeOut();
      takeOut();
    }
  });
  int taken = 0;
  for (int i = 0; i < 300; i++) {
    const auto err = DownResFromServ(stub.URL("/res"), file, 1024, [&](std::string_view) {
      return PrjHttpServ::CheckResFileTarget(file);
    });
    if (!err) taken++;
  }
  stop = true;
  swapper.join();
  int left = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.File("")))
    if (e.is_fifo()) left++;
  EXPECT_EQ(cameOut + left, made);
  EXPECT_GT(taken, 0);
}

}  // namespace
}  // namespace PrjHttpClt
