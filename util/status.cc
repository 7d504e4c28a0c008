// SPDX-License-Identifier: MIT
#include "util/status.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/strfmt.h"

namespace util {

// Builds failed Status values from printf formats, errno values and earlier causes, and aborts the
// process when a failed Result is read. The ErrnoError with a context wraps the plain one through
// Annotate, so the code and errno survive the prefix.
Status Errorf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = StrFormatV(format, args);
  va_end(args);
  return Status::Error(std::move(message));
}

Status Annotate(std::string_view context, const Status& cause) {
  // WithMessage allocates a failure even for code OK, so a success passed on to it would stop
  // being ok().
  if (cause.ok()) return cause;
  std::string message(context);
  message += ": ";
  message += cause.message();
  return cause.WithMessage(std::move(message));
}

Status ErrnoError(int err) {
  char buf[128];
  // The GNU strerror_r returns the text, which need not be in buf.
  return Status::System(err, strerror_r(err, buf, sizeof buf));
}

void ResultAccessFailed(const Status& status) {
  std::fprintf(stderr, "util::Result: value of a failed result: %s\n",
               status.message().c_str());
  std::abort();
}

Status ErrnoError(std::string_view context, int err) {
  return Annotate(context, ErrnoError(err));
}

}  // namespace util
