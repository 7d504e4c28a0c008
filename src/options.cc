// SPDX-License-Identifier: MIT
#include "src/options.h"

#include <vector>

namespace ifddns {
namespace {

using flags::Option;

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
  p->Add(Option("timeout", flags::DurationValue(&o->Timeout))
             .ValueName("DURATION")
             .Description("Timeout for sever queries")
             .Default("10s"));
  p->Add(Option("retry", flags::DurationValue(&o->Retry))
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
  p->Add(Option("ttl", flags::DurationValue(&o->TTL))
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
