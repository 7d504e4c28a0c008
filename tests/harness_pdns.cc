// SPDX-License-Identifier: MIT
// PowerDNS's part of a Server: pdns.conf, the SQLite database pdnsutil fills,
// and pdns_server's command line.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/harness_internal.h"
#include "util/strfmt.h"

namespace harness {
namespace {

// PowerDNS keeps the zone, its keys and who may update it in a database
// that pdnsutil fills (pdnsConfigure); the file only says where it is and how
// to serve. Caches are off so that a zone transfer right after an update
// shows it.
std::string pdnsConfig(const std::string& dir) {
  return util::StrFormat(
      "launch=gsqlite3\n"
      "gsqlite3-database=%s/pdns.sqlite3\n"
      "local-address=127.0.0.1, ::1\n"
      "local-port=53\n"
      "socket-dir=%s\n"
      "dnsupdate=yes\n"
      "allow-dnsupdate-from=127.0.0.0/8, ::1\n"
      "disable-axfr=no\n"
      "allow-axfr-ips=127.0.0.0/8, ::1\n"
      "security-poll-suffix=\n"
      "cache-ttl=0\n"
      "query-cache-ttl=0\n"
      "negquery-cache-ttl=0\n"
      "receiver-threads=1\n"
      "distributor-threads=1\n",
      dir.c_str(), dir.c_str());
}

constexpr char PDNS_SCHEMA[] =
    "/usr/share/doc/pdns-backend-sqlite3/schema.sqlite3.sql";
constexpr util::Duration PDNSUTIL_TIMEOUT = std::chrono::seconds(20);

util::Status pdnsConfigure(const std::string& dir,
                           const ServerOptions& options) {
  std::ifstream in(PDNS_SCHEMA);
  if (!in) return util::Errorf("pdns: cannot read %s", PDNS_SCHEMA);
  std::string schema((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
  RETURN_IF_ERROR(
      RunOk({"sqlite3", dir + "/pdns.sqlite3"}, PDNSUTIL_TIMEOUT, schema));
  const std::string configDir = "--config-dir=" + dir;
  auto pdnsutil = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"pdnsutil", configDir});
    return RunOk(args, PDNSUTIL_TIMEOUT);
  };
  RETURN_IF_ERROR(pdnsutil({"load-zone", ZONE, dir + "/zone.example.zone"}));
  std::vector<std::string> allowed = {"set-meta", ZONE, "TSIG-ALLOW-DNSUPDATE"};
  for (const Key& k : AllKeys()) {
    RETURN_IF_ERROR(
        pdnsutil({"import-tsig-key", k.name, k.algorithm, k.secret}));
    allowed.push_back(k.name);
  }
  // Without the list PowerDNS takes any update from the allowed addresses,
  // signed or not; with it, only those signed with a listed key.
  if (options.allowUnsigned) return {};
  return pdnsutil(allowed);
}

}  // namespace

util::Status WritePdnsDir(const std::string& dir,
                          const ServerOptions& options) {
  RETURN_IF_ERROR(WriteFile(dir + "/zone.example.zone", ZONE_FILE_TEXT));
  RETURN_IF_ERROR(WriteFile(dir + "/pdns.conf", pdnsConfig(dir)));
  return pdnsConfigure(dir, options);
}

std::vector<std::string> PdnsArgv(const std::string& dir) {
  return {FindExecutable("pdns_server"),
          "--config-dir=" + dir,
          "--daemon=no",
          "--guardian=no",
          "--disable-syslog",
          "--write-pid=no"};
}

}  // namespace harness
