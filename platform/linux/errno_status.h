#pragma once

#include <string>

#include "platform/status.h"

namespace platform {

// A failed system call's errno as a Status: the kind and the number users
// see follow from the errno (win32::FromErrno), the errno itself is kept as
// the system code, and `message` says what was being done. 0 gives ok.
Status FromErrno(int err, std::string message);

}  // namespace platform
