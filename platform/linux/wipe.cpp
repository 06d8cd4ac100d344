/*
 * Zeroes memory with explicit_bzero, which the optimiser may not drop as a dead store.
 */
#include "platform/wipe.h"

#include <cstring>

namespace platform {

void WipeMemory(void* data, size_t size) { explicit_bzero(data, size); }

}  // namespace platform
