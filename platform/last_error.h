#pragma once

#include <cstdint>

// The calling thread's last error, as the design's callers read it after an
// operation returned false. Each thread has its own, like the platform value
// it stands in for.
namespace win32 {
void SetLastError(uint32_t code);
uint32_t GetLastError();
}  // namespace win32
