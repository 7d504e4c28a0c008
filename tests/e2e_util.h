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

// Waits until a watch has taken at least `accepted` notifications ("addrs
// update..." lines) and every update it began, the first included, has its
// "update answer". Each wait for a line may take up to `step`.
inline util::Status WaitForUpdates(Process& p, size_t accepted,
                                   util::Duration step) {
  static const std::regex progress(R"((addrs update\.\.\.|update answer)$)");
  for (int i = 0; i < 1000; ++i) {
    std::vector<std::string> lines = p.Lines();
    size_t taken = Count(lines, "addrs update...");
    if (taken >= accepted && Count(lines, "update answer") >= taken + 1) {
      return util::Status();
    }
    util::Result<std::string> next = p.WaitForMatch(progress, step);
    if (!next.ok()) return next.status();
  }
  return util::Status::Error("no end of updates");
}

}  // namespace harness
