// SPDX-License-Identifier: MIT
#include "src/options.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ifddns {
namespace {

using flags::Option;

// A TTL is 32 bits on the wire, but only values below 2^31 mean what they
// say (RFC 2181); a larger one is read as zero.
constexpr int64_t TTL_MAX_SECONDS = 2147483647;

bool positive(util::Duration d) { return d > util::Duration::zero(); }

bool ttlInRange(util::Duration d) {
  return d >= util::Duration::zero() &&
         std::chrono::duration_cast<std::chrono::seconds>(d).count() <=
             TTL_MAX_SECONDS;
}

// A duration from the command line that must also pass valid; otherwise it is
// refused with the text as given and refusal, the field unchanged. Defaults
// are not checked: they are ours.
flags::Value checkedDuration(util::Duration* field,
                             bool (*valid)(util::Duration),
                             const char* refusal) {
  flags::Value v = flags::DurationValue(field);
  v.set = [field, valid, refusal](std::string_view text) {
    util::Result<util::Duration> d = util::ParseDuration(text);
    if (!d.ok()) return d.status();
    if (!valid(*d)) {
      return util::Status::Error("\"" + std::string(text) + "\" " + refusal);
    }
    *field = *d;
    return util::Status();
  };
  return v;
}

void declare(Options* o, flags::Parser* p) {
  p->Add(Option("verbose", flags::BoolValue(&o->Verbose)).Short('v'));
  p->Add(Option("watch", flags::BoolValue(&o->Watch))
             .Description("Watch for interface changes"));
  p->Add(Option("interface", flags::TextValue(&o->Interface))
             .Short('i')
             .ValueName("IFACE")
             .Description("Use address from interface"));
  // A family is a number underneath, so "-" and a digit in the next word is
  // taken as its value rather than as an option.
  p->Add(Option("interface-family",
                flags::ConvertedValue(&o->InterfaceFamily, "ipv4|ipv6|all",
                                      /*signedNumber=*/true))
             .ValueName("ipv4|ipv6|all")
             .Description("Limit to interface addreses of given family"));
  p->Add(
      Option("server", flags::TextValue(&o->Server))
          .ValueName("HOST[:PORT]")
          .Description(
              "Server for UPDATE query, default is discovered from zone SOA"));
  // A time-out of zero or less fails every attempt at once; a retry interval
  // of zero or less sends the server UPDATEs as fast as it answers them.
  p->Add(Option("timeout", checkedDuration(&o->Timeout, positive,
                                           "is not a positive duration"))
             .ValueName("DURATION")
             .Description("Timeout for sever queries")
             .Default("10s"));
  p->Add(Option("retry", checkedDuration(&o->Retry, positive,
                                         "is not a positive duration"))
             .ValueName("DURATION")
             .Description("Retry interval, increased for each retry attempt")
             .Default("30s"));
  p->Add(Option("tsig-name", flags::TextValue(&o->TSIGName)).ValueName("FQDN"));
  p->Add(Option("tsig-secret", flags::TextValue(&o->TSIGSecret))
             .ValueName("BASE-64")
             .Description("base64-encoded shared TSIG secret key")
             .Env("TSIG_SECRET"));

  flags::Value algorithm =
      flags::ConvertedValue(&o->TSIGAlgorithm, "md5|sha1|sha256|sha512");
  // The default is already the canonical name, which the converter refuses.
  algorithm.setDefault = [o](std::string_view text) {
    o->TSIGAlgorithm.value = std::string(text);
    return util::Status();
  };
  p->Add(Option("tsig-algorithm", std::move(algorithm))
             .ValueName("hmac-{md5,sha1,sha256,sha512}")
             .Default(std::string(TSIG_DEFAULT_ALGORITHM)));

  p->Add(Option("zone", flags::TextValue(&o->Zone))
             .ValueName("FQDN")
             .Description("Zone to update, default is derived from name"));
  p->Add(
      Option("ttl", checkedDuration(&o->TTL, ttlInRange,
                                    "is not a TTL of 0 to 2147483647 seconds"))
          .ValueName("DURATION")
          .Description("TTL for updated records")
          .Default("60s"));
  p->SetArgument("Name", "DNS Name to update", &o->Args.Name);
}

}  // namespace

util::Result<Options> ParseOptions(std::span<const std::string> words,
                                   const flags::Io& io) {
  Options o;
  flags::Parser p;
  declare(&o, &p);
  util::Status parsed = p.Parse(words, io);
  if (!parsed.ok()) return parsed;
  return o;
}

util::Result<Options> ParseOptions(int argc, char** argv) {
  std::vector<std::string> words;
  for (int i = 0; i < argc; ++i) words.emplace_back(argv[i]);
  return ParseOptions(words, flags::Io());
}

}  // namespace ifddns
