// Configuration files: a parse error names the file, line and column and
// never the text near it; connection strings in messages are masked.
#include "configfile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "datasource.h"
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

TEST(MaskConnStrings, EveryUserPasswordShapeIsMasked) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"u:pw@tcp(h:1)/db", "u:***@tcp(h:1)/db"},
      {R"("connstring": "tollgate:S3cret@tcp(127.0.0.1:3306)/m?x=1")",
       R"("connstring": "tollgate:***@tcp(127.0.0.1:3306)/m?x=1")"},
      {"a u:p:w@unix(/run/s)/d and v:q@tcp(h)/e", "a u:***@unix(/run/s)/d and v:***@tcp(h)/e"},
      {"u:p@ss@tcp(h)/d", "u:***@tcp(h)/d"},
      {"no password u@tcp(h)/d", "no password u@tcp(h)/d"},
      // Any "user:password@" shape, whatever follows and whatever the
      // password holds.
      {"mail a:b@example.com", "mail a:***@example.com"},
      {"u:pw@/db and u:pw@h:1/db", "u:***@/db and u:***@h:1/db"},
      {"ws://u:pw@h:1/x?a=b and ws://h/x", "ws://u:***@h:1/x?a=b and ws://h/x"},
      {"dsn=u:p(w),=<[{@tcp(h)/d)", "dsn=u:***@tcp(h)/d)"},
      {R"({"c":"u:p\"w@tcp(h)/d","d":"x"})", R"({"c":"u:***@tcp(h)/d","d":"x"})"},
      {"u:p@w@h/d", "u:***@h/d"},
      {"user 'root'@'localhost' (using password: YES)", "user 'root'@'localhost' (using password: YES)"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskConnStrings(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace PrjConf
