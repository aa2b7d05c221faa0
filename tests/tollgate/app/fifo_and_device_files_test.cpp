// Files named by a request that are no regular files of bounded size (a
// FIFO, a huge file): refused at once, never waited on; answered 404, and
// the server goes on and stops. (A certificate or key so: start_files_test.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app_harness.h"
#include "http_peer.h"
#include "prjhttputils.h"

using testsupport::AppHarness;
using testsupport::AppOptions;

namespace {

using namespace std::chrono_literals;

TEST(FifoAndDeviceFiles, StaticFilesNotRegularAreAnswered404AndTheServerGoesOn) {
  AppHarness app;
  ASSERT_FALSE(app.Start({})) << app.Log();
  const std::string root = app.Dir() + "/webroot";
  std::filesystem::create_directories(root + "/d");
  ASSERT_EQ(mkfifo((root + "/f.html").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((root + "/d/index.html").c_str(), 0600), 0);
  // Sparse: nothing written.
  const int big = open((root + "/big.js").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(big, 0);
  ASSERT_EQ(ftruncate(big, PrjHttpUtils::kWebFileMaxBytes + 1), 0);
  close(big);
  const int ok = open((root + "/ok.html").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(ok, 0);
  ASSERT_EQ(write(ok, "<p>ok</p>", 9), 9);
  close(ok);
  const struct {
    const char* target;
    int status;
  } cases[] = {
      {"/f.html", 404}, {"/d/", 404}, {"/big.js", 404}, {"/ok.html", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = app.Get(c.target);
    ASSERT_TRUE(r) << app.Log();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body.find("<p>ok</p>") != std::string::npos, c.status == 200) << r->body;
  }
  // More requests for a FIFO than the server has threads.
  for (int i = 0; i < 70; i++) {
    auto r = app.Get("/f.html");
    ASSERT_TRUE(r) << i;
    ASSERT_EQ(r->status, 404);
  }
  auto hello = app.Get("/hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->status, 200);
  kill(app.Pid(), SIGTERM);
  EXPECT_EQ(app.WaitExit(60s), std::optional<int>(0)) << app.Log();
  EXPECT_NE(app.Log().find("http server stopped: "), std::string::npos) << app.Log();
}

}  // namespace
