/*
 * Serves the files beneath one directory as an HTTP handler. FileServer opens that directory
 * through a RootDir which the handler keeps, so requests work from one descriptor instead of
 * looking the root up by name again. A request's path is checked first, then opened relative to
 * that descriptor, with index.html tried for a directory. The content type comes from the
 * extension or, failing that, from the file's first bytes, and the open descriptor goes to the
 * response.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "fileutil.h"
#include "prjhttputils.h"

namespace PrjHttpUtils {

namespace {

std::string TypeByExt(std::string_view path) {
  size_t dot = path.rfind('.');
  // A slash after the last dot means the dot belongs to a directory: "/v1.2/readme" has no
  // extension and gives an empty type.
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return {};
  std::string ext(path.substr(dot));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},         {".png", "image/png"},
      {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                 {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},              {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},         {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},   {".pdf", "application/pdf"}};
  for (auto [e, t] : kTypes) {
    if (ext == e) return t;
  }
  return {};
}

// The web root's directory, opened when the handler is made (or by the
// first request that finds it) and kept: a link swapped in for it later is
// never followed. Any thread; opening it is serialised by mu_.
class RootDir {
 public:
  explicit RootDir(std::string path) : path_(path.empty() ? "." : std::move(path)) {}
  ~RootDir() {
    if (fd_ >= 0) close(fd_);
  }
  RootDir(const RootDir&) = delete;
  RootDir& operator=(const RootDir&) = delete;
  // The descriptor (O_PATH), or -1 while the directory cannot be opened.
  int Fd() {
    if (const int fd = fd_.load(std::memory_order_acquire); fd >= 0) return fd;
    std::lock_guard lk(mu_);
    // Checked again under the lock, since another thread may have opened it meanwhile. A failed
    // open stores -1, so a later call tries again.
    if (fd_.load() < 0) fd_.store(open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC), std::memory_order_release);
    return fd_.load();
  }

 private:
  const std::string path_;
  std::mutex mu_;
  std::atomic<int> fd_{-1};
};

}  // namespace

HandlerFunc FileServer(std::string dir) {
  // Copies of the handler share this one RootDir, and the descriptor is closed when the last copy
  // goes.
  auto root = std::make_shared<RootDir>(std::move(dir));
  (void)root->Fd();
  return [root](ResponseWriter& w, HttpRequest& r) {
    const std::string& p = r.Path;
    if (p.find('\0') != std::string::npos || p.find('\\') != std::string::npos) {
      w.WriteHeader(400);
      w.Write("invalid URL path\n");
      return;
    }
    // Any ".." segment is refused outright.
    size_t start = 0;
    // The bound includes p.size() so that an empty last segment is a valid position too. In
    // "/a/.." the segments are "", "a" and "..", and the last is refused; a name such as "a..b"
    // passes.
    while (start <= p.size()) {
      size_t end = p.find('/', start);
      if (end == std::string::npos) end = p.size();
      if (p.compare(start, end - start, "..") == 0) {
        w.WriteHeader(400);
        w.Write("invalid URL path\n");
        return;
      }
      start = end + 1;
    }
    int64_t size = 0;
    // The file is opened beneath the root, links followed only while they
    // stay beneath it.
    const int rootFd = root->Fd();
    if (rootFd < 0) {
      NotFound(w);
      return;
    }
    std::string target = p;
    bool isDir = false;
    auto [fd, err] = utils::OpenRegularFileBeneath(rootFd, target, &size, nullptr, &isDir);
    if (err && isDir) {
      // target itself is changed, so that TypeByExt below sees ".html" and not the directory's
      // name.
      target += "/index.html";
      std::tie(fd, err) = utils::OpenRegularFileBeneath(rootFd, target, &size);
    }
    if (err) {
      NotFound(w);
      return;
    }
    if (size < 0 || static_cast<uint64_t>(size) > kWebFileMaxBytes) {
      close(fd);
      NotFound(w);
      return;
    }
    std::string type = TypeByExt(target);
    if (type.empty()) {
      char head[512];
      // pread leaves the file offset at the start. An empty file or a failed read gives an empty
      // view to detect from.
      ssize_t n = pread(fd, head, std::min<uint64_t>(sizeof head, static_cast<uint64_t>(size)), 0);
      type = DetectContentType(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
    }
    w.SetHeader("Content-Type", type);
    w.SendFile(fd, static_cast<uint64_t>(size));
  };
}

}  // namespace PrjHttpUtils
