// SPDX-License-Identifier: MIT
// radvd in a namespace, advertising prefixes on a link.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "tests/harness_internal.h"
#include "util/strfmt.h"

namespace harness {

// Runs one radvd in the given namespace from configuration text. Start writes the file, has radvd
// check it and launches the daemon; Reconfigure needs a running one, rewrites the file and sends
// SIGHUP, on which radvd reads it again. The destructor stops the process before it removes the
// directory.
Radvd::Radvd(Netns& ns) : ns(ns) {}

Radvd::~Radvd() {
  if (process != nullptr && process->Running()) {
    (void)process->Stop(SERVER_STOP_GRACE);
  }
  process.reset();
  if (!directory.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(directory, ec);
  }
}

util::Status Radvd::writeConfig(std::string_view config) {
  // Made once and kept, so Reconfigure writes to the path the running radvd was given.
  if (directory.empty()) {
    std::string tmpl =
        util::StrFormat("%s/ifddns-radvd-%d-XXXXXX", SERVER_TMP_DIR,
                        static_cast<int>(getpid()));
    if (mkdtemp(tmpl.data()) == nullptr) {
      int saved = errno;
      return util::ErrnoError("mkdtemp " + tmpl, saved);
    }
    directory = tmpl;
  }
  // radvd refuses a configuration that others may write.
  std::string path = directory + "/radvd.conf";
  RETURN_IF_ERROR(WriteFile(path, config));
  if (chmod(path.c_str(), 0644) != 0) {
    int saved = errno;
    return util::ErrnoError("chmod " + path, saved);
  }
  return {};
}

util::Status Radvd::Start(std::string_view config) {
  if (process != nullptr && process->Running()) {
    return util::Errorf("radvd: already running");
  }
  RETURN_IF_ERROR(writeConfig(config));
  std::vector<std::string> check = {"radvd", "-c", "-C",
                                    directory + "/radvd.conf"};
  // The check run turns a bad configuration into an error of Start, not a daemon that ends soon
  // after.
  RETURN_IF_ERROR(CheckRun(ns.Run(check, IP_TIMEOUT), check));
  // With -n radvd stays in the foreground, so signals to process reach it; -m stderr is what fills
  // Log().
  auto p =
      ns.Start({"radvd", "-n", "-m", "stderr", "-C", directory + "/radvd.conf",
                "-p", directory + "/radvd.pid"});
  if (!p.ok()) return util::Annotate("radvd", p.status());
  process = *p;
  return {};
}

util::Status Radvd::Reconfigure(std::string_view config) {
  if (process == nullptr || !process->Running()) {
    return util::Errorf("radvd: not running");
  }
  RETURN_IF_ERROR(writeConfig(config));
  return process->SendSignal(SIGHUP);
}

std::vector<std::string> Radvd::Log() const {
  return process != nullptr ? process->Lines() : std::vector<std::string>{};
}

}  // namespace harness
