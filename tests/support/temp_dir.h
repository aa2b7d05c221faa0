// A fresh directory under /tmp, removed with its contents on destruction.
// With chdir set, it is also the working directory while it lives.
#pragma once

#include <string>

namespace testsupport {

class TempDir {
 public:
  explicit TempDir(bool chdirInto = false);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::string oldCwd_;
};

}  // namespace testsupport
