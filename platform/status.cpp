/*
 * Builds error values from reported codes, adds context to them and renders them as text.
 * KindOfReportedCode sorts many detailed codes into a few broad kinds, and FromReportedCode stores
 * that kind beside the code itself, so callers can branch on the kind while the exact number stays
 * available. ToString puts both into one line, with ErrorKindName supplying the words for the
 * kind.
 */
#include "platform/status.h"

#include "platform/win32_error.h"

namespace platform {

Status Status::FromReportedCode(uint32_t reportedCode, std::string message) {
    return Status(KindOfReportedCode(reportedCode), reportedCode, 0, std::move(message));
}

// A success comes back unchanged, so a caller can add context without testing the result first. On
// a failure only the message changes; kind and codes are kept. Repeated calls put the outermost
// context in front: adding "open" and then "start" to "denied" gives "start: open: denied".
Status Status::WithContext(const std::string& context) const {
    if (ok()) return *this;
    Status copy = *this;
    copy.message_ = message_.empty() ? context : context + ": " + message_;
    return copy;
}

std::string Status::ToString() const {
    if (ok()) return "ok";
    // Without a message the kind's name takes its place and so appears twice, as in "busy (busy,
    // code 170)".
    std::string text = message_.empty() ? std::string(ErrorKindName(kind_)) : message_;
    text += " (";
    text += ErrorKindName(kind_);
    text += ", code " + std::to_string(reportedCode_);
    // The system code is shown only when it is not zero, as in "read failed (I/O error, code 1117,
    // system 5)".
    if (systemCode_ != 0) text += ", system " + std::to_string(systemCode_);
    text += ")";
    return text;
}

const char* ErrorKindName(ErrorKind kind) {
    // There is no default, so a compiler that checks enum switches can point out a kind without a
    // name; the return below covers values outside the enumeration.
    switch (kind) {
        case ErrorKind::kOk: return "ok";
        case ErrorKind::kNotFound: return "not found";
        case ErrorKind::kAlreadyExists: return "already exists";
        case ErrorKind::kAccessDenied: return "access denied";
        case ErrorKind::kInvalidArgument: return "invalid argument";
        case ErrorKind::kInvalidData: return "invalid data";
        case ErrorKind::kBusy: return "busy";
        case ErrorKind::kTimeout: return "timed out";
        case ErrorKind::kNotSupported: return "not supported";
        case ErrorKind::kWouldBlock: return "would block";
        case ErrorKind::kClosed: return "closed";
        case ErrorKind::kAborted: return "aborted";
        case ErrorKind::kWrongState: return "wrong state";
        case ErrorKind::kUnavailable: return "unavailable";
        case ErrorKind::kNoResources: return "no resources";
        case ErrorKind::kIoError: return "I/O error";
    }
    return "unknown";
}

ErrorKind KindOfReportedCode(uint32_t code) {
    using namespace win32;
    // The bare labels are win32 codes. Names such as kBusy and kTimeout exist among the kinds as
    // well, so the results must keep their ErrorKind qualifier.
    switch (code) {
        case kSuccess: return ErrorKind::kOk;
        case kFileNotFound:
        case kPathNotFound:
        case kServiceDoesNotExist:
        case kNotFound:
        case kCantOpenKey:
        case kBadKey: return ErrorKind::kNotFound;
        case kFileExists:
        case kAlreadyExists:
        case kServiceExists: return ErrorKind::kAlreadyExists;
        case kAccessDenied:
        case kNoToken: return ErrorKind::kAccessDenied;
        case kInvalidFunction:
        case kInvalidHandle:
        case kInvalidParameter:
        case kInvalidName:
        case kFilenameExcedRange:
        case kInvalidServiceControl:
        case kInvalidServiceAccount:
        case kInsufficientBuffer: return ErrorKind::kInvalidArgument;
        case kInvalidData:
        case kBadDbKey:
        case kMoreData: return ErrorKind::kInvalidData;
        case kSharingViolation:
        case kLockViolation:
        case kBusy:
        case kServiceDatabaseLocked:
        case kAddressInUse: return ErrorKind::kBusy;
        case kTimeout:
        case kServiceRequestTimeout: return ErrorKind::kTimeout;
        case kNotSupported:
        case kCallNotImplemented: return ErrorKind::kNotSupported;
        case kWouldBlock:
        case kIoPending: return ErrorKind::kWouldBlock;
        // The end of a file and a lost peer or device share one kind; code that must tell them
        // apart has to look at the reported code.
        case kHandleEof:
        case kBrokenPipe:
        case kConnectionReset:
        case kDeviceNotConnected: return ErrorKind::kClosed;
        case kOperationAborted:
        case kProcessAborted:
        case kShutdownInProgress: return ErrorKind::kAborted;
        case kServiceAlreadyRunning:
        case kServiceNotActive:
        case kServiceCannotAcceptCtrl:
        case kServiceMarkedForDelete:
        case kServiceDisabled:
        case kServiceNoThread:
        case kNotReady: return ErrorKind::kWrongState;
        case kFailedServiceControllerConnect:
        case kRpcServerUnavailable:
        case kConnectionRefused:
        case kAddressNotAvailable: return ErrorKind::kUnavailable;
        case kNotEnoughMemory:
        case kOutOfMemory:
        case kTooManyOpenFiles:
        case kDiskFull: return ErrorKind::kNoResources;
        // A code not listed above still counts as a failure, so a new code needs its own case only
        // when callers should see a more precise kind.
        default: return ErrorKind::kIoError;
    }
}

}  // namespace platform
