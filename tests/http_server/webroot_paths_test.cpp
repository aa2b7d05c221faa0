// Paths of the web root over a real socket on 127.0.0.1: a trailing "/" on a
// file, a directory's index, and the root itself swapped for a link once
// served.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "http_peer.h"
#include "prjhttputils.h"
#include "server_fixture.h"
#include "temp_dir.h"

using namespace PrjHttpUtils;
using testsupport::Fetch;
using testsupport::RunningServer;

namespace {

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(WebRootPaths, FilesDirectoriesAndASwappedRoot) {
  testsupport::TempDir dir;
  const std::string www = dir.File("www");
  ASSERT_EQ(mkdir(www.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((www + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.File("other").c_str(), 0755), 0);
  WriteFile(www + "/sub/a.txt", "inside");
  WriteFile(www + "/sub/index.html", "index");
  ASSERT_EQ(mkdir(dir.File("other/sub").c_str(), 0755), 0);
  WriteFile(dir.File("other/sub/a.txt"), "OUTSIDE");
  RunningServer srv(FileServer(www));

  struct Case {
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"/sub/a.txt", 200, "inside"},
      {"/sub/a.txt/", 404, nullptr},
      {"/sub/a.txt/.", 404, nullptr},
      {"/sub/", 200, "index"},
      {"/sub", 200, "index"},
  };
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      auto rep = Fetch(srv.Port(), "GET", c.path);
      ASSERT_TRUE(rep);
      EXPECT_EQ(rep->status, c.status);
      if (c.body) {
        EXPECT_EQ(rep->body, c.body);
      }
    }
    // The root is moved away and a link to another directory put in its
    // place: the directory opened at first is still the one served.
    if (round == 0) {
      ASSERT_EQ(rename(www.c_str(), dir.File("moved").c_str()), 0);
      ASSERT_EQ(symlink(dir.File("other").c_str(), www.c_str()), 0);
    }
  }
}

}  // namespace
