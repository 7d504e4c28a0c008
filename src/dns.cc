// SPDX-License-Identifier: MIT
#include "src/dns.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <memory>

#include "dnsmsg/exchange.h"
#include "dnsmsg/id.h"
#include "dnsmsg/tsig_algorithms.h"
#include "util/log.h"
#include "util/strfmt.h"

namespace ifddns {
namespace {

// Turns a resolver configuration into DNS lookups and maps a flag's text to a TSIG algorithm name.
// DiscoverZoneServer builds an SOA question and hands it to Query, which reads the configuration
// afresh on each call and tries the listed servers in file order. The line parsing beneath is
// lenient: unknown keywords are skipped, and bad timeouts become usable numbers instead of errors.
constexpr std::string_view HMAC_PREFIX = "hmac-";

// Lines this long are not a resolver configuration; reading stops there.
constexpr size_t MAX_RESOLV_LINE = 64 * 1024;
constexpr int DEFAULT_RESOLV_TIMEOUT = 5;
constexpr std::string_view TIMEOUT_OPTION = "timeout:";

// The returned views point into the caller's line, so they must be used before that buffer
// changes. ReadResolvConf clears its line only after applyLine has returned.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  constexpr std::string_view SPACE = " \t\r\f\v";
  size_t i = line.find_first_not_of(SPACE);
  while (i != std::string_view::npos) {
    size_t end = line.find_first_of(SPACE, i);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(i, end - i));
    i = line.find_first_not_of(SPACE, end);
  }
  return out;
}

// Yields a value from 1 to the int32 maximum: "30" gives 30, while "0", "-4", "5s" and empty text
// give 1.
int parseTimeout(std::string_view text) {
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Too large even for int64. A negative overflow fails this test and falls through to 1 below.
  if (ec == std::errc::result_out_of_range && !text.empty() && text[0] != '-') {
    return std::numeric_limits<int32_t>::max();
  }
  if (ec != std::errc() || ptr != text.data() + text.size() || n < 1) return 1;
  return n > std::numeric_limits<int32_t>::max()
             ? std::numeric_limits<int32_t>::max()
             : static_cast<int>(n);
}

void applyLine(std::string_view line, ResolvConf& conf) {
  std::vector<std::string_view> f = fields(line);
  if (f.empty()) return;
  if (f[0] == "nameserver") {
    // Only the first address on a line counts; further servers need their own nameserver lines.
    if (f.size() > 1) conf.servers.emplace_back(f[1]);
  } else if (f[0] == "options") {
    for (size_t i = 1; i < f.size(); ++i) {
      if (f[i].substr(0, TIMEOUT_OPTION.size()) == TIMEOUT_OPTION) {
        // A later timeout option overwrites an earlier one, so the last in the file wins.
        conf.timeoutSeconds = parseTimeout(f[i].substr(TIMEOUT_OPTION.size()));
      }
    }
  }
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

util::Result<ResolvConf> ReadResolvConf(const char* path) {
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path, "re"));
  if (!file) return util::ErrnoError(util::StrFormat("open %s", path), errno);
  return ReadResolvConf(file.get());
}

// The caller keeps ownership of the stream, which is read but not closed here.
ResolvConf ReadResolvConf(std::FILE* file) {
  ResolvConf conf;
  conf.timeoutSeconds = DEFAULT_RESOLV_TIMEOUT;
  std::string line;
  int c;
  while ((c = std::getc(file)) != EOF) {
    if (c != '\n') {
      // Past the limit nothing more of the line is kept; the line ends the
      // reading once it is over.
      if (line.size() <= MAX_RESOLV_LINE) line.push_back(static_cast<char>(c));
      continue;
    }
    // Settings from earlier lines are kept; the overlong line and those after it are dropped.
    if (line.size() >= MAX_RESOLV_LINE) return conf;
    applyLine(line, conf);
    line.clear();
  }
  // Handles a last line that has no newline; after a final newline the line is empty and applyLine
  // ignores it.
  if (line.size() < MAX_RESOLV_LINE) applyLine(line, conf);
  return conf;
}

util::Result<dnsmsg::Message> Query(const dnsmsg::Message& message,
                                    const char* resolvConfPath,
                                    const char* port) {
  util::Result<ResolvConf> conf = ReadResolvConf(resolvConfPath);
  if (!conf.ok()) return conf.status();
  util::Duration timeout = std::chrono::seconds(conf->timeoutSeconds);
  dnsmsg::ExchangeConfig exchange{timeout, timeout, timeout, nullptr};
  // The first successful exchange ends the loop. Failures are only logged, so an empty server list
  // and a list of failing servers return the same error.
  for (const std::string& server : conf->servers) {
    util::Result<dnsmsg::Message> reply =
        dnsmsg::Exchange(message, dnsmsg::JoinHostPort(server, port), exchange);
    if (reply.ok()) return reply;
    util::Logf("query %s: %s", server.c_str(),
               reply.status().message().c_str());
  }
  return util::Status::Error("DNS query failed");
}

util::Result<std::string> DiscoverZoneServer(const std::string& zone,
                                             const char* resolvConfPath,
                                             const char* port) {
  dnsmsg::Message message;
  message.id = dnsmsg::RandomID();
  message.rd = true;
  message.opcode = dnsmsg::OPCODE_QUERY;
  message.question.push_back({zone, dnsmsg::TYPE_SOA, dnsmsg::CLASS_IN});
  util::Result<dnsmsg::Message> reply = Query(message, resolvConfPath, port);
  if (!reply.ok()) return reply.status();
  for (const dnsmsg::RR& rr : reply->answer) {
    if (rr.type != dnsmsg::TYPE_SOA) continue;
    // The type field and the variant held in data are separate, so both are checked before mname
    // is read.
    if (const auto* soa = std::get_if<dnsmsg::SOAData>(&rr.data))
      return soa->mname;
  }
  return util::Status::Error("No SOA response");
}

// Both "sha256" and "hmac-sha256" are looked up as "sha256", and value receives the table's name
// for it, not the typed text. On failure value stays unchanged.
util::Status TSIGAlgorithm::UnmarshalFlag(std::string_view text) {
  // Only algorithms we sign with can be chosen, as "sha256" or "hmac-sha256".
  std::string_view mnemonic = text;
  if (mnemonic.starts_with(HMAC_PREFIX))
    mnemonic.remove_prefix(HMAC_PREFIX.size());
  for (const dnsmsg::TSIGAlgorithmInfo& a : dnsmsg::TSIG_ALGORITHMS) {
    if (a.signs && a.mnemonic == mnemonic) {
      value = std::string(a.name);
      return util::Status();
    }
  }
  return util::Status::Error("Invalid --tsig-algorithm=" + std::string(text));
}

}  // namespace ifddns
