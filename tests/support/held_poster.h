// A reload poster for tests: posted record reloads are held until RunAll
// runs them on the calling thread, oldest first (tasks posted meanwhile
// included). Posting may come from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "registry.h"

namespace testsupport {

class HeldPoster final : public tollgate::ReloadPoster {
 public:
  utils::Error PostTask(const utils::Key&, std::function<void()> task) override {
    std::lock_guard lk(mu_);
    tasks_.push_back(std::move(task));
    return {};
  }
  void RunAll() {
    for (;;) {
      std::function<void()> t;
      {
        std::lock_guard lk(mu_);
        if (tasks_.empty()) return;
        t = std::move(tasks_.front());
        tasks_.erase(tasks_.begin());
      }
      t();
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> tasks_;
};

}  // namespace testsupport
