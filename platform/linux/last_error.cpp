/*
 * Keeps one last error code per thread, starting at 0.
 */
#include "platform/last_error.h"

namespace win32 {
namespace {
thread_local uint32_t lastError = 0;
}

void SetLastError(uint32_t code) { lastError = code; }
uint32_t GetLastError() { return lastError; }
}  // namespace win32
