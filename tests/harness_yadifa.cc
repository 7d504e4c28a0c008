// SPDX-License-Identifier: MIT
// YADIFA's part of a Server: yadifad.conf, its key and journal directories,
// and yadifad's command line.
#include <filesystem>
#include <string>
#include <vector>

#include "tests/harness_internal.h"
#include "util/strfmt.h"

namespace harness {
namespace {

// YADIFA reads the zone from its data directory and keeps its journal
// there. One thread per address, so that it answers in arrival order, and
// all of them on the first CPU rather than spread over every core.
std::string yadifaConfig(const std::string& dir, const ServerOptions& options) {
  std::string c = util::StrFormat(
      "<main>\n"
      "  daemon off\n"
      "  chroot off\n"
      "  user root\n"
      "  group root\n"
      "  logpath \"%s\"\n"
      "  pidfile \"%s/yadifad.pid\"\n"
      "  datapath \"%s\"\n"
      "  keyspath \"%s/keys\"\n"
      "  xfrpath \"%s/xfr\"\n"
      "  listen 127.0.0.1, ::1\n"
      "  port 53\n"
      "  cpu-count-override 1\n"
      "  thread-count-by-address 1\n"
      "  thread-affinity-multiplier 0\n"
      "  statistics off\n"
      "  allow-query any\n"
      "  allow-update none\n"
      "  allow-transfer none\n"
      "  allow-notify none\n"
      "  allow-control none\n"
      "</main>\n"
      "<channels>\n"
      "  stderr STDERR\n"
      "</channels>\n"
      "<loggers>\n"
      "  database EMERG,ALERT,CRIT,ERR,WARNING,NOTICE,INFO stderr\n"
      "  server EMERG,ALERT,CRIT,ERR,WARNING,NOTICE,INFO stderr\n"
      "  system EMERG,ALERT,CRIT,ERR,WARNING,NOTICE stderr\n"
      "  zone EMERG,ALERT,CRIT,ERR,WARNING,NOTICE,INFO stderr\n"
      "</loggers>\n",
      dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str());
  std::string allow;
  for (const Key& k : AllKeys()) {
    c += util::StrFormat(
        "<key>\n"
        "  name %s\n"
        "  algorithm %s\n"
        "  secret %s\n"
        "</key>\n",
        k.name, k.algorithm, k.secret);
    allow += util::StrFormat("%skey %s", allow.empty() ? "" : ", ", k.name);
  }
  if (options.allowUnsigned) allow += ", 127.0.0.1";
  c += util::StrFormat(
      "<acl>\n"
      "  updaters %s\n"
      "  transferers 127.0.0.1, ::1\n"
      "</acl>\n"
      "<zone>\n"
      "  type primary\n"
      "  domain %s\n"
      "  file zone.example.zone\n"
      "  allow-update updaters\n"
      "  allow-transfer transferers\n"
      "  notify-auto off\n"
      "</zone>\n",
      allow.c_str(), ZONE);
  return c;
}

}  // namespace

util::Status WriteYadifaDir(const std::string& dir,
                            const ServerOptions& options) {
  for (const char* sub : {"/keys", "/xfr"}) {
    std::error_code ec;
    std::filesystem::create_directory(dir + sub, ec);
    if (ec)
      return util::Errorf("mkdir %s%s: %s", dir.c_str(), sub,
                          ec.message().c_str());
  }
  RETURN_IF_ERROR(WriteFile(dir + "/zone.example.zone", ZONE_FILE_TEXT));
  return WriteFile(dir + "/yadifad.conf", yadifaConfig(dir, options));
}

std::vector<std::string> YadifaArgv(const std::string& dir) {
  return {FindExecutable("yadifad"), "-c", dir + "/yadifad.conf"};
}

}  // namespace harness
