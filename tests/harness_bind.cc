// SPDX-License-Identifier: MIT
// BIND's part of a Server: named.conf and named's command line.
#include <string>
#include <vector>

#include "tests/harness_internal.h"
#include "util/strfmt.h"

namespace harness {
namespace {

std::string bindConfig(const std::string& dir, const ServerOptions& options) {
  std::string c = util::StrFormat(
      "options {\n"
      "  directory \"%s\";\n"
      "  pid-file \"%s/named.pid\";\n"
      "  session-keyfile \"%s/session.key\";\n"
      "  managed-keys-directory \"%s\";\n"
      "  listen-on port 53 { 127.0.0.1; };\n"
      "  listen-on-v6 port 53 { ::1; };\n"
      "  automatic-interface-scan no;\n"
      "  recursion no;\n"
      "  notify no;\n"
      "  dnssec-validation no;\n"
      "  allow-transfer { 127.0.0.1; ::1; };\n"
      // Tests put arbitrary records at a name; an MX without an address
      // behind it must not be refused, nor make named look anything up.
      "  check-mx ignore;\n"
      "  check-integrity no;\n"
      "};\n"
      "controls { };\n",
      dir.c_str(), dir.c_str(), dir.c_str(), dir.c_str());
  std::string allow;
  for (const Key& k : AllKeys()) {
    c += util::StrFormat("key \"%s\" { algorithm %s; secret \"%s\"; };\n",
                         k.name, k.algorithm, k.secret);
    allow += util::StrFormat(" key \"%s\";", k.name);
  }
  if (options.allowUnsigned) allow += " 127.0.0.1;";
  c += util::StrFormat(
      "zone \"%s\" {\n"
      "  type primary;\n"
      "  file \"%s/zone.example.db\";\n"
      "  allow-update {%s };\n"
      "};\n",
      ZONE, dir.c_str(), allow.c_str());
  return c;
}

}  // namespace

util::Status WriteBindDir(const std::string& dir,
                          const ServerOptions& options) {
  RETURN_IF_ERROR(WriteFile(dir + "/zone.example.db", ZONE_FILE_TEXT));
  return WriteFile(dir + "/named.conf", bindConfig(dir, options));
}

std::vector<std::string> BindArgv(const std::string& dir) {
  // -g: foreground, log to stderr; one worker thread starts fastest.
  return {FindExecutable("named"), "-g", "-n", "1", "-c", dir + "/named.conf"};
}

}  // namespace harness
