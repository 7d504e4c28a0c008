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

Radvd::Radvd(Netns& ns) : ns_(ns) {}

Radvd::~Radvd() {
  if (process_ != nullptr && process_->Running()) {
    (void)process_->Stop(SERVER_STOP_GRACE);
  }
  process_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

util::Status Radvd::writeConfig(std::string_view config) {
  if (dir_.empty()) {
    std::string tmpl =
        util::StrFormat("%s/ifddns-radvd-%d-XXXXXX", SERVER_TMP_DIR,
                        static_cast<int>(getpid()));
    if (mkdtemp(tmpl.data()) == nullptr) {
      int saved = errno;
      return util::ErrnoError("mkdtemp " + tmpl, saved);
    }
    dir_ = tmpl;
  }
  // radvd refuses a configuration that others may write.
  std::string path = dir_ + "/radvd.conf";
  RETURN_IF_ERROR(WriteFile(path, config));
  if (chmod(path.c_str(), 0644) != 0) {
    int saved = errno;
    return util::ErrnoError("chmod " + path, saved);
  }
  return {};
}

util::Status Radvd::Start(std::string_view config) {
  if (process_ != nullptr && process_->Running()) {
    return util::Errorf("radvd: already running");
  }
  RETURN_IF_ERROR(writeConfig(config));
  std::vector<std::string> check = {"radvd", "-c", "-C", dir_ + "/radvd.conf"};
  RETURN_IF_ERROR(CheckRun(ns_.Run(check, IP_TIMEOUT), check));
  auto p = ns_.Start({"radvd", "-n", "-m", "stderr", "-C", dir_ + "/radvd.conf",
                      "-p", dir_ + "/radvd.pid"});
  if (!p.ok()) return util::Annotate("radvd", p.status());
  process_ = *p;
  return {};
}

util::Status Radvd::Reconfigure(std::string_view config) {
  if (process_ == nullptr || !process_->Running()) {
    return util::Errorf("radvd: not running");
  }
  RETURN_IF_ERROR(writeConfig(config));
  return process_->SendSignal(SIGHUP);
}

std::vector<std::string> Radvd::Log() const {
  return process_ != nullptr ? process_->Lines() : std::vector<std::string>{};
}

}  // namespace harness
