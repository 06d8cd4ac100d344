#include "platform/windows/win32_status.h"

#include <utility>

namespace platform::windows {

platform::Status FromWin32(uint32_t code, std::string message) {
    if (code == 0) return platform::Status::Ok();
    return platform::Status::FromSystem(platform::KindOfReportedCode(code), code,
                                        static_cast<int32_t>(code), std::move(message));
}

}  // namespace platform::windows
