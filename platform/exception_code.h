#pragma once

#include <cstdint>
#include <string>

// What a thread boundary writes when something it did not expect escaped:
// the exit code (Win32 number space) and a sentence for the event. Call it
// only inside a catch block; it looks at the exception being handled.
struct CaughtException {
    uint32_t exitCode;
    std::string text;
};
CaughtException DescribeCurrentException();
