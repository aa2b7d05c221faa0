#include "httpclt.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>

#include "fileutil.h"
#include "fmt.h"

namespace PrjHttpClt {

namespace {

std::atomic<int64_t> connectMs{10000};
std::atomic<int64_t> totalMs{60000};

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Answer {
  long status = 0;
  std::string statusText;  // "<code> <reason>" of the last status line
  std::string body;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Answer*>(user)->body.append(data, size * n);
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    auto* a = static_cast<Answer*>(user);
    const size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
    a->statusText.assign(rest);
  }
  return size * n;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One request; a transport failure is returned as libcurl's text, which
// does not name the URL.
std::pair<Answer, utils::Error> Perform(const std::string& url, const std::string_view* postBody,
                                        std::chrono::milliseconds connect = {},
                                        std::chrono::milliseconds total = {}) {
  GlobalInit();
  Answer a;
  std::unique_ptr<CURL, EasyDeleter> c(curl_easy_init());
  if (!c) return {a, utils::Error("curl_easy_init failed")};
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  CURL* h = c.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  const int64_t cms = connect.count() > 0 ? connect.count() : connectMs.load();
  const int64_t tms = total.count() > 0 ? total.count() : totalMs.load();
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(cms));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(tms));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &a);
  if (postBody) {
    curl_slist* l = curl_slist_append(nullptr, "Content-Type: application/json");
    l = curl_slist_append(l, "Expect:");
    headers.reset(l);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, l);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, postBody->data());
  }
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) return {a, utils::Error(curl_easy_strerror(rc))};
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
  if (a.statusText.empty()) a.statusText = std::to_string(a.status);
  return {std::move(a), utils::Error()};
}

}  // namespace

void ConfigHttpCltTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total) {
  if (connect.count() > 0) connectMs = connect.count();
  if (total.count() > 0) totalMs = total.count();
}

std::pair<std::optional<SuperValue>, utils::Error> PostJsonEx(const std::string& url, std::string_view body) {
  return PostJsonEx(url, body, {}, {});
}

std::pair<std::optional<SuperValue>, utils::Error> PostJsonEx(const std::string& url, std::string_view body,
                                                              std::chrono::milliseconds connect,
                                                              std::chrono::milliseconds total) {
  auto [a, err] = Perform(url, &body, connect, total);
  if (err) return {std::nullopt, err};
  if (a.status >= 400) return {std::nullopt, utils::Error(a.statusText)};
  auto [sv, perr] = wrapper::NewSVFromBuf(a.body);
  if (perr) return {std::nullopt, perr};
  if (!sv) return {std::nullopt, utils::Errorf("JSON解析异常, 数据:%s", a.body)};
  if (sv->IntByName("code", 0) != -1) return {sv, utils::Error()};
  std::string msg = sv->StringByName("msg", "");
  if (msg.empty()) msg = utils::Sprintf("提取不到错误信息:%s", sv->String());
  return {sv, utils::Error(std::move(msg))};
}

namespace {

// Writes bytes to a new file beside path, syncs it, renames it over path and
// syncs the directory, so that path holds the old bytes or the new ones.
utils::Error ReplaceFile(const std::string& path, std::string_view bytes) {
  static std::atomic<uint64_t> seq{0};
  const std::string tmp = utils::Sprintf("%s.%d.%d.tmp", path, static_cast<int64_t>(getpid()),
                                         static_cast<int64_t>(seq.fetch_add(1)));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return utils::SysError("open", tmp, errno);
  utils::Error err;
  if (!utils::WriteAllFd(fd, bytes)) err = utils::SysError("write", tmp, errno);
  if (!err && ::fsync(fd) != 0) err = utils::SysError("fsync", tmp, errno);
  if (::close(fd) != 0 && !err) err = utils::SysError("close", tmp, errno);
  if (!err && std::rename(tmp.c_str(), path.c_str()) != 0) err = utils::SysError("rename", tmp, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

utils::Error DownResFromServ(const std::string& url, const std::string& fileName, const BodyCheck& check) {
  auto [a, err] = Perform(url, nullptr);
  if (err) return err;
  if (a.status < 200 || a.status > 299) return utils::Error(a.statusText);
  auto [sv, perr] = wrapper::NewSVFromBuf(a.body);
  if (perr || !sv) return perr ? perr : utils::Error("no value");
  if (check) {
    if (auto bad = check(*sv)) return bad;
  }
  return ReplaceFile(fileName, a.body);
}

}  // namespace PrjHttpClt
