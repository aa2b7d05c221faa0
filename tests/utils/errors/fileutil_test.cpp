#include "fileutil.h"

#include <gtest/gtest.h>

#include <sstream>

#include "temp_dir.h"

using namespace utils;

namespace {

TEST(Paths, Splitting) {
  struct {
    const char* in;
    const char* base;
    const char* dir;
    const char* noExt;
    const char* name;
  } cases[] = {
      {"C:\\a\\b\\", "b", "C:/a/b", "C:\\a\\b\\", "b"},
      {"a/b.c", "b.c", "a", "a/b", "b"},
      {"", ".", ".", "", "."},
      {"///", "/", "/", "///", "/"},
      {"log\\app.log", "app.log", "log", "log\\app", "app"},
      {"app.log", "app.log", ".", "app", "app"},
      {"a/b.c/d", "d", "a/b.c", "a/b.c/d", "d"},
      {"a\\b.c\\d", "d", "a/b.c", "a\\b", "d"},
      {"file.tar.gz", "file.tar.gz", ".", "file.tar", "file.tar"},
      {"D:\\srv\\server.exe", "server.exe", "D:/srv", "D:\\srv\\server", "server"},
      {".hidden", ".hidden", ".", "", ""},
      {"log/app-%E.log", "app-%E.log", "log", "log/app-%E", "app-%E"},
      {"/x/./y/../z.txt", "z.txt", "/x", "/x/./y/../z", "z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathBase(c.in), c.base) << c.in;
    EXPECT_EQ(ExtractFilePath(c.in), c.dir) << c.in;
    EXPECT_EQ(DeleteFileNameExt(c.in), c.noExt) << c.in;
    EXPECT_EQ(ExtractFileNameWithOutPathAndExt(c.in), c.name) << c.in;
  }
}

TEST(Paths, ProgramLocation) {
  auto [dir, err] = GetCurrentDirectory();
  ASSERT_FALSE(err);
  EXPECT_EQ(dir[0], '/');
  EXPECT_EQ(GetExecuteFileName(), "utils_errors_fileutil_test");
  EXPECT_TRUE(FileIsExists(AppDir() + "/" + GetExecuteFileName()));
  EXPECT_EQ(LogDir, "log/");
}

TEST(Files, CreateWriteReadExist) {
  testsupport::TempDir tmp;
  std::string f = tmp.File("a/b/c/data.txt");
  EXPECT_FALSE(FileIsExists(f));
  EXPECT_EQ(PathExists(f), std::make_pair(false, Error()));
  EXPECT_TRUE(NewFileData(f, "x").second);  // directory missing
  ASSERT_FALSE(ForceCreateFilePath(f));
  EXPECT_FALSE(ForceCreateFilePath(f));  // exists already
  EXPECT_EQ(NewFileData(f, "a much longer first content").first, 27);
  auto [n, err] = NewFileData(f, "new");
  EXPECT_EQ(n, 3);
  EXPECT_FALSE(err);
  EXPECT_EQ(ReadFile(f).first, "new");
  EXPECT_TRUE(ReadFile(tmp.File("missing")).second);
  EXPECT_TRUE(ForceCreatePath(tmp.File("p/q")));
  EXPECT_TRUE(ForceCreatePath(tmp.File("p/q")));
  EXPECT_FALSE(ForceCreatePath(f + "/sub"));  // a file is in the way
  auto [ok, perr] = PathExists(f + "/sub");  // not a directory
  EXPECT_FALSE(ok);
  EXPECT_TRUE(perr);
}

TEST(Files, ReadPerLine) {
  auto run = [](const std::string& text, int stopAt, std::vector<std::string>* seen) {
    std::istringstream in(text);
    return ReadPerLine(in, [&](int64_t i, std::string_view line) {
      if (i == stopAt) return false;
      seen->emplace_back(line);
      return true;
    });
  };
  std::vector<std::string> seen;
  EXPECT_EQ(run("one\r\ntwo\nthree", 1, &seen).first, 1);
  EXPECT_EQ(seen, std::vector<std::string>{"one"});
  seen.clear();
  EXPECT_EQ(run("one\r\ntwo\n\nthree", -1, &seen).first, 4);
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "", "three"}));
  seen.clear();
  EXPECT_EQ(run("", -1, &seen).first, 0);
  // A line longer than the buffer arrives in pieces.
  std::string longLine(5000, 'x');
  EXPECT_EQ(run(longLine + "\nend\n", -1, &seen).first, 3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].size(), 4096u);
  EXPECT_EQ(seen[1].size(), 904u);
  EXPECT_EQ(seen[2], "end");
}

TEST(Files, HumanFilesizeU) {
  EXPECT_EQ(HumanFilesizeU(0), "0 B");
  EXPECT_EQ(HumanFilesizeU(1024), "1024 B");
  EXPECT_EQ(HumanFilesizeU(1025), "1.00 KB ");
  EXPECT_EQ(HumanFilesizeU(3 * MB / 2), "1.50 MB ");
  EXPECT_EQ(HumanFilesizeU(5 * GB), "5.00 GB ");
  EXPECT_EQ(HumanFilesizeU(2 * TB), "2.00 TB ");
}

}  // namespace
