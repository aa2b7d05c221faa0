/*
 * Works on paths as text, finds the program's own location, and opens, reads and writes files
 * through descriptors, giving most failures back as Error values. The opening functions let only
 * regular files through: they check what a descriptor really refers to, because a name may change
 * between the look and the open. Opening beneath a root asks the kernel to confine the lookup and
 * falls back to a walk in user space; both end in an O_PATH descriptor, which is checked and then
 * reopened for reading. A descriptor returned to a caller is the caller's to close.
 */
#include "fileutil.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

namespace utils {

namespace {

bool IsSep(char c) { return c == '/' || c == '\\'; }

std::string ReadLink(const char* path) {
  std::string buf(256, '\0');
  while (true) {
    ssize_t n = readlink(path, buf.data(), buf.size());
    if (n < 0) return "";
    // readlink cuts a long target silently and adds no null, so a completely filled buffer may
    // hold only part of it. The result is taken only when room was left over; otherwise the buffer
    // doubles and the link is read again.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// argv[0] of this process.
std::string CommandLineFirstWord() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string word;
  if (f) std::getline(f, word, '\0');
  // An unreadable or empty command line falls back to the path of the executable.
  if (word.empty()) word = ReadLink("/proc/self/exe");
  return word;
}

// Extension as the text from the last "." that no "/" follows.
std::string_view Ext(std::string_view path) {
  // "x.tar.gz" gives ".gz". For "a.b/c" the scan from the end meets the "/" before the dot, so
  // there is no extension. A name such as ".conf" is extension as a whole.
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; i--)
    if (path[i - 1] == '.') return path.substr(i - 1);
  return {};
}

}  // namespace

// The number is a parameter because some callers hold a saved or returned code, which errno may no
// longer match.
Error SysError(std::string_view op, std::string_view path, int err) {
  return Errorf("%s %s: %s", op, path, std::strerror(err));
}

std::pair<std::string, Error> GetCurrentDirectory() {
  std::string exe = ReadLink("/proc/self/exe");
  if (exe.empty()) return {"", SysError("readlink", "/proc/self/exe", errno)};
  return {ExtractFilePath(exe), Error()};
}

std::string GetExecuteFileDirectory() { return GetCurrentDirectory().first; }

const std::string& AppDir() {
  // Found once and never freed, so the reference stays usable while static objects are destroyed
  // at exit. A failed lookup is kept too, as an empty string.
  static const auto* dir = new std::string(GetExecuteFileDirectory());
  return *dir;
}

std::string GetExecuteFileName() {
  static const auto* word = new std::string(CommandLineFirstWord());
  return PathBase(*word);
}

std::string PathBase(std::string_view path) {
  // Empty text gives ".", text of separators alone gives "/", and trailing separators don't count:
  // "/a/b//" gives "b".
  if (path.empty()) return ".";
  while (!path.empty() && IsSep(path.back())) path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t i = path.size();
  while (i > 0 && !IsSep(path[i - 1])) i--;
  return std::string(path.substr(i));
}

// Works on the text alone and follows no links. "/a/./b/../../../c" becomes "/c": the first two
// ".." drop b and a, the third has nothing above the root to drop. The relative "a/../../b"
// becomes "../b". The parts are views into path, joined only at the end.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view p = path.substr(i, j - i);
    i = j + 1;
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      // A ".." already kept at the front of a relative path can't be cancelled by another one, so
      // "../.." keeps both.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;
    }
    parts.push_back(p);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  // A relative path whose steps cancel out, such as "a/..", names the current directory.
  return out.empty() ? "." : out;
}

