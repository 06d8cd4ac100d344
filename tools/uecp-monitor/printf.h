#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace monitor {

// printf into a std::string, for the monitor's short lines: what does not
// fit 255 characters is cut.
inline std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string Printf(const char* format, ...) {
    char buf[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

}  // namespace monitor
