/*
 * Checks the helpers for splitting paths, creating and reading files, opening only regular files,
 * reading lines and formatting sizes, mostly against real files in a temporary directory. The
 * opens beneath a root run twice, once with the kernel's walk and once with the one in user space.
 * Tests that must change the state of the whole process, such as its descriptor limit or its
 * standard streams, do so in a forked child; the child reports by exit status, which the parent
 * collects with waitpid.
 */
#include "fileutil.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <tuple>

#include "eventually.h"
#include "temp_dir.h"

using namespace utils;

namespace {

TEST(Paths, Splitting) {
  // Base and dir come back with forward slashes, while noExt keeps the input's separators. The
  // extension is cut at the last dot after the last '/', and a backslash does not end that search:
  // a/b.c/d stays whole, but a\b.c\d becomes a\b. A name that is all extension, such as .hidden,
  // leaves an empty string.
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
  // This is the name of the test's own executable, so renaming the build target means changing it
  // here too.
  EXPECT_EQ(GetExecuteFileName(), "utils_errors_fileutil_test");
  EXPECT_TRUE(FileIsExists(AppDir() + "/" + GetExecuteFileName()));
  EXPECT_EQ(LogDir, "log/");
}

TEST(Files, CreateWriteReadExist) {
  testsupport::TempDir tmp;
  std::string f = tmp.File("a/b/c/data.txt");
  EXPECT_FALSE(FileIsExists(f));
  // A missing file is an answer, not an error; compare the path below a regular file at the end of
  // this test, which gives false together with an error.
  EXPECT_EQ(PathExists(f), std::make_pair(false, Error()));
  EXPECT_TRUE(NewFileData(f, "x").second);  // directory missing
  // The two creators report in opposite senses: this one gives an error, so false is success,
  // while ForceCreatePath gives true on success.
  ASSERT_FALSE(ForceCreateFilePath(f));
  EXPECT_FALSE(ForceCreateFilePath(f));  // exists already
  // The long text goes first so that the second write shows truncation: 27 bytes, then 3, and the
  // file must read back as just "new".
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

// What is no regular file is refused at once by the readers and writers of
// named files: a FIFO without a peer would hold open() for ever.
TEST(Files, NoRegularFileIsRefusedWithoutWaiting) {
  testsupport::TempDir tmp;
  const std::string fifo = tmp.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkdir(tmp.File("dir").c_str(), 0700), 0);
  // The link itself is followed; what counts is the type of its target, here a character device
  // that would never reach an end of file.
  ASSERT_EQ(symlink("/dev/zero", tmp.File("zero").c_str()), 0);
  for (const std::string name : {"fifo", "dir", "zero"}) {
    SCOPED_TRACE(name);
    const std::string path = tmp.File(name);
    const std::string refusal = "open " + path + ": not a regular file";
    bool refused = false;
    EXPECT_EQ(ReadRegularFile(path, 100, &refused).second.Text(), refusal);
    EXPECT_TRUE(refused);
    EXPECT_EQ(NewFileData(path, "x").second.Text(), refusal);
    auto [fd, err] = OpenRegularFileToWrite(path, O_WRONLY | O_APPEND, 0600);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(err.Text(), refusal);
  }
  // A regular file is taken, and its descriptor blocks as usual.
  auto [fd, err] = OpenRegularFileToWrite(tmp.File("f"), O_WRONLY | O_APPEND, 0600);
  ASSERT_GE(fd, 0) << err.Text();
  // O_ACCMODE is in the mask because the access mode is a field and not a single bit; O_NONBLOCK
  // is there to show that it is off.
  EXPECT_EQ(fcntl(fd, F_GETFL) & (O_NONBLOCK | O_APPEND | O_ACCMODE), O_APPEND | O_WRONLY);
  close(fd);
}

// Runs the test body walking in the kernel and in user space.
class Beneath : public ::testing::TestWithParam<bool> {
 protected:
  // The switch is reached by reference and outlives the test, so TearDown sets it back to true for
  // whatever runs next.
  void SetUp() override { detail::OpenBeneathInKernel() = GetParam(); }
  void TearDown() override { detail::OpenBeneathInKernel() = true; }
};
INSTANTIATE_TEST_SUITE_P(Walks, Beneath, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Kernel" : "UserSpace"; });

// Beneath a root: links that stay beneath it are followed, every way out
// is refused, and so is anything but a regular file.
TEST_P(Beneath, OpenRegularFileBeneathStaysBeneathItsRoot) {
  testsupport::TempDir tmp;
  const std::string r = tmp.File("root");
  ASSERT_EQ(mkdir(r.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((r + "/d").c_str(), 0700), 0);
  ASSERT_TRUE(NewFileData(r + "/d/f.txt", "inside").second.ok());
  // This file has to exist: a walk that got out would then return a descriptor and not merely fail
  // on a missing name.
  ASSERT_TRUE(NewFileData(tmp.File("secret"), "outside").second.ok());
  ASSERT_EQ(mkfifo((r + "/fifo").c_str(), 0600), 0);
  // Each pair is target, then link name. A relative target counts from the directory that holds
  // the link: d/up means root/f.txt, which is missing but still inside, while dots goes into d,
  // back to the root and then one above it.
  const std::pair<const char*, const char*> links[] = {
      {"d/f.txt", "in"},          {"in", "twice"},       {"d", "dirlink"},
      {"../f.txt", "d/up"},       {"../secret", "out"},  {"..", "parent"},
      {"d/../../secret", "dots"}, {"/etc/passwd", "abs"}, {"loop", "loop"},
      {"/dev/zero", "dev"},       {"fifo", "tofifo"},
  };
  for (auto [target, name] : links) ASSERT_EQ(symlink(target, (r + "/" + name).c_str()), 0) << name;
  // Exactly one of body and error is set. A leading slash in rel is taken from the root, so
  // /d//./f.txt opens, whereas a link whose target is absolute is refused as leaving it. A
  // trailing slash demands a directory, hence "Not a directory" for d/f.txt/.
  struct Case {
    const char* rel;
    const char* body;   // read when taken
    const char* error;  // after "open <rel>: " when refused
    bool isDir;
  } cases[] = {
      {"d/f.txt", "inside", nullptr, false},
      {"/d//./f.txt", "inside", nullptr, false},
      {"in", "inside", nullptr, false},
      {"twice", "inside", nullptr, false},
      {"dirlink/f.txt", "inside", nullptr, false},
      {"d/up", nullptr, "No such file or directory", false},  // root/f.txt
      {"d/../d/f.txt", "inside", nullptr, false},
      {"out", nullptr, "outside the root", false},
      {"parent/secret", nullptr, "outside the root", false},
      {"dots", nullptr, "outside the root", false},
      {"../secret", nullptr, "outside the root", false},
      {"abs", nullptr, "outside the root", false},
      {"dev", nullptr, "outside the root", false},
      {"loop", nullptr, "Too many levels of symbolic links", false},
      {"fifo", nullptr, "not a regular file", false},
      {"tofifo", nullptr, "not a regular file", false},
      {"d", nullptr, "not a regular file", true},
      {"", nullptr, "not a regular file", true},
      {"d/f.txt/x", nullptr, "Not a directory", false},
      {"d/f.txt/", nullptr, "Not a directory", false},
      {"in/", nullptr, "Not a directory", false},
      {"d/", nullptr, "not a regular file", true},
      {"missing", nullptr, "No such file or directory", false},
  };
  // O_PATH gives a handle that serves as the starting point of a walk but cannot itself be read.
  const int rootFd = open(r.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(rootFd, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    int64_t size = -1;
    // Starts as the opposite of the expected value, so a refusal that forgets to set it fails the
    // check below.
    bool isDir = !c.isDir;
    auto [fd, err] = OpenRegularFileBeneath(rootFd, c.rel, &size, nullptr, &isDir);
    if (c.body) {
      ASSERT_GE(fd, 0) << err.Text();
      EXPECT_EQ(size, static_cast<int64_t>(strlen(c.body)));
      char buf[32] = {};
      // One byte is held back so that the zeroed buffer stays terminated for the string
      // comparison.
      EXPECT_EQ(read(fd, buf, sizeof buf - 1), size);
      EXPECT_STREQ(buf, c.body);
      close(fd);
      continue;
    }
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(err.Text(), std::string("open ") + c.rel + ": " + c.error);
    EXPECT_EQ(isDir, c.isDir);
  }
  close(rootFd);
}

// The walk holds one descriptor at a time (a child with a handful free
// opens a file 60 directories deep, and climbs back up in it), and bounds
// the steps it takes: more than 64 steps, or links expanding without end.
TEST_P(Beneath, OpenRegularFileBeneathIsBounded) {
  testsupport::TempDir tmp;
  const std::string r = tmp.File("root");
  std::string rel, deep = r;
  ASSERT_EQ(mkdir(r.c_str(), 0700), 0);
  for (int i = 0; i < 60; i++) {
    rel += "d/";
    deep += "/d";
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  }
  ASSERT_TRUE(NewFileData(deep + "/f", "deep").second.ok());
  ASSERT_TRUE(NewFileData(r + "/f", "top").second.ok());
  // Each link adds a trip down 60 and back up: 40 of them expand to about
  // 5 000 steps, one more is past the kernel's bound.
  std::string trip;
  for (int i = 0; i < 60; i++) trip += "d/";
  for (int i = 0; i < 60; i++) trip += "../";
  // l0 leads to the file f and each later link to the one before it, so opening lN follows N + 1
  // links.
  for (int i = 0; i <= 41; i++) {
    const std::string target = trip + (i == 0 ? "f" : "l" + std::to_string(i - 1));
    ASSERT_EQ(symlink(target.c_str(), (r + "/l" + std::to_string(i)).c_str()), 0);
  }
  const int rootFd = open(r.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(rootFd, 0);
  // The limit set below holds for a whole process, so it is lowered in a child. Its exit code
  // names the step that failed: 10 for setting the limit, 11 for the deep open, 12 for the climb.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int top = 0;
    for (int fd = 0; fd < 1024; fd++)
      if (fcntl(fd, F_GETFD) != -1) top = fd;
    // The limit is one above the highest number allowed. With top at 5 it becomes 9, leaving 6, 7
    // and 8 besides any gaps lower down; a walk that kept a descriptor for each of the 60 levels
    // would run out.
    const rlimit few{static_cast<rlim_t>(top + 4), static_cast<rlim_t>(top + 4)};
    if (setrlimit(RLIMIT_NOFILE, &few) != 0) _exit(10);
    auto [fd, err] = OpenRegularFileBeneath(rootFd, rel + "f");
    if (fd < 0) _exit(11);
    close(fd);
    // Goes down 60 levels, up one and down again: 63 steps with the file name, still within 64.
    std::tie(fd, err) = OpenRegularFileBeneath(rootFd, rel + "../d/f");
    if (fd < 0) _exit(12);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The first path has 60 + 4 + 1 = 65 steps. Its 61st directory does not exist, yet the error is
  // about length, so the bound must win over the missing name. Opening l39 follows 40 links of 121
  // steps, 4840 in all, which the kernel's walk accepts and the user-space walk refuses; l41 needs
  // 42 links and fails in both.
  struct Case {
    std::string rel;
    const char* error;  // nullptr: "top" is read
  } cases[] = {
      {rel + "d/d/d/d/x", "File name too long"},
      {"d/d/d/../../../f", nullptr},
      {"l0", nullptr},
      {"l39", GetParam() ? nullptr : "Too many levels of symbolic links"},
      {"l41", "Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    const auto start = std::chrono::steady_clock::now();
    auto [fd, err] = OpenRegularFileBeneath(rootFd, c.rel);
    // Applies to refusals as well as successes: a walk may not spend long on expanding links
    // before it gives up.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200) * testsupport::Slowness());
    if (!c.error) {
      ASSERT_GE(fd, 0) << err.Text();
      char buf[8] = {};
      EXPECT_EQ(read(fd, buf, sizeof buf - 1), 3);
      EXPECT_STREQ(buf, "top");
      close(fd);
      continue;
    }
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(err.Text(), "open " + c.rel + ": " + c.error);
  }
  close(rootFd);
}

// In a child: closed standard streams get /dev/null, open ones are kept.
TEST(Files, ClosedStandardStreamsGetDevNull) {
  struct stat null {};
  ASSERT_EQ(stat("/dev/null", &null), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct stat out {};
    // Taken before anything is closed, to prove afterwards by inode and device that descriptor 1
    // is still the same file.
    fstat(1, &out);
    close(0);
    close(2);
    OpenClosedStandardFds();
    struct stat st[3] {};
    for (int fd = 0; fd < 3; fd++) {
      if (fstat(fd, &st[fd]) != 0) _exit(10 + fd);
    }
    // st_rdev identifies the device behind a node and has a meaning only for device files, hence
    // the S_ISCHR test beside it.
    const bool isNull0 = st[0].st_rdev == null.st_rdev && S_ISCHR(st[0].st_mode);
    const bool isNull2 = st[2].st_rdev == null.st_rdev && S_ISCHR(st[2].st_mode);
    const bool kept1 = st[1].st_ino == out.st_ino && st[1].st_dev == out.st_dev;
    const bool modes = (fcntl(0, F_GETFL) & O_ACCMODE) == O_RDONLY && (fcntl(2, F_GETFL) & O_ACCMODE) == O_WRONLY;
    // The next file opened takes a number above them.
    const int next = open("/dev/null", O_RDONLY);
    _exit(isNull0 && isNull2 && kept1 && modes && next > 2 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Files, ReadPerLine) {
  auto run = [](const std::string& text, int stopAt, std::vector<std::string>* seen) {
    std::istringstream in(text);
    // The callback gets a zero-based index and stops the reading by returning false; a stopAt of
    // -1 matches no index, so everything is read.
    return ReadPerLine(in, [&](int64_t i, std::string_view line) {
      if (i == stopAt) return false;
      seen->emplace_back(line);
      return true;
    });
  };
  std::vector<std::string> seen;
  // The line at which the callback stops is not counted: index 0 is accepted, index 1 refused,
  // result 1.
  EXPECT_EQ(run("one\r\ntwo\nthree", 1, &seen).first, 1);
  EXPECT_EQ(seen, std::vector<std::string>{"one"});
  seen.clear();
  // Both line endings are stripped, an empty line counts, and so does a last line without an end.
  EXPECT_EQ(run("one\r\ntwo\n\nthree", -1, &seen).first, 4);
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "", "three"}));
  seen.clear();
  EXPECT_EQ(run("", -1, &seen).first, 0);
  // A line longer than the buffer arrives in pieces.
  std::string longLine(5000, 'x');
  // The pieces count as lines of their own: 5000 = 4096 + 904 makes two, and "end" is the third.
  // The final newline adds no empty line.
  EXPECT_EQ(run(longLine + "\nend\n", -1, &seen).first, 3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].size(), 4096u);
  EXPECT_EQ(seen[1].size(), 904u);
  EXPECT_EQ(seen[2], "end");
}

TEST(Files, HumanFilesizeU) {
  EXPECT_EQ(HumanFilesizeU(0), "0 B");
  // A unit is left only when its limit is exceeded, so 1024 stays in bytes and 1025 becomes 1.00
  // KB. The larger units carry a trailing space, bytes do not.
  EXPECT_EQ(HumanFilesizeU(1024), "1024 B");
  EXPECT_EQ(HumanFilesizeU(1025), "1.00 KB ");
  EXPECT_EQ(HumanFilesizeU(3 * MB / 2), "1.50 MB ");
  EXPECT_EQ(HumanFilesizeU(5 * GB), "5.00 GB ");
  EXPECT_EQ(HumanFilesizeU(2 * TB), "2.00 TB ");
}

}  // namespace
