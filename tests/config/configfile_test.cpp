// Configuration files: a parse error names the file, line and column and
// never the text near it.
#include "configfile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>

#include "datasource.h"
#include "fileutil.h"
#include "log_capture.h"
#include "prjconf.h"
#include "temp_dir.h"

namespace PrjConf {
namespace {

TEST(ReadConfigFile, ParseErrorNamesPlaceNotText) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // after the path
  } cases[] = {
      {"missing comma after a connection string",
       "{\"datasource\": [\n  {\"id\": \"main\",\n   \"connstring\": \"tollgate:S3cretPa@tcp(h:1)/main\"\n   \"x\": 1}]}",
       "]失败: 第4行第4列, 缺少值分隔符,"},
      {"unterminated string holding the password", "{\"connstring\": \"tollgate:S3cretPa@tcp(h:1)/m",
       "]失败: 第1行第17列, 缺少字符串结束\""},
      {"byte order mark and characters before the fault", "\xEF\xBB\xBF{\"名称\": \"S3cretPa\" 1}",
       "]失败: 第1行第19列, 缺少值分隔符,"},
      {"bad literal", "{\"a\": S3cretPa}", "]失败: 第1行第7列, 无效的Json格式"},
      {"empty file", "", "]失败: 第1行第1列, 缺少对象的结束返回符}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.File("datasource.config.json");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
    auto [v, err] = ReadConfigFile(path);
    EXPECT_FALSE(v.has_value());
    EXPECT_EQ(err.Text(), "解析配置文件[" + path + c.error);
    EXPECT_EQ(err.Text().find("S3cret"), std::string::npos);

    // The data-source loader and the application configuration pass it on
    // as it is.
    auto [n, derr] = LoadDataSourceConfigFromFile(path);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(derr.Text(), err.Text());
    testsupport::LogCapture log;
    EXPECT_FALSE(ReloadConfigFromAFile(path).has_value());
    EXPECT_NE(log.All().find(c.error), std::string::npos) << log.All();
    EXPECT_EQ(log.All().find("S3cret"), std::string::npos) << log.All();
  }
  auto [v, err] = ReadConfigFile(dir.File("none.json"));
  EXPECT_FALSE(v.has_value());
  EXPECT_TRUE(err);
}

// Configuration files are regular files of bounded size: a FIFO or a device
// is refused at once, without waiting for a writer or reading on.
TEST(ReadConfigFile, OnlyBoundedRegularFiles) {
  using Make = std::function<void(const std::string&)>;
  struct Case {
    const char* name;
    Make make;
    const char* error;  // after "<op> <path>: "; empty for none
  } cases[] = {
      {"FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"symlink to /dev/zero", [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); },
       "not a regular file"},
      {"directory", [](const std::string& p) { std::filesystem::create_directory(p); }, "not a regular file"},
      {"over the bound",
       [](const std::string& p) {
         std::ofstream(p, std::ios::binary) << "[\"" << std::string(utils::kConfigFileMaxBytes, 'x') << "\"]";
       },
       "larger than 4194304 bytes"},
      {"regular", [](const std::string& p) { std::ofstream(p) << R"({"datasource": []})"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir exe;
    const std::string path = exe.File("datasource.config.json");
    c.make(path);
    const bool refusal = *c.error != '\0';
    bool refused = !refusal;
    auto [v, err] = ReadConfigFile(path, &refused);
    EXPECT_EQ(refused, refusal);
    EXPECT_EQ(v.has_value(), !refusal);
    if (refusal) {
      EXPECT_EQ(err.Text().substr(err.Text().find(": ") + 2), c.error);
    }
    // The data-source search ends the start-up on it.
    auto load = LoadDataSourceConfigForStartup(exe.path());
    EXPECT_EQ(load.refused, refusal);
    EXPECT_EQ(load.err.Text(), err.Text());
  }
}

}  // namespace
}  // namespace PrjConf
