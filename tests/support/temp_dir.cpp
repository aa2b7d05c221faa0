/*
 * Creates a uniquely named directory and removes it recursively, optionally switching the
 * process-wide working directory.
 */
#include "temp_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir(bool chdirInto) {
  std::string tmpl = "/tmp/tavo-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  if (chdirInto) {
    oldCwd_ = std::filesystem::current_path().string();
    std::filesystem::current_path(path_);
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Leaves the directory before deleting it; the error code keeps the destructor from throwing.
  if (!oldCwd_.empty()) std::filesystem::current_path(oldCwd_, ec);
  std::filesystem::remove_all(path_, ec);
}

}  // namespace testsupport
