// The data-source registry: file search, entries, change and remove rules,
// and what GetDBConn / GetDBConnVarDBName open (opening reaches no server).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "blockcounter.h"
#include "datasource.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace PrjConf {
namespace {

void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

class DataSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* id : {"main", "logs", "x", "y"}) RemoveDatasource(id);
    SetOnDataSourceChanged([this](const std::string& id, int op) { changes_.emplace_back(id, op); });
  }
  void TearDown() override { SetOnDataSourceChanged(nullptr); }
  std::vector<std::pair<std::string, int>> changes_;
};

TEST_F(DataSourceTest, FileWithArrayOrObjectOfEntries) {
  testsupport::TempDir dir;
  WriteText(dir.File("a.json"), R"({"datasource": [
      {"id": "main", "connstring": "u:pw-s3cret@tcp(h:1)/main?parseTime=true", "field-prefix": "`",
       "field-suffix": "`"},
      {"id": "logs", "connstring": "u:pw-s3cret@tcp(h:1)/logs", "drivername": "mysql", "dbtype": "mariadb"},
      {"connstring": "u:pw-s3cret@tcp(h:1)/nope", "note": "no id"}]})");
  testsupport::LogCapture log;
  auto [n, err] = LoadDataSourceConfigFromFile(dir.File("a.json"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(n, 2);
  auto main = GetDataSource("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->driverName, "mysql");
  EXPECT_EQ(main->dbtype, "mysql");  // missing kind: the driver name
  EXPECT_EQ(GetDBConfigFieldPrefixAndSuffix("main"), std::make_pair(std::string("`"), std::string("`")));
  EXPECT_EQ(GetDataSource("logs")->dbtype, "mariadb");
  EXPECT_EQ(GetDBConfigFieldPrefixAndSuffix("nope"), std::make_pair(std::string(), std::string()));
  EXPECT_TRUE(log.Has(R"(WARN 加载失败{"connstring":…,"note":…})")) << log.All();
  EXPECT_TRUE(log.Has("INFO 加载数据源:2,配置文件[" + dir.File("a.json") + "]")) << log.All();
  EXPECT_EQ(log.All().find("s3cret"), std::string::npos) << log.All();
  EXPECT_EQ(changes_, (std::vector<std::pair<std::string, int>>{{"main", 2}, {"logs", 2}}));

  // An object of entries: member names play no part.
  WriteText(dir.File("b.json"), R"({"datasource": {"first": {"id": "x", "connstring": "u:p@tcp(h:1)/x"},
                                                    "second": {"id": "y", "connstring": "u:p@tcp(h:1)/y"}}})");
  EXPECT_EQ(LoadDataSourceConfigFromFile(dir.File("b.json")).first, 2);
  EXPECT_TRUE(GetDataSource("x") && GetDataSource("y"));
  EXPECT_FALSE(GetDataSource("first"));

  // Without "datasource" nothing is registered, and that is no error.
  WriteText(dir.File("c.json"), R"({"other": []})");
  auto [n3, err3] = LoadDataSourceConfigFromFile(dir.File("c.json"));
  EXPECT_EQ(n3, 0);
  EXPECT_FALSE(err3);
  EXPECT_EQ(LoadDataSourceConfigFromFile(dir.File("missing.json")).second.Text(),
            "配置文件(" + dir.File("missing.json") + ")不存在.");
}

