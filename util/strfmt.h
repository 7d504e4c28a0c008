// SPDX-License-Identifier: MIT
// printf-style formatting into a std::string; the standard library here has
// no <format>.
#pragma once

#include <cstdarg>
#include <string>

namespace util {

std::string StrFormat(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
std::string StrFormatV(const char* format, va_list args);

}  // namespace util
