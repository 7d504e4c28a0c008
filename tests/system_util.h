// SPDX-License-Identifier: MIT
// Files, temporary directories, waits and process trees for the tests that
// drive whole systems (the unit under systemd, the DHCP clients).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "util/duration.h"
#include "util/status.h"
#include "util/strfmt.h"

namespace harness {

// The whole file, or "" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
}

// Writes text to path and gives it mode (the owner's read and write unless
// said otherwise).
inline util::Status WriteFile(
    const std::string& path, const std::string& text,
    std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                  std::filesystem::perms::owner_write) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.close();
  if (!out) return util::Errorf("write %s failed", path.c_str());
  std::error_code ec;
  std::filesystem::permissions(path, mode, ec);
  if (ec) {
    return util::Errorf("chmod %s: %s", path.c_str(), ec.message().c_str());
  }
  return {};
}

// Checks cond every poll until it holds or timeout has passed; true when it
// held.
inline bool Eventually(const std::function<bool()>& cond,
                       util::Duration timeout, util::Duration poll) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

// A new directory under the temporary directory, named prefix and six random
// characters, removed with everything in it; path() is "" when it could not
// be made.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix) {
    std::string tmpl = std::filesystem::temp_directory_path() /
                       (std::string(prefix) + "XXXXXX");
    if (mkdtemp(tmpl.data()) != nullptr) dir = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return dir; }

 private:
  std::string dir;
};

// The one child of pid, or -1 while it has none or several.
inline pid_t OnlyChild(pid_t pid) {
  std::string children =
      ReadFile(util::StrFormat("/proc/%d/task/%d/children", pid, pid));
  int child = -1;
  int n = 0;
  for (size_t i = 0; i < children.size();) {
    size_t end = children.find(' ', i);
    if (end == std::string::npos) end = children.size();
    if (end > i) {
      child = std::atoi(children.substr(i, end - i).c_str());
      ++n;
    }
    i = end + 1;
  }
  return n == 1 ? child : -1;
}

}  // namespace harness
