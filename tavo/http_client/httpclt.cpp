#include "httpclt.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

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
  size_t maxBody = 0;
  bool tooLarge = false;  // the body passed maxBody
  size_t headerBytes = 0;
  bool headerTooLarge = false;  // the header passed kReplyHeaderMaxBytes
  bool bodyStarted = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Answer*>(user);
  const size_t len = size * n;
  a->bodyStarted = true;
  if (len > a->maxBody - a->body.size()) {
    a->tooLarge = true;
    return 0;  // ends the transfer
  }
  a->body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  auto* a = static_cast<Answer*>(user);
  a->headerBytes += line.size();
  if (a->headerBytes > kReplyHeaderMaxBytes) {
    a->headerTooLarge = true;
    return 0;  // ends the transfer
  }
  if (line.rfind("HTTP/", 0) == 0) {
    const size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
    a->statusText.assign(rest);
  }
  return size * n;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The multi handles of the calls in flight, woken by EndTransfers.
struct InFlight {
  std::mutex mu;  // guards multis and the setting of transfersEnded
  std::vector<CURLM*> multis;
};

InFlight& inFlight() {
  static auto* f = new InFlight;  // used by calls until the process ends
  return *f;
}

std::atomic<bool> transfersEnded{false};

// One easy handle driven by a multi handle of its own, so that a call
// waiting on its peer can be woken; registered while it lives.
class Transfer {
 public:
  Transfer() : easy_(curl_easy_init()), multi_(curl_multi_init()) {}
  ~Transfer() {
    if (registered_) {
      auto& f = inFlight();
      std::lock_guard lk(f.mu);
      std::erase(f.multis, multi_);
    }
    if (added_) curl_multi_remove_handle(multi_, easy_);
    if (multi_) curl_multi_cleanup(multi_);
    if (easy_) curl_easy_cleanup(easy_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* Easy() const { return easy_; }

  // Runs the transfer set up on Easy() to its end, or until EndTransfers.
  utils::Error Run() {
    if (!easy_ || !multi_) return utils::Error("curl_easy_init failed");
    {
      auto& f = inFlight();
      std::lock_guard lk(f.mu);
      if (transfersEnded.load()) return utils::Error(kTransfersEndedText);
      f.multis.push_back(multi_);
      registered_ = true;
    }
    if (const CURLMcode mc = curl_multi_add_handle(multi_, easy_); mc != CURLM_OK) {
      return utils::Error(curl_multi_strerror(mc));
    }
    added_ = true;
    for (;;) {
      int running = 0;
      if (const CURLMcode mc = curl_multi_perform(multi_, &running); mc != CURLM_OK) {
        return utils::Error(curl_multi_strerror(mc));
      }
      if (running == 0) break;
      // Either seen here or the wake-up ends the poll below.
      if (transfersEnded.load()) return utils::Error(kTransfersEndedText);
      // libcurl shortens the wait to its own time-outs.
      if (const CURLMcode mc = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
        return utils::Error(curl_multi_strerror(mc));
      }
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg == CURLMSG_DONE) result_ = m->data.result;
    }
    return {};
  }
  CURLcode Result() const { return result_; }

 private:
  CURL* easy_;
  CURLM* multi_;
  bool registered_ = false;
  bool added_ = false;
  CURLcode result_ = CURLE_OK;
};

// One request reading at most maxBody bytes of body; a transport failure
// is returned as libcurl's text, which does not name the URL.
std::pair<Answer, utils::Error> Perform(const std::string& url, const std::string_view* postBody, size_t maxBody,
                                        std::chrono::milliseconds connect = {},
                                        std::chrono::milliseconds total = {}) {
  GlobalInit();
  Answer a;
  a.maxBody = maxBody;
  std::unique_ptr<curl_slist, SlistDeleter> headers;  // outlives the handle using it
  Transfer t;
  CURL* h = t.Easy();
  if (!h) return {a, utils::Error("curl_easy_init failed")};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  const int64_t cms = connect.count() > 0 ? connect.count() : connectMs.load();
  const int64_t tms = total.count() > 0 ? total.count() : totalMs.load();
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(cms));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(tms));
  // A Content-Length past the bound ends the call before any body is read.
  if (maxBody > 0) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBody));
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
  if (auto err = t.Run()) return {a, err};
  const CURLcode rc = t.Result();
  if (rc == CURLE_FILESIZE_EXCEEDED || (rc == CURLE_WRITE_ERROR && a.tooLarge)) {
    a.body = std::string();  // given back at once
    return {a, utils::Errorf("reply larger than %d bytes", static_cast<uint64_t>(maxBody))};
  }
  // A single line too long for libcurl's own buffer fails there first, as
  // "Out of memory".
  if ((rc == CURLE_WRITE_ERROR && a.headerTooLarge) || (rc == CURLE_OUT_OF_MEMORY && !a.bodyStarted)) {
    return {a, utils::Error(kReplyHeaderTooLargeText)};
  }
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

