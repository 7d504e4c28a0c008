// SPDX-License-Identifier: MIT
// Small helpers shared by the end-to-end tests of the binary.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace harness {

// A log line without its "2006/01/02 15:04:05 " prefix; lines that carry no
// prefix (the rest of a multi-line entry) come back unchanged.
inline std::string Message(const std::string& line) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  return std::regex_replace(line, prefix, "",
                            std::regex_constants::format_first_only);
}

// The messages of a whole captured standard error, line by line.
inline std::vector<std::string> MessagesOf(const std::string& err) {
  std::vector<std::string> out;
  for (size_t start = 0, end; start < err.size(); start = end + 1) {
    end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    out.push_back(Message(err.substr(start, end - start)));
  }
  return out;
}

inline size_t Count(const std::vector<std::string>& lines,
                    const std::string& message) {
  size_t n = 0;
  for (const std::string& l : lines) n += Message(l) == message;
  return n;
}

}  // namespace harness
