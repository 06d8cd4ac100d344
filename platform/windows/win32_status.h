#pragma once

#include <cstdint>
#include <string>

#include "platform/status.h"

namespace platform::windows {

// A Win32 or Winsock code as a Status: the code is both the number users
// see and the system's own; the kind follows from it. 0 is success.
platform::Status FromWin32(uint32_t code, std::string message);

}  // namespace platform::windows
