/*
 * Maps a Win32 code to a Status; zero returns ok and drops the message, whatever it says.
 */
#include "platform/windows/win32_status.h"

#include <utility>

namespace platform {

Status FromWin32(uint32_t code, std::string message) {
    if (code == 0) return Status::Ok();
    return Status::FromSystem(KindOfReportedCode(code), code, static_cast<int32_t>(code),
                              std::move(message));
}

}  // namespace platform
