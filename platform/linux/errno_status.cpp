/*
 * Turns an errno into a Status by way of its Win32 code, which also decides the kind.
 */
#include "platform/linux/errno_status.h"

#include <utility>

#include "platform/win32_error.h"

namespace platform {

Status FromErrno(int err, std::string message) {
    if (err == 0) return Status::Ok();
    const uint32_t reported = win32::FromErrno(err);
    return Status::FromSystem(KindOfReportedCode(reported), reported, err, std::move(message));
}

}  // namespace platform
