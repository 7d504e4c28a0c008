// SPDX-License-Identifier: MIT
// Kernel tests run in a private network namespace: a gtest environment moves
// the test process into a fresh one before any test (and so before any thread)
// starts, with lo up and a veth pair veth0/veth1, both up. The namespace
// vanishes with the process, so nothing outside it changes. Needs root.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace rtnl {

class NetnsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::geteuid() != 0) {
      Error() = "needs root to create a private network namespace";
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      Error() = std::string("needs a private network namespace: unshare: ") +
                std::strerror(errno);
      return;
    }
    // No automatic link-local addresses and no duplicate address detection,
    // so the kernel sends only the notifications a test causes.
    for (const char* conf : {"all", "default"}) {
      std::string dir = std::string("/proc/sys/net/ipv6/conf/") + conf;
      if (!writeFile(dir + "/accept_dad", "0") ||
          !writeFile(dir + "/addr_gen_mode", "1")) {
        Error() = "cannot configure IPv6 in the namespace";
        return;
      }
    }
    if (!Ip("link set lo up") ||
        !Ip("link add veth0 type veth peer name veth1") ||
        !Ip("link set veth0 up") || !Ip("link set veth1 up")) {
      Error() = "ip commands failed in the namespace";
      return;
    }
    Error().clear();
  }

  // Empty once the namespace is ready, else why it is not.
  static std::string& Error() {
    static std::string error = "namespace environment not registered";
    return error;
  }

  // Back to the state after SetUp: no addresses on the veth pair, both ends
  // up. Tests in one process share the namespace.
  static bool Reset() {
    return Ip("addr flush dev veth0") && Ip("addr flush dev veth1") &&
           Ip("link set veth0 up") && Ip("link set veth1 up");
  }

  // Runs "ip <args>" in the namespace; true on success.
  static bool Ip(const std::string& args) {
    std::string cmd = "ip " + args + " >/dev/null";
    return std::system(cmd.c_str()) == 0;
  }

 private:
  static bool writeFile(const std::string& path, const char* value) {
    std::ofstream f(path);
    f << value;
    f.close();
    return !f.fail();
  }
};

}  // namespace rtnl

// Registers the environment; use once per test binary, at namespace scope.
#define RTNL_NETNS_ENVIRONMENT()                                      \
  static ::testing::Environment* const REGISTERED_NETNS_ENVIRONMENT = \
      ::testing::AddGlobalTestEnvironment(new ::rtnl::NetnsEnvironment)

// Skips the test when the namespace is missing; fails instead under CI.
#define REQUIRE_NETNS()                                                \
  do {                                                                 \
    const std::string& netnsError = ::rtnl::NetnsEnvironment::Error(); \
    if (!netnsError.empty()) {                                         \
      const char* ciEnv = std::getenv("CI");                           \
      if (ciEnv != nullptr && std::string(ciEnv) == "true") {          \
        FAIL() << "kernel test " << netnsError;                        \
      }                                                                \
      GTEST_SKIP() << "kernel test " << netnsError;                    \
    }                                                                  \
  } while (0)
