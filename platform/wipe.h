#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Overwrites memory with zeros in a way the compiler may not drop, for
// secrets about to be freed.
void WipeMemory(void* data, size_t size);

// Overwrites a string's characters and empties it, freeing its heap buffer:
// a short string lives in the object itself, a long one on the heap, and
// both are overwritten before either is let go.
void WipeString(std::string& text);

}  // namespace platform
