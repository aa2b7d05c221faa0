#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <tuple>

#include "fileutil.h"
#include "prjhttputils.h"

namespace PrjHttpUtils {

namespace {

std::string TypeByExt(std::string_view path) {
  size_t dot = path.rfind('.');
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

}  // namespace

HandlerFunc FileServer(std::string dir) {
  return [dir = std::move(dir)](ResponseWriter& w, HttpRequest& r) {
    const std::string& p = r.Path;
    if (p.find('\0') != std::string::npos || p.find('\\') != std::string::npos) {
      w.WriteHeader(400);
      w.Write("invalid URL path\n");
      return;
    }
    // Any ".." segment is refused outright.
    size_t start = 0;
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
    // Each request opens the root anew (it may be replaced while serving);
    // the file is then opened step by step beneath it, links followed only
    // while they stay beneath it.
    const std::string& root = dir.empty() ? std::string(".") : dir;
    const int rootFd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) {
      NotFound(w);
      return;
    }
    std::string target = p;
    bool isDir = false;
    auto [fd, err] = utils::OpenRegularFileBeneath(rootFd, target, &size, nullptr, &isDir);
    if (err && isDir) {
      target += "/index.html";
      std::tie(fd, err) = utils::OpenRegularFileBeneath(rootFd, target, &size);
    }
    close(rootFd);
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
      ssize_t n = pread(fd, head, std::min<uint64_t>(sizeof head, static_cast<uint64_t>(size)), 0);
      type = DetectContentType(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
    }
    w.SetHeader("Content-Type", type);
    w.SendFile(fd, static_cast<uint64_t>(size));
  };
}

}  // namespace PrjHttpUtils
