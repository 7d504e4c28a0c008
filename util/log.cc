// SPDX-License-Identifier: MIT
#include "util/log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "util/strfmt.h"

namespace util {
namespace {

std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& logSink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

// The entries a LogHold keeps; guarded by the log's mutex.
bool holding = false;
std::string& held() {
  static std::string entries;
  return entries;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a failing standard error.
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void flushHeld() {
  writeAll(STDERR_FILENO, held());
  held().clear();
}

void emit(std::string_view message) {
  std::lock_guard<std::mutex> lock(logMutex());
  if (logSink()) {
    logSink()(message);
    return;
  }
  if (holding) {
    held() += FormatLogEntry(message);
    return;
  }
  writeAll(STDERR_FILENO, FormatLogEntry(message));
}

}  // namespace

// The log's clock, like the time a TSIG signature carries, must run past
// January 2038 on 32-bit targets too (the build asks for the 64-bit time
// interfaces).
static_assert(sizeof(time_t) >= 8, "time_t must be 64 bits wide");

std::string FormatLogEntry(std::string_view message) {
  time_t now = ::time(nullptr);
  struct tm local;
  ::localtime_r(&now, &local);
  char prefix[64];
  size_t n = ::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string entry(prefix, n);
  entry += message;
  if (entry.back() != '\n') entry += '\n';
  return entry;
}

void Log(std::string_view message) { emit(message); }

void Logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = StrFormatV(format, args);
  va_end(args);
  emit(message);
}

void Fatal(std::string_view message) {
  // The help text may still sit in stdio's buffer; _exit would drop it.
  std::fflush(stdout);
  emit(message);
  // Under a hold the entry was only kept: it goes out after what came first.
  FlushLog();
  // _exit: the worker and listener threads are not waited for, and no
  // destructor of a still-running thread's state may run under it.
  ::_exit(1);
}

LogHold::LogHold() {
  std::lock_guard<std::mutex> lock(logMutex());
  holding = true;
}

LogHold::~LogHold() {
  std::lock_guard<std::mutex> lock(logMutex());
  flushHeld();
  holding = false;
}

void FlushLog() {
  std::lock_guard<std::mutex> lock(logMutex());
  flushHeld();
}

void SetLogSinkForTesting(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(logMutex());
  logSink() = std::move(sink);
}

}  // namespace util
