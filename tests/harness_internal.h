// SPDX-License-Identifier: MIT
// What the harness's own files share: bounds, the helpers every part runs
// commands and writes files with, and the part each server kind supplies.
// Tests include harness.h, never this.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "tests/harness.h"
#include "util/duration.h"
#include "util/status.h"

namespace harness {

using Clock = std::chrono::steady_clock;

// A killed child normally goes within milliseconds; the bound only keeps a
// wedged one from hanging the test.
inline constexpr util::Duration REAP_AFTER_KILL = std::chrono::seconds(5);
inline constexpr util::Duration IP_TIMEOUT = std::chrono::seconds(10);
inline constexpr util::Duration POLL_INTERVAL = std::chrono::milliseconds(10);
inline constexpr util::Duration SERVER_STOP_GRACE = std::chrono::seconds(5);
// Not $TMPDIR: Knot's control socket lives in the server's directory, and a
// socket path must stay short.
inline constexpr char SERVER_TMP_DIR[] = "/tmp";

// argv[0] as Process::Start finds it; empty when it is nowhere.
std::string FindExecutable(const std::string& name);
std::string JoinArgv(const std::vector<std::string>& argv);
std::string Trim(std::string_view s);
// The most recent lines, indented, for an error text.
std::string QuoteLines(const std::vector<std::string>& lines);
std::string Lower(std::string_view s);
// The name with a final "." added when it has none.
std::string Complete(std::string_view name);
util::Status WriteFile(const std::string& path, std::string_view text);
// Fails unless r ran and exited with status 0; the error names argv.
util::Status CheckRun(const util::Result<RunResult>& r,
                      const std::vector<std::string>& argv);
// RunCommand and CheckRun in one.
util::Status RunOk(const std::vector<std::string>& argv, util::Duration timeout,
                   std::string stdinText = {});
// Entries of `dir` named prefix + "<pid>-..." whose process has ended.
std::vector<std::string> StaleEntries(const char* dir, std::string_view prefix);

// The zone every server kind loads, and every key it knows.
inline constexpr char ZONE_FILE_TEXT[] =
    "$ORIGIN zone.example.\n"
    "$TTL 300\n"
    "@ IN SOA ns1.zone.example. hostmaster.zone.example. 1 3600 600 86400 "
    "300\n"
    "@ IN NS ns1.zone.example.\n"
    "ns1 IN A 127.0.0.1\n";
std::vector<Key> AllKeys();

// Each server kind's part, one file per kind: the files the server reads,
// written into its directory `dir`, and its command line.
util::Status WriteBindDir(const std::string& dir, const ServerOptions& options);
std::vector<std::string> BindArgv(const std::string& dir);
util::Status WriteKnotDir(const std::string& dir, const ServerOptions& options);
std::vector<std::string> KnotArgv(const std::string& dir);
util::Status WritePdnsDir(const std::string& dir, const ServerOptions& options);
std::vector<std::string> PdnsArgv(const std::string& dir);
util::Status WriteYadifaDir(const std::string& dir,
                            const ServerOptions& options);
std::vector<std::string> YadifaArgv(const std::string& dir);

}  // namespace harness
