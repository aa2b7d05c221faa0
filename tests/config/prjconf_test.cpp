// Start-up frame, command-line options and the search for the application
// configuration, run from working directories of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cmdline.h"
#include "fileutil.h"
#include "panic_guard.h"
#include "log_capture.h"
#include "prjconf.h"
#include "temp_dir.h"

namespace PrjConf {
namespace {

// The parent directories come first because ofstream creates none. The path needs a directory
// part, which the callers here give. The stream is a temporary, so the text is flushed and the
// file closed before the search reads it.
void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// The search builds a file name from the running binary, so expected names are computed the same
// way and survive a renamed test program.
std::string Program() { return utils::ExtractFileNameWithOutPathAndExt(utils::GetExecuteFileName()); }

TEST(LocalConfigSearch, CandidateOrder) {
  // The order is the precedence: the program's own name beats app.config.json, and plain relative
  // names, which depend on the working directory, stand both first and last around those of the
  // program's directory.
  EXPECT_EQ(LocalConfigCandidates("/opt/srv", "server"),
            (std::vector<std::string>{"server.config.json", "/opt/srv/server.config.json", "/opt/srv/app.config.json",
                                      "/opt/srv/config/app.config.json", "config/app.config.json",
                                      "app.config.json"}));
}

TEST(LocalConfigSearch, EachCandidateIsFoundFromAnotherWorkingDirectory) {
  testsupport::TempDir exe;
  const std::string e = exe.path();
  struct Case {
    std::string file;    // where the file is put
    std::string logged;  // how the search names it
  };
  const Case cases[] = {
      {"CWD/server.config.json", "server.config.json"},
      {e + "/server.config.json", e + "/server.config.json"},
      {e + "/app.config.json", e + "/app.config.json"},
      {e + "/config/app.config.json", e + "/config/app.config.json"},
      {"CWD/config/app.config.json", "config/app.config.json"},
      {"CWD/app.config.json", "app.config.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    // A new working directory each round; the relative candidates are looked up against it.
    testsupport::TempDir cwd(true);
    // The rfind at position 0 is a prefix test, and 4 is the length of "CWD/":
    // "CWD/config/app.config.json" becomes config/app.config.json below the temporary directory.
    // Other entries are full paths already.
    std::string file = c.file.rfind("CWD/", 0) == 0 ? cwd.File(c.file.substr(4)) : c.file;
    // Each file holds its own expected name, so the value read back proves which candidate was
    // loaded.
    WriteText(file, R"({"which": ")" + c.logged + "\"}");
    testsupport::LogCapture log;
    auto v = ReloadConfigFromLocalIn(e, "server");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->StringByName("which", ""), c.logged);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"INFO 加载配置文件成功:" + c.logged});
    // The program's directory outlives the round. Left there, its server.config.json would win
    // over the app.config.json of the next case.
    std::filesystem::remove(file);
  }
}

TEST(LocalConfigSearch, BrokenCandidatesAreLoggedAndPassedOver) {
  testsupport::TempDir exe;
  testsupport::TempDir cwd(true);
  WriteText(cwd.File("server.config.json"), "{not json");               // 1: does not parse
  std::filesystem::create_directories(exe.File("server.config.json"));  // 2: a directory
  WriteText(exe.File("app.config.json"), R"({"http": {"addr": ":8080"}})");
  WriteText(cwd.File("app.config.json"), R"({"http": {"addr": ":9999"}})");  // 6: later, not used

  testsupport::LogCapture log;
  auto v = ReloadConfigFromLocalIn(exe.path(), "server");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->StringByPath("http.addr", ""), ":8080");
  auto lines = log.Lines();
  // One line each for the two broken candidates and one for the third, which loads and ends the
  // search, so the later file with :9999 leaves no trace.
  ASSERT_EQ(lines.size(), 3u) << log.All();
  EXPECT_EQ(lines[0].rfind("EROR 加载配置文件[server.config.json]出现异常:", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("EROR 加载配置文件[" + exe.File("server.config.json") + "]出现异常:", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "INFO 加载配置文件成功:" + exe.File("app.config.json"));
}

TEST(LoadConfigFromAnyWhere, LocalFileBecomesAppConfigAndCentreIsNeverAsked) {
  std::atomic<int> centreCalls{0};
  // Stands in for the HTTP request and counts its uses. The next test sets an application id to
  // get the centre asked; this one sets none.
  SetConfigCentreGet([&](const std::string&) {
    ++centreCalls;
    return HttpGetReply{};
  });
  testsupport::TempDir cwd(true);
  {
    testsupport::LogCapture log;
    // The configuration is global to the process, so whatever an earlier test stored is cleared
    // first. With no file anywhere the search gives nothing and logs nothing.
    SetAppConfig(std::nullopt);
    EXPECT_FALSE(LoadConfigFromAnyWhere().has_value());
    EXPECT_FALSE(AppConfig().has_value());
    EXPECT_TRUE(log.Lines().empty()) << log.All();
  }
  // LoadConfigFromAnyWhere is given no name, so the file has to be called after the test binary.
  WriteText(cwd.File(Program() + ".config.json"), R"({"ws-url": "ws://127.0.0.1:9000/ws"})");
  testsupport::LogCapture log;
  auto v = LoadConfigFromAnyWhere();
  ASSERT_TRUE(v.has_value());
  ASSERT_TRUE(AppConfig().has_value());
  EXPECT_EQ(AppConfig()->Val(), v->Val());
  EXPECT_EQ(LocalConfig()->Val(), v->Val());
  EXPECT_EQ(AppConfig()->StringByName("ws-url", ""), "ws://127.0.0.1:9000/ws");
  EXPECT_EQ(centreCalls.load(), 0);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"INFO 加载配置文件成功:" + Program() + ".config.json"});
  // The hook holds a reference to centreCalls and must be gone before that local is.
  SetConfigCentreGet(nullptr);
  SetAppConfig(std::nullopt);
}

