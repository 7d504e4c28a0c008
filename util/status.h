// SPDX-License-Identifier: MIT
// Errors as values: Status is empty on success and carries a message text
// otherwise; Result<T> holds either a T or a failed Status. Nothing in this
// program throws. The text is for people and logs; the few cases code
// branches on (end of stream, time-out, system error with its errno, a
// message of ours that cannot go out) also carry a code. Both types are plain
// values that any thread may own.
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace util {

class [[nodiscard]] Status {
 public:
  enum class Code { OK, END_OF_STREAM, TIMEOUT, SYSTEM, UNSENDABLE, OTHER };

  // Success. Allocates nothing.
  Status() = default;

  static Status Error(std::string message) {
    return Status(Code::OTHER, 0, std::move(message));
  }
  static Status EndOfStream(std::string message) {
    return Status(Code::END_OF_STREAM, 0, std::move(message));
  }
  static Status Timeout(std::string message) {
    return Status(Code::TIMEOUT, 0, std::move(message));
  }
  // A failed system call; err is the errno it left. ErrnoError below adds
  // the strerror text.
  static Status System(int err, std::string message) {
    return Status(Code::SYSTEM, err, std::move(message));
  }
  // A message of our own that cannot be built, signed or sent as it stands
  // (too large, a bad secret): sending it again fails the same way.
  static Status Unsendable(std::string message) {
    return Status(Code::UNSENDABLE, 0, std::move(message));
  }

  Status(const Status& other)
      : failure(other.failure ? std::make_unique<state>(*other.failure)
                              : nullptr) {}
  Status& operator=(const Status& other) {
    if (this != &other) {
      failure =
          other.failure ? std::make_unique<state>(*other.failure) : nullptr;
    }
    return *this;
  }
  Status(Status&&) noexcept = default;
  Status& operator=(Status&&) noexcept = default;

  bool ok() const { return failure == nullptr; }
  Code code() const { return failure ? failure->code : Code::OK; }
  bool IsEOF() const { return code() == Code::END_OF_STREAM; }
  bool IsTimeout() const { return code() == Code::TIMEOUT; }
  bool IsSystemError() const { return code() == Code::SYSTEM; }
  bool IsUnsendable() const { return code() == Code::UNSENDABLE; }
  // The errno of a system error; 0 for every other status.
  int errorNumber() const { return failure ? failure->err : 0; }

  // The error's text; empty on success.
  const std::string& message() const {
    static const std::string EMPTY_MESSAGE;
    return failure ? failure->message : EMPTY_MESSAGE;
  }

  // The same code and errno with another text, as Annotate passes a cause on.
  Status WithMessage(std::string message) const {
    return Status(code(), errorNumber(), std::move(message));
  }

 private:
  struct state {
    Code code;
    int err;
    std::string message;
  };

  Status(Code code, int err, std::string message)
      : failure(std::make_unique<state>(state{code, err, std::move(message)})) {
  }

  std::unique_ptr<state> failure;
};

// An error with a printf-style message.
Status Errorf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Passes an error on with a fixed prefix naming the step: "context: cause",
// keeping the cause's code. An OK cause stays OK.
Status Annotate(std::string_view context, const Status& cause);

// An error from a saved errno value, with its strerror text.
Status ErrnoError(int err);
// The same, with a prefix: "context: strerror text".
Status ErrnoError(std::string_view context, int err);

#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || \
    defined(__SANITIZE_THREAD__)
#define IFDDNS_CHECK_RESULTS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(undefined_behavior_sanitizer)
#define IFDDNS_CHECK_RESULTS 1
#endif
#endif
#ifndef IFDDNS_CHECK_RESULTS
#define IFDDNS_CHECK_RESULTS 0
#endif

// Writes "util::Result: value of a failed result: <text>" to standard error
// and aborts: reading the value of a failed Result is a bug in the caller.
[[noreturn]] void ResultAccessFailed(const Status& status);

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : stored(std::move(value)) {}  // NOLINT: implicit by design
  // Requires: !status.ok().
  Result(Status status) : error(std::move(status)) {  // NOLINT
    assert(!error.ok());
  }

  bool ok() const { return stored.has_value(); }
  const Status& status() const { return error; }

  // Requires: ok(). Checked in debug and sanitizer builds, which abort with
  // the status's text rather than read an empty value.
  T& value() & { return checked(); }
  const T& value() const& { return checked(); }
  T&& value() && { return std::move(checked()); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return checked(); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &checked(); }

 private:
  T& checked() {
#if IFDDNS_CHECK_RESULTS
    if (!stored) ResultAccessFailed(error);
#endif
    return *stored;
  }
  const T& checked() const {
#if IFDDNS_CHECK_RESULTS
    if (!stored) ResultAccessFailed(error);
#endif
    return *stored;
  }

  std::optional<T> stored;
  Status error;
};

}  // namespace util

// Returns early from the enclosing function with the failed Status of expr.
#define RETURN_IF_ERROR(expr)                                  \
  do {                                                         \
    ::util::Status returnIfErrorStatus = (expr);               \
    if (!returnIfErrorStatus.ok()) return returnIfErrorStatus; \
  } while (0)
