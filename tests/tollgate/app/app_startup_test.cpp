// Pieces of the start-up that a test can reach without starting the
// program: the names it logs and the data-collection address.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "log_capture.h"
#include "app.h"
#include "process.h"
#include "sql_queues.h"
#include "supervalue.h"

using namespace tollgate;

TEST(AppStartup, NameAndRootOfTheProgramPath) {
  // Relative program paths are resolved against the working directory, so the expected roots are
  // built from it.
  const std::string cwd = std::filesystem::current_path().string();
  const struct {
    const char* path;
    std::string name, root;
  } cases[] = {
      {"/opt/tg/bin/tollgate", "tollgate", "/opt/tg/bin"},
      {"/opt/tg/bin/tollgate//", "tollgate", "/opt/tg/bin"},
      {"/opt/tg/../tg/tollgate", "tollgate", "/opt/tg"},
      {"C:\\tg\\tollgate.exe", "tollgate.exe", cwd + "/C:\\tg"},
      {"tollgate", "tollgate", cwd},
      {"./bin/tollgate", "tollgate", cwd + "/bin"},
  };
  // Trailing slashes are dropped and ".." is resolved before the path is split. A backslash
  // separates the name too, yet a drive letter does not make the path absolute:
  // "C:\tg\tollgate.exe" gives the name "tollgate.exe" under a root that begins with the working
  // directory.
  for (const auto& c : cases) {
    EXPECT_EQ(AppNameOf(c.path), c.name) << c.path;
    EXPECT_EQ(AppRootOf(c.path), c.root) << c.path;
  }
}

TEST(AppStartup, ConfiguredAddressReachesThePublishClient) {
  // The address is state of the whole process, so the default can be seen only before the first
  // SetWsURL.
  EXPECT_EQ(wsURL(), kDefaultWsURL);
  EXPECT_EQ(wsPublishClient().Ws().GetWsReqUrl(), kDefaultWsURL);
  SetWsURL("ws://127.0.0.1:9/ws/cmd/service");
  EXPECT_EQ(wsURL(), "ws://127.0.0.1:9/ws/cmd/service");
  // The client is fetched before and after the change, and it must follow the new address rather
  // than keep the one it had first.
  EXPECT_EQ(wsPublishClient().Ws().GetWsReqUrl(), "ws://127.0.0.1:9/ws/cmd/service");
  SetWsURL("");  // an empty "ws-url" empties the address
  EXPECT_EQ(wsURL(), "");
}

// Numbers above the range are cut to the ceiling, while zero, negative numbers and strings give
// the default, even a string of digits such as "300". 1e300 does not fit in int64_t, so the
// ceiling has to apply before the value is converted.
TEST(AppStartup, SqlTextQueueSizeSetting) {
  const struct {
    const char* conf;
    int64_t bound;
    bool warned;
  } cases[] = {
      {R"({})", kSqlTextQueueSizeDefault, false},
      {R"({"sqltext-queue-size":100000})", 100000, false},
      {R"({"sqltext-queue-size":"300"})", kSqlTextQueueSizeDefault, true},
      {R"({"sqltext-queue-size":1e300})", kSqlTextQueueSizeCeiling, true},
      {R"({"sqltext-queue-size":0})", kSqlTextQueueSizeDefault, true},
      {R"({"sqltext-queue-size":-5})", kSqlTextQueueSizeDefault, true},
      {R"({"sqltext-queue-size":"many"})", kSqlTextQueueSizeDefault, true},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the warning of one case from counting for the next.
    testsupport::LogCapture log;
    auto [v, err] = wrapper::NewSVFromBuf(c.conf);
    ASSERT_FALSE(err) << c.conf;
    EXPECT_EQ(SqlTextQueueBound(*v), c.bound) << c.conf;
    EXPECT_EQ(log.All().find("sqltext-queue-size") != std::string::npos, c.warned) << c.conf << log.All();
  }
}

// The byte bound of the SQL-text queues is read the same way, with a floor.
TEST(AppStartup, SqlTextQueueBytesSetting) {
  // The floor is for positive numbers that are too small: 1000 is raised to it, but 0 gives the
  // default. How a number is written does not matter as long as it is whole, so 1.5e8 is taken as
  // 150000000 without a warning.
  const struct {
    const char* conf;
    int64_t bytes;
    bool warned;
  } cases[] = {
      {R"({})", kSqlTextQueueBytesDefault, false},
      {R"({"sqltext-queue-bytes":1073741824})", 1073741824, false},
      {R"({"sqltext-queue-bytes":1000})", kSqlTextQueueBytesFloor, true},
      {R"({"sqltext-queue-bytes":1e300})", kSqlTextQueueBytesCeiling, true},
      {R"({"sqltext-queue-bytes":0})", kSqlTextQueueBytesDefault, true},
      {R"({"sqltext-queue-bytes":"256M"})", kSqlTextQueueBytesDefault, true},
      {R"({"sqltext-queue-bytes":1.5e8})", 150000000, false},
  };
  for (const auto& c : cases) {
    testsupport::LogCapture log;
    auto [v, err] = wrapper::NewSVFromBuf(c.conf);
    ASSERT_FALSE(err) << c.conf;
    EXPECT_EQ(SqlTextQueueBytes(*v), c.bytes) << c.conf;
    EXPECT_EQ(log.All().find("sqltext-queue-bytes") != std::string::npos, c.warned) << c.conf << log.All();
  }
}