TEST(LoadConfigFromAnyWhere, CentreWhenItHasAnAppId) {
  testsupport::TempDir cwd(true);
  WriteText(cwd.File("app.config.json"), R"({"from": "local"})");
  ApiSvr().ApiSvrURL = "http://centre.test";
  ApiSvr().ApiSvrAppID = "a b";
  ApiSvr().ApiSvrTypeID = "7";
  std::vector<std::string> urls;
  // The hook returns this variable by reference capture, so assigning to it further down changes
  // the centre's answer without installing a new hook.
  HttpGetReply reply{404, "Not Found", "", {}};
  SetConfigCentreGet([&](const std::string& url) {
    urls.push_back(url);
    return reply;
  });
  {
    testsupport::LogCapture log;
    auto v = LoadConfigFromAnyWhere();  // the failure is logged, the search goes on
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->StringByName("from", ""), "local");
    // The blank in the application id "a b" is percent-encoded as a%20b, and file stays in the
    // query with an empty value.
    const std::string url = "http://centre.test/sys/conf/get?typeid=7&appid=a%20b&file=&exe=" + Program();
    ASSERT_EQ(urls, std::vector<std::string>{url});
    // The address shown masked: its query values may be secrets.
    const std::string shown = "http://centre.test/sys/conf/get?typeid=***&appid=***&file=&exe=***";
    // The log shows the same address with its values replaced; file= has no value, so no mask
    // appears there.
    EXPECT_TRUE(log.Has("WARN 加载API配置出现异常:配置中心读取(" + shown + ")出现异常:Not Found")) << log.All();
  }
  reply = HttpGetReply{200, "OK", R"({"from": "centre"})", {}};
  auto v = LoadConfigFromAnyWhere();
  ASSERT_TRUE(v.has_value());
  // A successful answer replaces the application configuration alone; the local one still holds
  // what the first search read.
  EXPECT_EQ(AppConfig()->StringByName("from", ""), "centre");
  EXPECT_EQ(LocalConfig()->StringByName("from", ""), "local");  // untouched by the centre

  SetConfigCentreGet(nullptr);
  // The centre's settings are global as well; left set, they would send later searches to the
  // centre.
  ApiSvr() = ApiSvrSettings{};
  SetAppConfig(std::nullopt);
}

TEST(CmdFlagPrepareUUIDFile, OptionsAreAcceptedAndChangeNothing) {
  CmdFlagPrepareUUIDFile();
  EXPECT_EQ(CommandLine().Lookup("uuidfile"), "");
  // Both spellings are covered: one dash with "=value", and two dashes with the value as the next
  // argument. What belongs to no option stays in Args.
  ASSERT_FALSE(CommandLine().Parse({"-uuidfile=/tmp/x.uuid", "--app-uuid", "abc", "rest"}));
  EXPECT_EQ(CommandLine().Lookup("uuidfile"), "/tmp/x.uuid");
  EXPECT_EQ(CommandLine().Lookup("app-uuid"), "abc");
  EXPECT_EQ(CommandLine().Args(), std::vector<std::string>{"rest"});
  EXPECT_EQ(CommandLine().Parse({"-nope"}).Text(), "flag provided but not defined: -nope");
  EXPECT_EQ(CommandLine().Parse({"-uuidfile"}).Text(), "flag needs an argument: -uuidfile");
  EXPECT_THROW(CmdFlagPrepareUUIDFile(), utils::Panic);  // registered once
}