// A refused entry is shown by its member names, never by a value: a
// secret may stand under any name and at any depth.
TEST_F(DataSourceTest, MisshapedFilesShowNoPassword) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> warnings;
  } cases[] = {
      // Its member values taken for entries.
      {"datasource as one entry", R"({"datasource": {"id": "main", "connstring": "u:pw-s3cret@tcp(h:1)/m"}})",
       {R"(WARN 加载失败"…")", R"(WARN 加载失败"…")"}},
      {"bare string entry", R"({"datasource": ["u:pw-s3cret@tcp(h:1)/m"]})", {R"(WARN 加载失败"…")"}},
      {"misspelt keys", R"({"datasource": [{"ID": "main", "connString": "u:pw-s3cret@tcp(h:1)/m"}]})",
       {R"(WARN 加载失败{"ID":…,"connString":…})"}},
      {"other spellings", R"({"datasource": [{"conn_string": "u:pw-s3cret@/m", "Password": "pw-s3cret"}]})",
       {R"(WARN 加载失败{"conn_string":…,"Password":…})"}},
      {"string under another key", R"({"datasource": [{"note": "ws://u:pw-s3cret@h/x"}]})",
       {R"(WARN 加载失败{"note":…})"}},
      {"apostrophe in the password", R"({"datasource": ["sp:it's s3cret@tcp(h:1)/m"]})", {R"(WARN 加载失败"…")"}},
      // No ':': a server message quoting the user would show the password.
      {"user holding '@'", R"({"datasource": [{"id": "main", "connstring": "kit@s3cret@tcp(h:1)/m"}]})", {}},
      {"nested array", R"({"datasource": [[{"c": "u:p(w)=,-s3cret@tcp(h:1)/m"}]]})", {R"(WARN 加载失败[…])"}},
      {"number and null", R"({"datasource": [7, null]})", {R"(WARN 加载失败…)", R"(WARN 加载失败…)"}},
      {"id not a string", R"({"datasource": [{"id": {"pw": "s3cret"}}]})", {R"(WARN 加载失败{"id":…})"}},
      {"empty id", R"({"datasource": [{"id": "", "pw": "s3cret"}]})", {R"(WARN 加载失败{"id":"","pw":…})"}},
      // Member names are masked as connection strings.
      {"secret as a member name", R"({"datasource": [{"u:s3cret@tcp(h:1)/m": 1, "ws://h/x?t=s3cret": 2}]})",
       {R"(WARN 加载失败{"u:***@tcp(h:1)/m":…,"ws://h/x?t=***":…})"}},
      {"parse error", R"({"datasource": [{"id": "main", "connstring": "u:pw-s3cret@tcp(h:1)/m" "x"}]})", {}},
      // Secrets under names that no list of spellings holds, nested too.
      {"nested object", R"({"datasource": [{"ID":"main","auth":{"user":"kit","password":"s3cret"}}]})",
       {R"(WARN 加载失败{"ID":…,"auth":…})"}},
      {"pw", R"({"datasource": [{"ID":"main","pw":"s3cret"}]})", {R"(WARN 加载失败{"ID":…,"pw":…})"}},
      {"db_password", R"({"datasource": [{"ID":"main","db_password":"s3cret"}]})",
       {R"(WARN 加载失败{"ID":…,"db_password":…})"}},
      {"secret", R"({"datasource": [{"ID":"main","secret":"s3cret"}]})", {R"(WARN 加载失败{"ID":…,"secret":…})"}},
      {"passphrase", R"({"datasource": [{"ID":"main","passphrase":"s3cret"}]})",
       {R"(WARN 加载失败{"ID":…,"passphrase":…})"}},
      {"nested array of objects", R"({"datasource": [{"opts":[{"connstring":"kit:s3cret"}]}]})",
       {R"(WARN 加载失败{"opts":…})"}},
      {"token", R"({"datasource": [{"Id":"main","accesstoken":"s3cret"}]})",
       {R"(WARN 加载失败{"Id":…,"accesstoken":…})"}},
      {"blank in a connection string without ':'",
       R"({"datasource": [{"ID":"main","conn":"kit s3cret@tcp(h:1)/m","drivername":"mysql"}]})",
       {R"(WARN 加载失败{"ID":…,"conn":…,"drivername":…})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(dir.File("d.json"), c.text);
    testsupport::LogCapture log;
    auto [n, err] = LoadDataSourceConfigFromFile(dir.File("d.json"));
    EXPECT_EQ(n, 0);
    std::vector<std::string> warnings;
    for (const auto& l : log.Lines()) {
      if (l.starts_with("WARN")) warnings.push_back(l);
    }
    EXPECT_EQ(warnings, c.warnings);
    EXPECT_EQ((log.All() + err.Text()).find("s3cret"), std::string::npos) << log.All() << err.Text();
  }
  EXPECT_FALSE(GetDataSource("main"));
  // Refused at start-up: credentials holding '@' but no ':'. A user name
  // holding '@' with its ':' is taken (the mariadb client takes it too).
  testsupport::TempDir exe;
  WriteText(exe.File("datasource.config.json"),
            R"({"datasource": [{"id": "main", "connstring": "kit@s3cret@tcp(h:1)/m"}, {"id": "logs",
                "connstring": "svc@corp:SvcPw9@tcp(h:1)/l"}, {"id": "x", "connstring": "kit;s3cret@tcp(h:1)/x"}]})");
  testsupport::LogCapture log;
  auto load = LoadDataSourceConfigForStartup(exe.path());
  EXPECT_TRUE(load.refused);
  EXPECT_EQ(load.n, 2);
  EXPECT_TRUE(log.Has("EROR 数据源[main]的连接字符串不合法: 用户名含有'@'(密码前应有':'), 不予加载")) << log.All();
  EXPECT_FALSE(GetDataSource("main"));
  ASSERT_TRUE(GetDataSource("logs"));
  EXPECT_EQ(GetDataSource("logs")->connectString, "svc@corp:SvcPw9@tcp(h:1)/l");
  EXPECT_TRUE(GetDataSource("x"));  // no '@' to misplace: the server refuses it (dbconn_db_test)
  EXPECT_EQ((log.All() + load.err.Text()).find("s3cret"), std::string::npos) << log.All() << load.err.Text();

  // Only that one refused: the start goes on.
  WriteText(exe.File("datasource.config.json"),
            R"({"datasource": [{"id": "logs", "connstring": "svc@corp:SvcPw9@tcp(h:1)/l"}]})");
  load = LoadDataSourceConfigForStartup(exe.path());
  EXPECT_FALSE(load.refused);
  EXPECT_FALSE(load.err) << load.err.Text();
  EXPECT_EQ(load.n, 1);
}

TEST_F(DataSourceTest, ChangeAndRemoveRules) {
  EXPECT_TRUE(ConfigDatasourceAll("main", "c1", "mysql", "", "p", "s"));
  // Same string, driver and kind: nothing changes, not even the prefix.
  EXPECT_FALSE(ConfigDatasourceAll("main", "c1", "mysql", "mysql", "p2", "s2"));
  EXPECT_EQ(GetDBConfigFieldPrefixAndSuffix("main").first, "p");
  // Another kind: everything is replaced.
  EXPECT_TRUE(ConfigDatasourceAll("main", "c1", "mysql", "mariadb", "p3", "s3"));
  EXPECT_EQ(GetDBConfigFieldPrefixAndSuffix("main"), std::make_pair(std::string("p3"), std::string("s3")));
  // An empty connection string removes.
  EXPECT_FALSE(ConfigDatasourceAll("main", "", "mysql", "", "", ""));
  EXPECT_FALSE(GetDataSource("main"));
  EXPECT_FALSE(RemoveDatasource("main"));
  EXPECT_EQ(changes_, (std::vector<std::pair<std::string, int>>{{"main", 2}, {"main", 1}, {"main", 3}}));

  // From a file: an entry with an id and an empty string removes and counts.
  ConfigDatasourceAll("logs", "c", "mysql", "", "", "");
  auto v = wrapper::NewSVFromBuf(R"([{"id": "logs", "connstring": ""}])").first;
  EXPECT_EQ(LoadDataSourceConfig(v), 1);
  EXPECT_FALSE(GetDataSource("logs"));
  EXPECT_EQ(LoadDataSourceConfig(std::nullopt), 0);
}

TEST_F(DataSourceTest, SearchTakesTheFirstExistingFile) {
  testsupport::TempDir exe;
  testsupport::TempDir cwd(true);
  auto [n0, err0] = LoadDataSourceConfigFromAnywhereIn(exe.path());
  EXPECT_EQ(n0, 0);
  EXPECT_EQ(err0.Text(), "找不到对应的配置文件[datasource.config.json].");

  const std::string good = R"({"datasource": [{"id": "x", "connstring": "u:p@tcp(h:1)/x"}]})";
  WriteText(cwd.File("config/datasource.config.json"), good);
  EXPECT_EQ(LoadDataSourceConfigFromAnywhereIn(exe.path()).first, 1);
  RemoveDatasource("x");
  // An earlier file that does not parse wins over a valid later one.
  WriteText(exe.File("config/datasource.config.json"), "{broken");
  auto [n, err] = LoadDataSourceConfigFromAnywhereIn(exe.path());
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(err);
  EXPECT_FALSE(GetDataSource("x"));
  WriteText(exe.File("datasource.config.json"), good);
  EXPECT_EQ(LoadDataSourceConfigFromAnywhereIn(exe.path()).first, 1);
}

TEST(GetDBNameFromConnString, FirstSlashToFirstQuestionMark) {
  const std::pair<const char*, const char*> cases[] = {
      {"u:p@tcp(h:1)/main?parseTime=true", "main"},
      {"u:p@tcp(h:1)/main", ""},
      {"u:p@tcp(h:1)?x=1/main", ""},
      {"u:p@tcp(h:1)/?x", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(GetDBNameFromConnString(in), out) << in;
}

TEST_F(DataSourceTest, OpeningPicksTheDatabaseSafely) {
  auto counter = utils::NewBlockCounter(4);
  dbutils::ConfigDBConnBlock(counter);
  // Not registered: the registry's message, and no slot taken.
  EXPECT_EQ(GetDBConn("none").second.Text(), "none对应的配置不完整, 连接字符串为空");
  EXPECT_EQ(GetDBConnVarDBName("none", "x").second.Text(), "[none]对应的配置不完整, 连接字符串为空");
  EXPECT_EQ(counter->UseCnt(), 0);

  ConfigDatasourceAll("main", "u:pw-s3cret@tcp(h:1)/main?parseTime=true", "mysql", "", "", "");
  ConfigDatasourceAll("x", "u:pw-s3cret@tcp(h:1)/main", "mysql", "", "", "");
  ConfigDatasourceAll("y", "u:pw-s3cret@tcp(h:1)/db_$dbname$?parseTime=true", "mysql", "", "", "");
  ConfigDatasourceAll("o", "u:pw-s3cret@tcp(h:2)/other", "mysql", "", "", "");
  ConfigDatasourceAll("s", "u:pw-s3cret@unix(/run/my.sock)/db_site_7?loc=Local", "mysql", "", "", "");
  struct Case {
    const char* id;
    const char* name;
    const char* opened;
  };
  const Case cases[] = {
      {"main", "", "main"},
      {"main", "other", "other"},
      {"x", "other", "other"},  // no "?": still handed to the connect call
      {"x", "db_site_7", "db_site_7"},
      {"y", "site_7", "db_site_7"},
      {"y", "", "db_$dbname$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + "/" + c.name);
    auto [conn, err] = GetDBConnVarDBName(c.id, c.name);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(conn->Pool()->Config().dbname, c.opened);
    EXPECT_NE(conn->Block(), nullptr);
  }
  EXPECT_EQ(counter->UseCnt(), 0);  // every connection above was closed
  auto [conn, err] = GetDBConn("main");
  ASSERT_FALSE(err);
  EXPECT_TRUE(conn->Pool()->Config().parseTime);
  EXPECT_EQ(conn->DriverName(), "mysql");
  conn.reset();

  // A name from a request is never spliced into the string, and only the
  // database of a registered data source is opened.
  const std::string tooLong(65, 'a');
  for (const std::string& bad : {std::string("other?allowAllFiles=true"), std::string("a/b"), std::string("x`;drop"),
                                 std::string("main db"), tooLong, std::string("information_schema"),
                                 std::string("mysql"), std::string("Other"), std::string("site_7"),
                                 std::string("db_$dbname$")}) {
    auto [c, e] = GetDBConnVarDBName("main", bad);
    EXPECT_EQ(c, nullptr) << bad;
    EXPECT_EQ(e.Text(), "[main]数据库名称不合法") << bad;
  }
  auto [c2, e2] = GetDBConnVarDBName("y", "a$dbname$");
  EXPECT_TRUE(e2);
  auto [c3, e3] = GetDBConnVarDBName("y", "other");  // db_other is no data source's
  EXPECT_EQ(e3.Text(), "[y]数据库名称不合法");
  for (const char* id : {"x", "y", "o", "s"}) RemoveDatasource(id);
  auto [c4, e4] = GetDBConnVarDBName("main", "other");  // its data source is gone
  EXPECT_EQ(e4.Text(), "[main]数据库名称不合法");
  EXPECT_EQ(counter->UseCnt(), 0);
  dbutils::ConfigDBConnBlock(nullptr);
}

}  // namespace
}  // namespace PrjConf