std::string ExtractFilePath(std::string_view path) {
  std::string p(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  // The slash is kept in the cut so that "/f" gives "/" and not the empty text, which CleanPath
  // would turn into ".". Backslashes were changed first: "d\e\f.txt" gives "d/e".
  return CleanPath(std::string_view(p).substr(0, slash + 1));
}

std::string DeleteFileNameExt(std::string_view path) {
  std::string_view ext = Ext(path);
  return std::string(path.substr(0, path.size() - ext.size()));
}

std::string ExtractFileNameWithOutPathAndExt(std::string_view path) {
  std::string base = PathBase(path);
  std::string_view ext = Ext(path);
  // Ext looks at the whole path and splits at "/" only, while PathBase splits at "\" too, so the
  // extension may not belong to the base name. It is cut only when the base really ends in it:
  // "/x/a.tar.gz" gives "a.tar", and "a.b\c" stays "c".
  if (!ext.empty() && base.size() >= ext.size() && std::string_view(base).substr(base.size() - ext.size()) == ext)
    base.resize(base.size() - ext.size());
  return base;
}

std::pair<bool, Error> PathExists(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return {true, Error()};
  // Only a plain "no such entry" counts as a sure no; other failures, such as a directory that may
  // not be searched, come back as an error. FileIsExists answers false for both.
  if (errno == ENOENT) return {false, Error()};
  return {false, SysError("stat", path, errno)};
}

bool FileIsExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

namespace {

// Returns 0 or an errno value. Parents are made first by recursion: "/a/b/" is trimmed to "/a/b",
// the call for "/a" finds its slash at index 0 and stops there, then both directories are made on
// the way back.
int MkdirAll(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    int e = MkdirAll(p.substr(0, slash));
    if (e != 0) return e;
  }
  if (mkdir(p.c_str(), 0777) != 0) {
    int e = errno;
    // Another thread or process may have made the directory since the stat above; that counts as
    // success as long as it is a directory.
    if (e == EEXIST && stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return e;
  }
  return 0;
}

}  // namespace

bool ForceCreatePath(const std::string& path) { return !path.empty() && MkdirAll(path) == 0; }

Error ForceCreateFilePath(const std::string& path) {
  // Makes the directory that is to hold path, not path itself. A bare file name gives ".", which
  // needs no making.
  std::string dir = ExtractFilePath(path);
  if (FileIsExists(dir)) return Error();
  int e = MkdirAll(dir);
  if (e != 0) return SysError("mkdir", dir, e);
  return Error();
}

namespace {

// Reads fd to its end into out and closes it; past maxBytes it stops and
// sets tooLarge. The error of a failed read (out keeps what came before).
Error ReadToEnd(int fd, const std::string& path, size_t maxBytes, std::string& out, bool& tooLarge) {
  tooLarge = false;
  char buf[65536];
  Error err;
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = SysError("read", path, errno);
      break;
    }
    if (n == 0) break;
    // Checked before appending, so out never grows past maxBytes. A file of exactly maxBytes
    // passes; one byte more sets tooLarge.
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      tooLarge = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return err;
}

}  // namespace

std::pair<std::string, Error> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", SysError("open", path, errno)};
  std::string out;
  bool tooLarge = false;
  // max_size stands for no limit, so tooLarge needs no look here. After a failed read the caller
  // gets the bytes read so far together with the error.
  Error err = ReadToEnd(fd, path, out.max_size(), out, tooLarge);
  return {std::move(out), std::move(err)};
}

// refused tells a path that is there but is no regular file from one that could not be looked at
// or opened. size is written on success only.
std::pair<int, Error> OpenRegularFile(const std::string& path, int64_t* size, bool* refused) {
  if (refused) *refused = false;
  // Looked at before opening (opening a device may act on it), and again
  // on the descriptor: the path may have changed between. Opening a FIFO
  // without O_NONBLOCK would wait for a writer.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {-1, SysError("stat", path, errno)};
  const Error notRegular = Errorf("open %s: not a regular file", path);
  if (!S_ISREG(st.st_mode)) {
    if (refused) *refused = true;
    return {-1, notRegular};
  }
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {-1, SysError("open", path, errno)};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    if (refused) *refused = true;
    return {-1, notRegular};
  }
  if (size) *size = st.st_size;
  return {fd, Error()};
}

