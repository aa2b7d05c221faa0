// A TCP relay to the database server that cuts a connection at a chosen
// statement: when armed with a pattern, the next client packet holding it
// ends that connection before the server sees it, once the server has
// answered it (the answer never reaches the client), or is held: the client
// side is closed, the server side stays open with the packet unsent until
// Release sends it (a transaction left open on a dead connection that
// commits later). Armed for good, every such packet is cut. HoldGreeting
// holds the next connection's start (the server's greeting). ArmAlso arms
// one more pattern beside those armed (Arm disarms them all first). CutAll
// ends every connection relayed at that moment.
//
// Header only. Thread rule: Arm, Release and Port from any thread; one
// thread per relayed connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "eventually.h"

namespace testsupport {

class CutProxy {
 public:
  enum class Cut { kNone, kBefore, kAfterAnswer, kHold };

  explicit CutProxy(int serverPort) : serverPort_(serverPort) {
    // Close-on-exec, each socket: a server started later (a child of this
    // process) must not keep a cut connection open.
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 64) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~CutProxy() {
    Release();
    ReleaseGreeting();
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard lk(pumpsMu_);
    for (auto& t : pumps_) t.join();
    if (listen_ >= 0) ::close(listen_);
  }
  CutProxy(const CutProxy&) = delete;
  CutProxy& operator=(const CutProxy&) = delete;

  int Port() const { return port_; }
  // The next packet holding pattern is cut (every one when always).
  void Arm(Cut cut, std::string pattern, bool always = false) {
    std::lock_guard lk(mu_);
    arms_.clear();
    arms_.push_back({cut, std::move(pattern), always});
  }
  void ArmAlso(Cut cut, std::string pattern, bool always = false) {
    std::lock_guard lk(mu_);
    arms_.push_back({cut, std::move(pattern), always});
  }
  void Disarm() { Arm(Cut::kNone, ""); }
  // Run on the relaying thread once the server answered a packet cut after
  // its answer, before the client's side ends (a fault right after the
  // server acted on it); none by default.
  void OnAnswered(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    onAnswered_ = std::move(fn);
  }
  int Cuts() const { return cuts_.load(); }
  // Ends every connection relayed now (a flapping link): each ends at its
  // next packet either way, or within 50 ms.
  void CutAll() {
    cutAllGen_++;
    cuts_++;
  }
  // The next connection relayed waits with the server's greeting unsent
  // until ReleaseGreeting: a connect under way for as long as a test wants.
  void HoldGreeting() {
    std::lock_guard lk(mu_);
    holdGreeting_ = true;
    greetingHeld_ = greetingReleased_ = false;
  }
  bool AwaitGreetingHeld(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, Scaled(limit), [&] { return greetingHeld_; });
  }
  void ReleaseGreeting() {
    std::lock_guard lk(mu_);
    greetingReleased_ = true;
    cv_.notify_all();
  }
  // Sends the held packets to the server, reads their answers and closes.
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  static bool Wait(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  void Accept() {
    while (!stop_) {
      if (!Wait(listen_, 50)) continue;
      const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lk(pumpsMu_);
      pumps_.emplace_back([this, client] { Pump(client); });
    }
  }
  Cut Match(std::string_view data) {
    std::lock_guard lk(mu_);
    for (auto it = arms_.begin(); it != arms_.end(); ++it) {
      if (it->cut == Cut::kNone || it->pattern.empty() || data.find(it->pattern) == std::string_view::npos) continue;
      const Cut c = it->cut;
      if (!it->always) arms_.erase(it);
      if (c == Cut::kHold) released_ = false;
      cuts_++;
      return c;
    }
    return Cut::kNone;
  }
  void Pump(int client) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(serverPort_));
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(client);
      if (server >= 0) ::close(server);
      return;
    }
    {
      std::unique_lock lk(mu_);
      if (holdGreeting_) {
        holdGreeting_ = false;
        greetingHeld_ = true;
        cv_.notify_all();
        cv_.wait(lk, [&] { return greetingReleased_; });
      }
    }
    std::vector<char> buf(1 << 20);
    const int gen = cutAllGen_.load();
    while (!stop_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      const int ready = ::poll(p, 2, 50);
      if (cutAllGen_.load() != gen) break;
      if (ready <= 0) continue;
      if (p[0].revents) {
        const ssize_t n = ::read(client, buf.data(), buf.size());
        if (n <= 0) break;
        const Cut cut = Match(std::string_view(buf.data(), static_cast<size_t>(n)));
        if (cut == Cut::kBefore) break;
        if (cut == Cut::kHold) {
          ::shutdown(client, SHUT_RDWR);
          std::unique_lock lk(mu_);
          cv_.wait(lk, [&] { return released_ || stop_.load(); });
          lk.unlock();
          if (::write(server, buf.data(), static_cast<size_t>(n)) == n && Wait(server, static_cast<int>(Scaled(std::chrono::seconds(10)).count())))
            (void)::read(server, buf.data(), buf.size());
          break;
        }
        if (::write(server, buf.data(), static_cast<size_t>(n)) != n) break;
        if (cut == Cut::kAfterAnswer) {
          if (Wait(server, static_cast<int>(Scaled(std::chrono::seconds(10)).count()))) (void)::read(server, buf.data(), buf.size());
          std::function<void()> hook;
          {
            std::lock_guard lk(mu_);
            hook = onAnswered_;
          }
          if (hook) hook();
          break;
        }
      }
      if (p[1].revents) {
        const ssize_t n = ::read(server, buf.data(), buf.size());
        if (n <= 0 || ::write(client, buf.data(), static_cast<size_t>(n)) != n) break;
      }
    }
    ::shutdown(client, SHUT_RDWR);
    ::close(client);
    ::close(server);
  }

  int serverPort_;
  int listen_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  struct Armed {
    Cut cut;
    std::string pattern;
    bool always;
  };
  std::vector<Armed> arms_;
  bool released_ = true;
  bool holdGreeting_ = false, greetingHeld_ = false, greetingReleased_ = false;
  std::function<void()> onAnswered_;
  std::atomic<int> cuts_{0};
  std::atomic<int> cutAllGen_{0};
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex pumpsMu_;
  std::vector<std::thread> pumps_;
};

}  // namespace testsupport
