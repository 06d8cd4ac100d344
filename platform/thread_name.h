#pragma once

#include <thread>

namespace platform {

// Names a thread for the system's tools (top -H, a debugger) and the
// benchmarks; at most 15 characters are kept on Linux.
void SetThreadName(std::thread& thread, const char* name);

}  // namespace platform
