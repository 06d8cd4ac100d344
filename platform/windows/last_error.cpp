// On Windows the thread's last error is the system's own, so a code set by
// the program and one left by a failed system call are read the same way.
#include "platform/last_error.h"

#include <windows.h>

namespace win32 {
void SetLastError(uint32_t code) { ::SetLastError(code); }
uint32_t GetLastError() { return ::GetLastError(); }
}  // namespace win32
