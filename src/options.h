// SPDX-License-Identifier: MIT
// The command-line record and its parse: the program's options, the TSIG
// secret's environment fallback and the help text. Parsed once on the main
// thread before anything else runs; only read afterwards.
#pragma once

#include <span>
#include <string>

#include "flags/flags.h"
#include "src/netlink.h"
#include "src/tsig_algorithm.h"
#include "util/duration.h"
#include "util/status.h"

namespace ifddns {

struct Options {
  bool Verbose = false;
  bool Watch = false;
  std::string Interface;
  Family InterfaceFamily;
  std::string Server;
  util::Duration Timeout{0};
  util::Duration Retry{0};
  std::string TSIGName;
  std::string TSIGSecret;
  ifddns::TSIGAlgorithm TSIGAlgorithm;
  std::string Zone;
  util::Duration TTL{0};

  struct Positional {
    std::string Name;
  };
  Positional Args;
};

// Parses the process's command line, reading TSIG_SECRET from its environment
// and the help text's width from the terminal on standard input. On failure,
// including -h/--help, the message has already been written (the help text to
// standard output, anything else to standard error) and the Status carries it.
util::Result<Options> ParseOptions(int argc, char** argv);

// The same over given words (argument zero first) and surroundings.
util::Result<Options> ParseOptions(std::span<const std::string> words,
                                   const flags::Io& io);

}  // namespace ifddns
