#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/status.h"
#include "platform/win32_error.h"

// The failures ReadRegularFile has in common on every system (see
// platform/files.h).
namespace platform {

inline Status NotRegularFile() {
    return Status::Failure(ErrorKind::kNotSupported, win32::kNotSupported, "not a regular file");
}
inline Status FileTooLarge() {
    return Status::Failure(ErrorKind::kInvalidData, win32::kInvalidData, "larger than allowed");
}
// A read of an open file failed with the system's code and text.
inline Status ReadFault(int32_t systemCode, std::string text) {
    return Status::FromSystem(ErrorKind::kIoError, win32::kReadFault, systemCode, std::move(text));
}
// A system's failure always carries the system's code; these two carry none.
inline bool IsNotRegularFile(const Status& status) {
    return status.Is(ErrorKind::kNotSupported) && status.SystemCode() == 0;
}
inline bool IsFileTooLarge(const Status& status) {
    return status.Is(ErrorKind::kInvalidData) && status.SystemCode() == 0;
}
inline bool IsReadFault(const Status& status) {
    return status.Is(ErrorKind::kIoError) && status.ReportedCode() == win32::kReadFault;
}

}  // namespace platform
