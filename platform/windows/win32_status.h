#pragma once

#include <cstdint>
#include <string>

#include "platform/status.h"

namespace platform {

// A Win32 or Winsock code as a Status: the code is both the number users
// see and the system code, the kind follows from it, and `message` says what
// was being done. 0 gives ok.
Status FromWin32(uint32_t code, std::string message);

}  // namespace platform