namespace {

// Pushes the steps of path in reverse, so that the first step pops first.
void PushSteps(std::vector<std::string>& steps, std::string_view path) {
  // Scans from the end: for "a/./b" it pushes "b", skips "." and pushes "a", so "a" lies on top.
  // Steps already on the stack stay below, which lets a link's target be walked before the rest of
  // the path. A ".." is kept for the walk to resolve.
  size_t end = path.size();
  while (end > 0) {
    size_t slash = path.rfind('/', end - 1);
    size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    std::string_view step = path.substr(start, end - start);
    if (!step.empty() && step != ".") steps.emplace_back(step);
    if (slash == std::string_view::npos) break;
    end = slash;
  }
}

// The named steps of path ("" and "." not counted).
size_t CountSteps(std::string_view path) {
  size_t n = 0;
  for (size_t i = 0; i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view step = path.substr(i, j - i);
    if (!step.empty() && step != ".") n++;
    i = j + 1;
  }
  return n;
}

// How one open beneath a root ended.
struct Beneath {
  int fd = -1;  // O_PATH, of what the name stands for
  int err = 0;  // errno, EXDEV for a way out of the root
};

Beneath OpenPathBeneathKernel(int rootFd, const std::string& rel) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  // RESOLVE_BENEATH makes the kernel fail with EXDEV when an absolute path, a ".." or a link would
  // leave rootFd. RESOLVE_NO_MAGICLINKS also bars links like those in /proc/self/fd, which jump to
  // an object without walking a path.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // EAGAIN: a rename or mount raced with a ".." step; the walk is tried again.
  for (int tries = 0;; tries++) {
    const long fd = syscall(SYS_openat2, rootFd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return {static_cast<int>(fd), 0};
    // errno is passed on for other failures at once, and for these two after sixteen repeats, so
    // constant renaming can't hold the caller here for ever.
    if ((errno != EAGAIN && errno != EINTR) || tries == 16) return {-1, errno};
  }
}

// The same walk in user space, where the kernel lacks openat2: one step at
// a time, no link followed by name, one directory held at a time (a ".."
// step walks the names down from the root again).
Beneath OpenPathBeneathWalk(int rootFd, std::string_view rel) {
  std::vector<std::string> steps;
  PushSteps(steps, rel);
  std::vector<std::string> names;  // the directories walked through
  int cur = -1;                    // the last of them, rootFd while none
  // rootFd belongs to the caller and is never closed here; cur is owned by the walk, which is why
  // the closes below test cur and not at().
  auto at = [&] { return cur < 0 ? rootFd : cur; };
  auto fail = [&](int err) {
    if (cur >= 0) close(cur);
    return Beneath{-1, err};
  };
  // A trailing slash asks for a directory, but PushSteps drops the empty step after it, so the
  // fact is kept here for the check at the end.
  const bool endsInDir = !rel.empty() && rel.back() == '/';
  int links = 0;
  // Steps taken, the walks down again included: as many as 41 paths of the
  // greatest depth would take.
  size_t budget = kMaxDepthBeneath * (kMaxLinksBeneath + 1);
  while (!steps.empty()) {
    if (budget-- == 0) return fail(ELOOP);
    const std::string step = std::move(steps.back());
    steps.pop_back();
    if (step == "..") {
      if (names.empty()) return fail(EXDEV);
      // The parent is not opened as "..", since a directory moved meanwhile could have its parent
      // outside the root. With a, b and c walked through, the names shrink to a and b, and two
      // opens lead down from rootFd again.
      names.pop_back();
      // Tested before subtracting, because budget is unsigned and would wrap to a huge number.
      if (budget < names.size()) return fail(ELOOP);
      budget -= names.size();
      if (cur >= 0) close(cur);
      cur = -1;
      for (const auto& n : names) {
        // These names were directories before; O_NOFOLLOW and O_DIRECTORY make the open fail if
        // one has since been replaced by a link or a file.
        const int d = openat(at(), n.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
        if (d < 0) return fail(errno);
        if (cur >= 0) close(cur);
        cur = d;
      }
      continue;
    }
    // O_PATH opens without acting on a device or waiting on a FIFO; with
    // O_NOFOLLOW a link gives the link itself.
    const int pfd = openat(at(), step.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (pfd < 0) return fail(errno);
    struct stat st {};
    if (fstat(pfd, &st) != 0) {
      const int e = errno;
      close(pfd);
      return fail(e);
    }
    if (S_ISLNK(st.st_mode)) {
      // Read from the descriptor: the link that was opened, not what the
      // name holds now.
      char target[PATH_MAX];
      // The empty path makes readlinkat read the link that pfd itself refers to.
      const ssize_t n = readlinkat(pfd, "", target, sizeof target);
      const int e = errno;
      close(pfd);
      if (n < 0) return fail(e);
      // A full buffer may hold a cut target, so it is refused rather than followed in part.
      if (static_cast<size_t>(n) >= sizeof target) return fail(ENAMETOOLONG);
      // An absolute target starts at the system's root, not at rootFd, so it counts as a way out.
      if (n == 0 || target[0] == '/') return fail(EXDEV);
      if (++links > kMaxLinksBeneath) return fail(ELOOP);
      // The target is relative to the link's directory, which cur still is. For "a/link/c" with
      // link pointing to "../x", the steps left become "..", "x", "c", and the walk ends at "x/c".
      PushSteps(steps, std::string_view(target, static_cast<size_t>(n)));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (names.size() == kMaxDepthBeneath) {
        close(pfd);
        return fail(ENAMETOOLONG);
      }
      names.push_back(step);
      if (cur >= 0) close(cur);
      // Ownership of pfd passes to cur, so it must not be closed here.
      cur = pfd;
      continue;
    }
    // Something that is neither link nor directory can only be the last step.
    if (!steps.empty() || endsInDir) {
      close(pfd);
      return fail(ENOTDIR);
    }
    if (cur >= 0) close(cur);
    return {pfd, 0};
  }
  // Steps ran out on a directory, which is returned as it is; the caller decides that it can't be
  // read as a file.
  if (cur >= 0) return {cur, 0};
  // The path came back to the root itself, as "." or "a/.." does. A new descriptor is opened
  // because the caller closes the one it gets, and rootFd must stay open.
  const int self = openat(rootFd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  return self < 0 ? Beneath{-1, errno} : Beneath{self, 0};
}

std::atomic<bool> kernelBeneath{true};

}  // namespace

namespace detail {
// Gives the switch by reference: storing false sends later opens through the user-space walk, even
// where the kernel has openat2.
std::atomic<bool>& OpenBeneathInKernel() { return kernelBeneath; }
}  // namespace detail

std::pair<int, Error> OpenRegularFileBeneath(int rootFd, std::string_view rel, int64_t* size, bool* refused,
                                             bool* isDir) {
  if (refused) *refused = false;
  if (isDir) *isDir = false;
  const std::string name(rel);
  auto notRegular = [&](bool dir) {
    if (refused) *refused = true;
    if (isDir) *isDir = dir;
    return std::pair<int, Error>{-1, Errorf("open %s: not a regular file", name)};
  };
  // Counted on the text before either way of opening runs, so both refuse an overlong path alike;
  // ".." steps count too.
  if (CountSteps(rel) > kMaxDepthBeneath) return {-1, SysError("open", name, ENAMETOOLONG)};
  // Relative to the root: leading separators dropped, "" is the root itself.
  size_t lead = 0;
  while (lead < rel.size() && rel[lead] == '/') lead++;
  std::string path(rel.substr(lead));
  // With RESOLVE_BENEATH a leading slash would be refused as a way out, and an empty path would
  // fail with ENOENT; hence the trimming and the ".".
  if (path.empty()) path = ".";
  Beneath got;
  bool walk = !kernelBeneath.load(std::memory_order_relaxed);
  if (!walk) {
    got = OpenPathBeneathKernel(rootFd, path);
    // ENOSYS: a kernel without openat2; EPERM: a sandbox that forbids it.
    if (got.err == ENOSYS) kernelBeneath.store(false, std::memory_order_relaxed);
    // A missing call is remembered for the whole process, while EPERM is not, so after EPERM the
    // next open asks the kernel again.
    walk = got.err == ENOSYS || got.err == EPERM;
  }
  if (walk) got = OpenPathBeneathWalk(rootFd, path);
  if (got.fd < 0) {
    if (got.err == EXDEV) {
      if (refused) *refused = true;
      return {-1, Errorf("open %s: outside the root", name)};
    }
    return {-1, SysError("open", name, got.err)};
  }
  struct stat st {};
  if (fstat(got.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(got.fd);
    // st starts zeroed, so a failed fstat is not reported as a directory.
    return notRegular(S_ISDIR(st.st_mode));
  }
  // The file looked at opened again to read, through its own descriptor:
  // no name is looked up again.
  const std::string self = "/proc/self/fd/" + std::to_string(got.fd);
  const int fd = open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  // Saved before close, which may overwrite errno. got.fd must stay open until after the open
  // above, as the /proc path exists only that long.
  const int e = errno;
  close(got.fd);
  if (fd < 0) return {-1, SysError("open", name, e)};
  struct stat again {};
  // Device and inode together identify a file, so this makes sure that the readable descriptor
  // refers to the file examined through got.fd.
  if (fstat(fd, &again) != 0 || !S_ISREG(again.st_mode) || again.st_dev != st.st_dev || again.st_ino != st.st_ino) {
    close(fd);
    return notRegular(false);
  }
  if (size) *size = again.st_size;
  return {fd, Error()};
}

std::pair<std::string, Error> ReadRegularFile(const std::string& path, size_t maxBytes, bool* refused) {
  auto refuse = [&](Error err) {
    if (refused) *refused = true;
    return std::pair<std::string, Error>{"", std::move(err)};
  };
  // refused is handed on, so it is set both for something that is no regular file and, further
  // down, for a file over the limit. A failed read leaves it false.
  auto [fd, oerr] = OpenRegularFile(path, nullptr, refused);
  if (oerr) return {"", std::move(oerr)};
  std::string out;
  bool tooLarge = false;
  // ReadToEnd closes fd whatever its outcome. Unlike ReadFile, a failure here gives no partial
  // contents.
  if (Error err = ReadToEnd(fd, path, maxBytes, out, tooLarge)) return {"", std::move(err)};
  if (tooLarge) return refuse(Errorf("read %s: larger than %d bytes", path, static_cast<uint64_t>(maxBytes)));
  return {std::move(out), Error()};
}

std::pair<int, Error> OpenRegularFileToWrite(const std::string& path, int flags, mode_t mode) {
  const Error notRegular = Errorf("open %s: not a regular file", path);
  // As ReadRegularFile: looked at before opening, and again on the
  // descriptor. Opening a FIFO without O_NONBLOCK would wait for a reader.
  struct stat st {};
  // A failed stat is let through: the file may simply not exist yet and is then created by the
  // open. Other causes show up as that open's error.
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return {-1, notRegular};
  const int fd = open(path.c_str(), flags | O_CREAT | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return {-1, SysError("open", path, errno)};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return {-1, notRegular};
  }
  const int fl = fcntl(fd, F_GETFL);
  // O_NONBLOCK was wanted for the open only; the caller gets a descriptor with ordinary blocking
  // flags.
  if (fl != -1) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return {fd, Error()};
}

std::pair<int64_t, Error> NewFileData(const std::string& path, std::string_view bytes) {
  auto [fd, oerr] = OpenRegularFileToWrite(path, O_RDWR | O_TRUNC, 0666);
  if (oerr) return {0, oerr};
  int64_t written = 0;
  Error err;
  // write may take only part of the data, so the loop goes on from the count reached. On failure
  // that count is returned with the error, and the file keeps what was written.
  while (static_cast<size_t>(written) < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + written, bytes.size() - static_cast<size_t>(written));
    if (n < 0) {
      if (errno == EINTR) continue;
      err = SysError("write", path, errno);
      break;
    }
    if (n == 0) {
      err = NewError("short write");
      break;
    }
    written += n;
  }
  // close may report a delayed write failure, so it is checked, but an earlier error is the one
  // kept.
  if (close(fd) != 0 && !err) err = SysError("close", path, errno);
  return {written, err};
}

// Hands fn pieces of at most 4096 bytes without their line end. A line of 5000 bytes arrives as
// 4096 and then 904 bytes, and the index counts pieces, not lines.
std::pair<int64_t, Error> ReadPerLine(std::istream& in, const LineFunc& fn) {
  constexpr size_t kBuf = 4096;
  int64_t count = 0;
  std::string line;
  char buf[kBuf];
  size_t pos = 0, len = 0;
  bool eof = false;
  // Delivers one piece; false when the caller stops.
  auto deliver = [&](std::string_view piece) {
    // The piece at which fn stops the reading is not counted.
    if (!fn(count, piece)) return false;
    count++;
    return true;
  };
  while (true) {
    if (pos == len) {
      if (eof) break;
      in.read(buf, kBuf);
      len = static_cast<size_t>(in.gcount());
      pos = 0;
      // A partial line gathered before the failure is not delivered.
      if (in.bad()) return {count, NewError("read error")};
      // istream::read stops short only at the end or on failure, so a short block is the last one.
      // It is still worked through before the loop ends.
      if (len < kBuf) eof = true;
      if (len == 0) break;
    }
    const char* nl = static_cast<const char*>(std::memchr(buf + pos, '\n', len - pos));
    size_t end = nl ? static_cast<size_t>(nl - buf) : len;
    size_t room = kBuf - line.size();
    // Keeps line from growing past kBuf; the rest stays in buf for the next round.
    if (end - pos > room) end = pos + room;
    line.append(buf + pos, end - pos);
    pos = end;
    bool complete = pos < len && buf[pos] == '\n';
    if (complete) {
      pos++;
      // Only a "\r" right before the line end goes; one elsewhere in the line is data.
      if (!line.empty() && line.back() == '\r') line.pop_back();
    } else if (line.size() < kBuf) {
      continue;  // need more input
    }
    // Being stopped by fn is a normal end, so no error is returned.
    if (!deliver(line)) return {count, Error()};
    line.clear();
  }
  // Reached when the input ends without a final newline; text after the last newline still counts
  // as a line.
  if (!line.empty()) {
    if (line.back() == '\r') line.pop_back();
    deliver(line);
  }
  return {count, Error()};
}

void OpenClosedStandardFds() {
  // Must run before other files are opened: with 0, 1 or 2 closed, the next open would take that
  // number, and output meant for the standard streams would land in that file. The ascending order
  // matters, as open gives the lowest free number.
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: fd itself, those below it being open.
    const int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got >= 0 && got != fd) {
      dup2(got, fd);
      close(got);
    }
  }
}

bool WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    // A result of 0 counts as failure, otherwise the loop might never end. On false, part of the
    // data may already be written; fd stays open either way.
    if (w <= 0) return false;
    data.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

std::string HumanFilesizeU(uint64_t n) {
  double v = static_cast<double>(n);
  // The comparisons are strict, so a size of exactly one unit is shown in the next smaller one.
  if (v / static_cast<double>(TB) > 1) return Sprintf("%.2f TB ", v / static_cast<double>(TB));
  if (v / static_cast<double>(GB) > 1) return Sprintf("%.2f GB ", v / static_cast<double>(GB));
  if (v / static_cast<double>(MB) > 1) return Sprintf("%.2f MB ", v / static_cast<double>(MB));
  if (v / static_cast<double>(KB) > 1) return Sprintf("%.2f KB ", v / static_cast<double>(KB));
  return Sprintf("%d B", n);
}

std::pair<int, Error> CreateFreshFile(const std::string& path, std::string& tmp, mode_t mode) {
  static std::atomic<uint64_t> seq{0};
  // Starts as EEXIST only to enter the loop. A taken name leads to a new try, sixteen at most;
  // other errors end it at once.
  int err = EEXIST;
  for (int i = 0; i < 16 && err == EEXIST; i++) {
    uint64_t r = 0;
    // Without random bytes the name comes from the process id in the upper half and a counter in
    // the lower. Process 5 with the counter at 2 gives "0000000500000002".
    if (getrandom(&r, sizeof r, GRND_NONBLOCK) != sizeof r) r = seq.fetch_add(1) ^ static_cast<uint64_t>(getpid()) << 32;
    static constexpr char hex[] = "0123456789abcdef";
    tmp = path + '.';
    for (int b = 60; b >= 0; b -= 4) tmp += hex[(r >> b) & 15];
    tmp += ".tmp";
    // O_EXCL makes the open fail if the name exists, even as a dangling link, so the file is newly
    // made. It lies beside path, where a rename can put it in place. On success tmp names the
    // file, which the caller must rename or remove.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return {fd, {}};
    err = errno;
  }
  return {-1, SysError("open", tmp, err)};
}

}  // namespace utils
