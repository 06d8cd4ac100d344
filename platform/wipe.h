#pragma once

#include <cstddef>

namespace platform {

// Overwrites memory with zeros in a way the compiler may not drop, for
// secrets about to be freed.
void WipeMemory(void* data, size_t size);

}  // namespace platform
