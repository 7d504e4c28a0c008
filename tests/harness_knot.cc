// SPDX-License-Identifier: MIT
// Knot's part of a Server: knot.conf and knotd's command line.
#include <string>
#include <vector>

#include "tests/harness_internal.h"
#include "util/strfmt.h"

namespace harness {
namespace {

// Gives knotd everything it runs from: knotConfig builds the configuration text, WriteKnotDir
// stores it beside the zone file, and KnotArgv points the daemon at it. Both must be given the
// same directory, and the files must be written first. Zone, databases and PID file all live under
// that directory, so a restart picks up where the last run stopped.
std::string knotConfig(const std::string& dir, const ServerOptions& options) {
  std::string c = util::StrFormat(
      "server:\n"
      "  rundir: \"%s\"\n"
      "  pidfile: \"%s/knot.pid\"\n"
      "  listen: [ 127.0.0.1@53, ::1@53 ]\n"
      "  udp-workers: 1\n"
      "  tcp-workers: 1\n"
      "  background-workers: 1\n"
      "database:\n"
      "  storage: \"%s\"\n"
      "  journal-db-max-size: 64M\n"
      "  kasp-db-max-size: 16M\n"
      "  timer-db-max-size: 16M\n"
      "  catalog-db-max-size: 16M\n"
      "log:\n"
      "  - target: stderr\n"
      "    any: info\n"
      "key:\n",
      dir.c_str(), dir.c_str(), dir.c_str());
  // Joined for the ACL's key list: ids "a." and "b." give "a., b.", with no comma before the
  // first.
  std::string names;
  for (const Key& k : AllKeys()) {
    c += util::StrFormat(
        "  - id: %s\n"
        "    algorithm: %s\n"
        "    secret: %s\n",
        k.name, k.algorithm, k.secret);
    names += std::string(names.empty() ? "" : ", ") + k.name;
  }
  // The unsigned-update rule is always defined but has no effect until the zone's acl line lists
  // it, which allowUnsigned decides.
  c += util::StrFormat(
      "acl:\n"
      "  - id: signed-update\n"
      "    key: [ %s ]\n"
      "    action: update\n"
      "  - id: unsigned-update\n"
      "    address: 127.0.0.1\n"
      "    action: update\n"
      "  - id: transfer\n"
      "    address: [ 127.0.0.1, ::1 ]\n"
      "    action: transfer\n"
      "zone:\n"
      "  - domain: %s\n"
      "    storage: \"%s\"\n"
      "    file: \"%s/zone.example.zone\"\n"
      "    acl: [ signed-update, transfer%s ]\n",
      names.c_str(), ZONE, dir.c_str(), dir.c_str(),
      options.allowUnsigned ? ", unsigned-update" : "");
  return c;
}

}  // namespace

util::Status WriteKnotDir(const std::string& dir,
                          const ServerOptions& options) {
  // The file name must match the zone's "file:" entry in knotConfig.
  RETURN_IF_ERROR(WriteFile(dir + "/zone.example.zone", ZONE_FILE_TEXT));
  return WriteFile(dir + "/knot.conf", knotConfig(dir, options));
}

std::vector<std::string> KnotArgv(const std::string& dir) {
  // Without -d knotd stays in the foreground, so the started child is the daemon itself.
  return {FindExecutable("knotd"), "-c", dir + "/knot.conf"};
}

}  // namespace harness
