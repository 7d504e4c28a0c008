// SPDX-License-Identifier: MIT
// The program's log: every entry goes to standard error, prefixed with the
// local date and time ("2006/01/02 15:04:05 "), written whole under one
// process-wide lock so entries of different threads never interleave. Only the
// first line of a multi-line entry carries the prefix; a newline is appended
// unless the message ends with one. Layers never log; the program does.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace util {

void Log(std::string_view message);
void Logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes the entry, then ends the process at once with exit status 1; other
// threads are not waited for. Entries a LogHold keeps go out first.
[[noreturn]] void Fatal(std::string_view message);

// While a LogHold lives, entries are kept instead of written, and go out
// together, in order and each whole, at FlushLog, when the hold ends and
// before a fatal entry: a run of entries costs one system call. It is for a
// process that logs on one thread only, and that thread must flush before it
// waits on anything, so that no entry is held back while nothing happens.
// Holds do not nest.
class LogHold {
 public:
  LogHold();
  ~LogHold();
  LogHold(const LogHold&) = delete;
  LogHold& operator=(const LogHold&) = delete;
};

// Writes the entries a LogHold keeps; without one there are none.
void FlushLog();

// The entry exactly as it is written, prefix and final newline included.
std::string FormatLogEntry(std::string_view message);

// Tests capture log entries with this: while a sink is set, each finished
// entry (without its time prefix) goes to it instead of standard error.
// Passing an empty function restores standard error.
void SetLogSinkForTesting(std::function<void(std::string_view message)> sink);

}  // namespace util
