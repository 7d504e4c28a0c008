// Errors as values: Status is empty on success and carries a message text
// otherwise; Result<T> holds either a T or a failed Status. Nothing in this
// program throws. Both types are plain values that any thread may own.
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
  // Success. Allocates nothing.
  Status() = default;

  static Status Error(std::string message) {
    return Status(std::move(message));
  }

  Status(const Status& other)
      : message_(other.message_ ? std::make_unique<std::string>(*other.message_)
                                : nullptr) {}
  Status& operator=(const Status& other) {
    if (this != &other) {
      message_ = other.message_ ? std::make_unique<std::string>(*other.message_)
                                : nullptr;
    }
    return *this;
  }
  Status(Status&&) noexcept = default;
  Status& operator=(Status&&) noexcept = default;

  bool ok() const { return message_ == nullptr; }
  // The error's text; empty on success.
  const std::string& message() const {
    static const std::string kEmpty;
    return message_ ? *message_ : kEmpty;
  }

 private:
  explicit Status(std::string message)
      : message_(std::make_unique<std::string>(std::move(message))) {}

  std::unique_ptr<std::string> message_;
};

// An error with a printf-style message.
Status Errorf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Passes an error on with a fixed prefix naming the step: "context: cause".
// An OK cause stays OK.
Status Annotate(std::string_view context, const Status& cause);

// An error from a saved errno value, with its strerror text.
Status ErrnoError(int err);
// The same, with a prefix: "context: strerror text".
Status ErrnoError(std::string_view context, int err);

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  // Requires: !status.ok().
  Result(Status status) : status_(std::move(status)) {  // NOLINT
    assert(!status_.ok());
  }

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace util

// Returns early from the enclosing function with the failed Status of expr.
#define RETURN_IF_ERROR(expr)                      \
  do {                                             \
    ::util::Status status_macro_ = (expr);         \
    if (!status_macro_.ok()) return status_macro_; \
  } while (0)
