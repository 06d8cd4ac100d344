#include "platform/wipe.h"

#include <windows.h>

namespace platform {

void WipeMemory(void* data, size_t size) { SecureZeroMemory(data, size); }

}  // namespace platform
