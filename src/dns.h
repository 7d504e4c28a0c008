// The program's DNS helpers: the TSIG algorithm selector read from the command
// line, and discovery of a zone's primary server through the resolvers of the
// system's resolver configuration. Everything here runs on the main thread
// during start-up.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "dnsmsg/message.h"
#include "util/status.h"

namespace ifddns {

// The canonical name of a TSIG algorithm, with its trailing dot.
struct TSIGAlgorithm {
  std::string value;

  // Stores the canonical name for "md5", "sha1", "sha256", "sha512" or the
  // same with "hmac-" in front; anything else (the canonical names too) is
  // refused with "Invalid --tsig-algorithm=<text>".
  util::Status UnmarshalFlag(std::string_view text);
};

constexpr std::string_view TSIG_HMAC_MD5 = "hmac-md5.sig-alg.reg.int.";
constexpr std::string_view TSIG_HMAC_SHA1 = "hmac-sha1.";
constexpr std::string_view TSIG_HMAC_SHA256 = "hmac-sha256.";
constexpr std::string_view TSIG_HMAC_SHA512 = "hmac-sha512.";

constexpr const char* RESOLV_CONF_PATH = "/etc/resolv.conf";
constexpr const char* DNS_PORT = "53";

// True when text splits into a host and a port: "[host]:port" with no
// further bracket or colon, or "host:port" with exactly one colon and no
// brackets. The port may be empty and need not be a number.
bool splitsHostPort(std::string_view text);

// Joins a host text and a port, putting a host that contains a colon (an IPv6
// literal) in square brackets, unless it already stands in them.
std::string addPort(std::string_view host, std::string_view port);

// What discovery takes from the resolver configuration.
struct ResolvConf {
  std::vector<std::string> servers;  // as listed, in file order
  int timeoutSeconds = 5;            // never below 1
};

// Fails only when the file cannot be opened, with the open error.
util::Result<ResolvConf> readResolvConf(const char* path = RESOLV_CONF_PATH);
// The same from an open file, read to its end or to an overlong line.
ResolvConf readResolvConf(std::FILE* file);

// Sends message to each resolver in turn (each once, at port), logging
// "query %v: %v" for each failure, and returns the first reply whatever its
// rcode; "DNS query failed" when none answered.
util::Result<dnsmsg::Message> query(
    const dnsmsg::Message& message,
    const char* resolvConfPath = RESOLV_CONF_PATH, const char* port = DNS_PORT);

// The MNAME of the first SOA record in the answer to an SOA query for the
// fully qualified zone; "No SOA response" when the answer holds none.
util::Result<std::string> discoverZoneServer(
    const std::string& zone, const char* resolvConfPath = RESOLV_CONF_PATH,
    const char* port = DNS_PORT);

}  // namespace ifddns