void EndTransfers() {
  auto& f = inFlight();
  std::lock_guard lk(f.mu);
  transfersEnded.store(true);
  for (CURLM* m : f.multis) curl_multi_wakeup(m);
}

std::pair<std::optional<SuperValue>, utils::Error> PostJsonEx(const std::string& url, std::string_view body) {
  return PostJsonEx(url, body, {}, {}, kDefaultReplyMaxBytes);
}

std::pair<std::optional<SuperValue>, utils::Error> PostJsonEx(const std::string& url, std::string_view body,
                                                              std::chrono::milliseconds connect,
                                                              std::chrono::milliseconds total,
                                                              size_t maxReplyBytes) {
  auto [a, err] = Perform(url, &body, maxReplyBytes, connect, total);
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

// The file a name stands for: the last target of its chain of symbolic
// links (a relative target read from the link's directory), else the name.
std::pair<std::string, utils::Error> FinalTarget(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path p = path;
  for (int hops = 0;; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) return {p.string(), {}};
    if (hops == 40) return {{}, utils::SysError("open", path, ELOOP)};
    const fs::path t = fs::read_symlink(p, ec);
    if (ec) return {{}, utils::SysError("readlink", p.string(), ec.value())};
    p = t.is_absolute() ? t : p.parent_path() / t;
  }
}

const char* FileKind(mode_t mode) {
  return S_ISFIFO(mode)   ? "a FIFO"
         : S_ISDIR(mode)  ? "a directory"
         : S_ISCHR(mode)  ? "a character device"
         : S_ISBLK(mode)  ? "a block device"
         : S_ISSOCK(mode) ? "a socket"
         : S_ISLNK(mode)  ? "a symbolic link"
                          : "of another kind";
}

// Puts the file written at tmp (device and inode in wrote) in target's
// place, replacing nothing but a regular file, whatever is renamed
// meanwhile: the two are exchanged and what came out is looked at; anything
// else is exchanged back, never removed. What is left at tmp is removed
// only when it is the file written or the regular file it replaced.
utils::Error SwapIn(const std::string& tmp, const std::string& target, const struct stat& wrote) {
  auto removeOurs = [&] {
    struct stat st {};
    if (::lstat(tmp.c_str(), &st) == 0 && st.st_dev == wrote.st_dev && st.st_ino == wrote.st_ino)
      ::unlink(tmp.c_str());
  };
  for (int tries = 0; tries < 16; tries++) {
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
      struct stat out {};
      if (::lstat(tmp.c_str(), &out) == 0 && S_ISREG(out.st_mode)) {
        ::unlink(tmp.c_str());
        return {};
      }
      // Put back where it was; gone from there meanwhile, put back by name.
      if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0 && errno == ENOENT)
        (void)::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
      removeOurs();
      return utils::Errorf("resource file %q is not a regular file (%s): not replaced", target, FileKind(out.st_mode));
    }
    if (errno == ENOENT) {
      // Nothing there yet: taken only while nothing is.
      if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
      if (errno == EEXIST) continue;
    }
    if (errno == EINVAL) {
      // A file system without exchange: the type looked at just before.
      struct stat st {};
      if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        removeOurs();
        return utils::Errorf("resource file %q is not a regular file (%s): not replaced", target, FileKind(st.st_mode));
      }
      if (std::rename(tmp.c_str(), target.c_str()) == 0) return {};
    }
    const utils::Error err = utils::SysError("rename", tmp, errno);
    removeOurs();
    return err;
  }
  removeOurs();
  return utils::SysError("rename", tmp, EEXIST);
}

// Writes bytes to a new file beside the file path stands for, syncs it,
// puts it in that file's place (SwapIn) and syncs the directory, so that
// the file holds the old bytes or the new ones (and a link to it stays a
// link).
utils::Error ReplaceFile(const std::string& path, std::string_view bytes) {
  auto [target, terr] = FinalTarget(path);
  if (terr) return terr;
  std::string tmp;
  auto [fd, oerr] = utils::CreateFreshFile(target, tmp);
  if (oerr) return oerr;
  utils::Error err;
  struct stat wrote {};
  if (::fstat(fd, &wrote) != 0) err = utils::SysError("stat", tmp, errno);
  if (!err && !utils::WriteAllFd(fd, bytes)) err = utils::SysError("write", tmp, errno);
  if (!err && ::fsync(fd) != 0) err = utils::SysError("fsync", tmp, errno);
  if (::close(fd) != 0 && !err) err = utils::SysError("close", tmp, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  if (auto serr = SwapIn(tmp, target, wrote)) return serr;
  std::string dir = std::filesystem::path(target).parent_path().string();
  if (dir.empty()) dir = ".";
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

utils::Error DownResFromServ(const std::string& url, const std::string& fileName, size_t maxBytes,
                             const BodyCheck& check) {
  auto [a, err] = Perform(url, nullptr, maxBytes);
  if (err) return err;
  if (a.status < 200 || a.status > 299) return utils::Error(a.statusText);
  if (check) {
    if (auto bad = check(a.body)) return bad;
  }
  return ReplaceFile(fileName, a.body);
}

}  // namespace PrjHttpClt
