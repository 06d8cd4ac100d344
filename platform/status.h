#pragma once

#include <cstdint>
#include <string>
#include <utility>

// The one way a step of the program reports how it went: success, or a
// failure with
//   - a portable kind that callers branch on,
//   - the number users see for it (exit codes, event insertion strings),
//     which keeps the Win32 numbering the program has always shown
//     (platform/win32_error.h) on both systems,
//   - the system's own code where the failure came from the system (an errno
//     on Linux, a Win32 or Winsock code on Windows), 0 otherwise,
//   - a short message saying what was being done.
//
// Only platform/linux and platform/windows turn the system's codes into a
// Status (platform/linux/errno_status.h, platform/windows/win32_status.h);
// the layers above make failures of their own with Status::Failure. A Status
// is a value: cheap to copy when it is ok (no message), and it never throws.
namespace platform {

enum class ErrorKind : uint8_t {
    kOk = 0,
    kNotFound,         // no such file, key, service, device or unit
    kAlreadyExists,    // the thing to create is there
    kAccessDenied,     // not allowed
    kInvalidArgument,  // the caller asked for something malformed
    kInvalidData,      // what was read is malformed
    kBusy,             // held by someone else now (a lock, a device, a port)
    kTimeout,          // did not happen in time
    kNotSupported,     // this system or this object cannot do it
    kWouldBlock,       // nothing now; try again when ready
    kClosed,           // the other end has gone (peer, device, pipe)
    kAborted,          // stopped on purpose (a stop request, a cancel)
    kWrongState,       // not possible in the state it is in (not running, already running)
    kUnavailable,      // the service it needs is not there (no manager, no network)
    kNoResources,      // memory, descriptors, disk space
    kIoError,          // the system failed the step for another reason
};

class Status {
public:
    // Success.
    Status() = default;
    static Status Ok() { return Status(); }

    // A failure the program finds itself. `reportedCode` is the number users
    // see (a win32:: code); `message` says what was being done.
    static Status Failure(ErrorKind kind, uint32_t reportedCode, std::string message = {}) {
        return Status(kind, reportedCode, 0, std::move(message));
    }
    // A failure known only by the number users see; the kind follows from it.
    static Status FromReportedCode(uint32_t reportedCode, std::string message = {});
    // For the system folders: a failure of the system's, with its own code.
    static Status FromSystem(ErrorKind kind, uint32_t reportedCode, int32_t systemCode,
                             std::string message) {
        return Status(kind, reportedCode, systemCode, std::move(message));
    }

    bool ok() const { return kind_ == ErrorKind::kOk; }
    explicit operator bool() const { return ok(); }
    ErrorKind kind() const { return kind_; }
    bool Is(ErrorKind kind) const { return kind_ == kind; }
    // 0 when ok.
    uint32_t ReportedCode() const { return reportedCode_; }
    int32_t SystemCode() const { return systemCode_; }
    const std::string& Message() const { return message_; }

    // A copy whose message starts with `context` ("open /dev/hidraw3: ...").
    Status WithContext(const std::string& context) const;
    // "ok", or the message, the kind and the numbers, for logs and tests.
    std::string ToString() const;

    friend bool operator==(const Status& a, const Status& b) {
        return a.kind_ == b.kind_ && a.reportedCode_ == b.reportedCode_ &&
               a.systemCode_ == b.systemCode_;
    }

private:
    Status(ErrorKind kind, uint32_t reportedCode, int32_t systemCode, std::string message)
        : kind_(kind), reportedCode_(reportedCode), systemCode_(systemCode),
          message_(std::move(message)) {
        if (kind_ == ErrorKind::kOk) reportedCode_ = 0;
    }

    ErrorKind kind_ = ErrorKind::kOk;
    uint32_t reportedCode_ = 0;
    int32_t systemCode_ = 0;
    std::string message_;
};

// The kind's name, "not found", for messages.
const char* ErrorKindName(ErrorKind kind);
// The kind that a number users see stands for; kIoError for one with no
// better meaning, kOk for 0.
ErrorKind KindOfReportedCode(uint32_t reportedCode);

}  // namespace platform
