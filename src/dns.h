// SPDX-License-Identifier: MIT
// The program's DNS helpers: the converter of the TSIG algorithm selector read
// from the command line (the type is in tsig_algorithm.h), and discovery of a
// zone's primary server through the resolvers of the system's resolver
// configuration. Everything here runs on the main thread during start-up.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "dnsmsg/message.h"
#include "src/tsig_algorithm.h"
#include "util/status.h"

namespace ifddns {

constexpr const char* RESOLV_CONF_PATH = "/etc/resolv.conf";
constexpr const char* DNS_PORT = "53";

// What discovery takes from the resolver configuration.
struct ResolvConf {
  std::vector<std::string> servers;  // as listed, in file order
  int timeoutSeconds = 5;            // never below 1
};

// Fails only when the file cannot be opened, with the open error.
util::Result<ResolvConf> ReadResolvConf(const char* path = RESOLV_CONF_PATH);
// The same from an open file, read to its end or to an overlong line.
ResolvConf ReadResolvConf(std::FILE* file);

// Sends message to each resolver in turn (each once, at port), logging
// "query %v: %v" for each failure, and returns the first reply whatever its
// rcode; "DNS query failed" when none answered.
util::Result<dnsmsg::Message> Query(
    const dnsmsg::Message& message,
    const char* resolvConfPath = RESOLV_CONF_PATH, const char* port = DNS_PORT);

// The MNAME of the first SOA record in the answer to an SOA query for the
// fully qualified zone; "No SOA response" when the answer holds none.
util::Result<std::string> DiscoverZoneServer(
    const std::string& zone, const char* resolvConfPath = RESOLV_CONF_PATH,
    const char* port = DNS_PORT);

}  // namespace ifddns
