#pragma once

#include <cstdlib>
#include <string>

// A tree cross-built for another architecture runs its tests under an
// emulator (qemu-user) and names it in ORVEL_TEST_EMULATOR; a program a test
// starts must go through the same emulator. Natively the name is empty.
namespace emulator {

inline std::string Path() {
    const char* e = std::getenv("ORVEL_TEST_EMULATOR");
    return e != nullptr ? e : "";
}

inline bool Active() { return !Path().empty(); }

}  // namespace emulator
