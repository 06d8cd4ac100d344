#pragma once

#include <cstdint>

// The calling thread's last error, in the Win32 code space. Operations whose
// design hands a failure code to the caller "in the thread's last error"
// (removing an event source, reading a string list) set it here.
namespace win32 {
void SetLastError(uint32_t code);
uint32_t GetLastError();
}  // namespace win32
