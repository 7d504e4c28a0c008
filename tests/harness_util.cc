// SPDX-License-Identifier: MIT
// Helpers the harness's parts share.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>

#include "tests/harness_internal.h"
#include "util/strfmt.h"

namespace harness {
namespace {

// Lines of output quoted in an error, the most recent ones.
constexpr size_t QUOTED_LINES = 200;

}  // namespace

// A name with a slash is returned as it is, without a check that it exists. Otherwise the first
// executable match in PATH order wins, and an empty string means none was found.
std::string FindExecutable(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = getenv("PATH");
  std::string path = env != nullptr ? env : "";
  // The system directories come last, so PATH entries take precedence over them.
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    // An empty PATH component means the current directory.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

std::string JoinArgv(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& arg : argv) {
    if (!out.empty()) out += ' ';
    // An empty argument is shown as '' so that it stays visible in the joined text.
    if (arg.empty() || arg.find_first_of(" \t\n\"'") != std::string::npos) {
      out += '\'' + arg + '\'';
    } else {
      out += arg;
    }
  }
  return out;
}

std::string Trim(std::string_view s) {
  const char* space = " \t\r\n";
  size_t b = s.find_first_not_of(space);
  // Text that is empty or all whitespace ends here, so the search from the back below always finds
  // a character.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(space);
  return std::string(s.substr(b, e - b + 1));
}

std::string QuoteLines(const std::vector<std::string>& lines) {
  std::string out;
  size_t first = lines.size() > QUOTED_LINES ? lines.size() - QUOTED_LINES : 0;
  if (first > 0) out += util::StrFormat("  (%zu lines before)\n", first);
  for (size_t i = first; i < lines.size(); ++i) out += "  " + lines[i] + "\n";
  if (lines.empty()) out = "  (nothing)\n";
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change, whatever the locale; other bytes pass through.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Complete(std::string_view name) {
  std::string out(name);
  // "zone.example" becomes "zone.example.", a name already ending in a dot is kept, and an empty
  // name becomes the root, ".".
  if (out.empty() || out.back() != '.') out += '.';
  return out;
}

util::Status WriteFile(const std::string& path, std::string_view text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return util::Errorf("write %s: cannot open", path.c_str());
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes buffered data, so the check after it also catches writes that fail only then.
  f.close();
  if (!f) return util::Errorf("write %s: failed", path.c_str());
  return {};
}

// Runs argv and fails unless it exits with status 0.
util::Status CheckRun(const util::Result<RunResult>& r,
                      const std::vector<std::string>& argv) {
  // A command that gave no result has no exit status or output to read, so its own error is passed
  // on.
  if (!r.ok()) return r.status();
  if (r->exit != Exited(0)) {
    return util::Errorf("%s: %s: %s", JoinArgv(argv).c_str(),
                        FormatExit(r->exit).c_str(),
                        Trim(r->err + r->out).c_str());
  }
  return {};
}

util::Status RunOk(const std::vector<std::string>& argv, util::Duration timeout,
                   std::string stdinText) {
  return CheckRun(RunCommand(argv, timeout, {}, std::move(stdinText)), argv);
}

std::vector<std::string> StaleEntries(const char* dir,
                                      std::string_view prefix) {
  std::vector<std::string> stale;
  DIR* d = opendir(dir);
  if (d == nullptr) return stale;
  while (dirent* e = readdir(d)) {
    std::string_view name(e->d_name);
    if (name.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = name.substr(prefix.size());
    int pid = 0;
    auto [end, ec] =
        std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    // Accepts only a positive pid followed by a dash, as in prefix, "123-", rest. Zero and
    // negative values must not reach kill, where they address process groups.
    if (ec != std::errc() || end == rest.data() + rest.size() || *end != '-' ||
        pid <= 0 || pid == getpid()) {
      continue;
    }
    // Signal 0 only probes for the process. ESRCH means it is gone; EPERM would mean it exists, so
    // that entry is left out.
    if (kill(pid, 0) != 0 && errno == ESRCH) stale.emplace_back(name);
  }
  closedir(d);
  return stale;
}

std::vector<Key> AllKeys() {
  std::vector<Key> keys(std::begin(KEYS), std::end(KEYS));
  keys.push_back(HOST_KEY);
  return keys;
}

}  // namespace harness
