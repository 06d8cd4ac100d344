/*
 * Zeroes a caller's buffer through SecureZeroMemory; a null pointer or zero size does nothing.
 */
#include "platform/wipe.h"

#include <windows.h>

namespace platform {

void WipeMemory(void* data, size_t size) {
    if (data != nullptr && size != 0) SecureZeroMemory(data, size);
}

}  // namespace platform