// AppConfig is read by every request thread while a reload may swap it.
TEST(AppConfig, ReadFromEightThreadsWhileSwapped) {
  const char* json = R"({"http": {"addr": ":8080", "n": 42}, "ws-url": "ws://h/\u7ad9", "k\"q": "v\\w"})";
  auto [first, err] = wrapper::NewSVFromBuf(json);
  ASSERT_FALSE(err);
  ASSERT_TRUE(first.has_value());
  // Set before a reader starts, so a reader that finds no configuration has met a real gap and
  // counts it as bad.
  SetAppConfig(wrapper::SuperValue(*first));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 2000 && !stop; ++i) {
        // One result serves all reads of the round; a swap in between must not disturb it.
        auto cfg = AppConfig();
        if (!cfg) {
          ++bad;
          continue;
        }
        if (cfg->IntByPath("http.n", 0) != 42) ++bad;
        if (cfg->StringByPath("http.addr", "") != ":8080") ++bad;
        if (cfg->StringByName("ws-url", "") != "ws://h/站") ++bad;
        if (cfg->StringByName("k\"q", "") != "v\\w") ++bad;
        if (cfg->ValueByName("missing")) ++bad;
      }
    });
  }
  // Each swap installs a newly parsed value of the same text, so the readers' expectations hold
  // whichever one they get.
  for (int i = 0; i < 50; ++i) SetAppConfig(wrapper::NewSVFromBuf(json).first);  // swapped whole
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  SetAppConfig(std::nullopt);
}

// Standard error goes into the day's dump file under log/ between StartProj
// and DeferProj, and the application logger serves GlobalLogger. The line
// names the test process, so that a dump left behind can be told apart.
[[noreturn]] void StartAndDeferProj() {
  // Kept outside the block, so that the temporary directory is removed before exit is called with
  // the result.
  bool ok = false;
  {
    testsupport::TempDir cwd(true);
    StartProj();
    bool installed = AppLogger() && utils::GlobalLogger() == AppLogger();
    std::fputs(("into-the-dump-" + std::to_string(getppid()) + "\n").c_str(), stderr);
    // Flushed while the redirection still stands, so the marker goes to the dump file.
    std::fflush(stderr);
    DeferProj();
    // Read inside the block, before the working directory and the dump in it are removed.
    auto dump = utils::ReadFile(utils::GetRecFatalFile(utils::LogDir));
    std::fputs("back-on-stderr\n", stderr);
    ok = installed && !dump.second && dump.first.find("into-the-dump") != std::string::npos;
  }  // exit runs no destructor of this frame
  std::exit(ok ? 0 : 1);
}

TEST(StartProjDeathTest, RedirectsStandardErrorUntilDeferProj) {
  // This style runs the child by starting the test binary anew, instead of going on in a fork of a
  // process that may have had threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 0 carries the child's own checks; the text must arrive on the real standard error,
  // which shows that the redirection was undone.
  EXPECT_EXIT(StartAndDeferProj(), ::testing::ExitedWithCode(0), "back-on-stderr");
  // Nothing of the child stays under /tmp (other tests' directories may come
  // and go meanwhile).
  const std::string mark = "into-the-dump-" + std::to_string(getpid());
  std::error_code ec;
  for (const auto& d : std::filesystem::directory_iterator("/tmp", ec)) {
    if (!d.path().filename().string().starts_with("tavo-test-")) continue;
    // The error_code forms keep a directory that vanishes during the walk from throwing; the first
    // error just ends the walk of that directory.
    for (std::filesystem::recursive_directory_iterator f(d.path(), ec), end; !ec && f != end; f.increment(ec)) {
      if (!f->is_regular_file(ec)) continue;
      EXPECT_EQ(utils::ReadFile(f->path().string()).first.find(mark), std::string::npos) << f->path();
    }
  }
}

}  // namespace
}  // namespace PrjConf
