#include "util/testutil.h"

namespace util {

LogCapture::LogCapture() {
  SetLogSinkForTesting([this](std::string_view message) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(message);
  });
}

LogCapture::~LogCapture() { SetLogSinkForTesting({}); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.clear();
}

}  // namespace util
