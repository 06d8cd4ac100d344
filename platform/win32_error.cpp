/*
 * Turns an errno into the Win32 number users see through one switch; several errnos may share a
 * number, so the way back is open only for those that reach the default.
 */
#include "platform/win32_error.h"

#include <cerrno>

namespace win32 {
uint32_t FromErrno(int err) {
    switch (err) {
        case 0: return kSuccess;
        case ENOENT: return kFileNotFound;
        case ENOTDIR: return kPathNotFound;
        case EMFILE:
        case ENFILE: return kTooManyOpenFiles;
        case EACCES:
        case EPERM:
        case EROFS: return kAccessDenied;
        case EBADF: return kInvalidHandle;
        case ENOMEM: return kNotEnoughMemory;
        case EEXIST: return kAlreadyExists;
        case EINVAL: return kInvalidParameter;
        case EPIPE: return kBrokenPipe;
#ifdef EDQUOT  // not every C library knows quotas
        case EDQUOT:
#endif
        case ENOSPC: return kDiskFull;
        case ENOSYS: return kCallNotImplemented;
        // On Linux EOPNOTSUPP has this same value, so a label of its own would be a duplicate case
        // and not compile.
        case ENOTSUP: return kNotSupported;
        case ENAMETOOLONG: return kFilenameExcedRange;
        case ENOTEMPTY: return kDirNotEmpty;
        case EBUSY: return kBusy;
        // Covers EWOULDBLOCK on Linux too, where both are one value.
        case EAGAIN: return kWouldBlock;
        case EIO: return kGenFailure;
        case ENODEV:
        case ENXIO: return kDeviceNotConnected;
        case ETIMEDOUT: return kTimeout;
        case EADDRINUSE: return kAddressInUse;
        case EADDRNOTAVAIL: return kAddressNotAvailable;
        case ECONNREFUSED: return kConnectionRefused;
        case ECONNRESET: return kConnectionReset;
        case ECANCELED: return kOperationAborted;
        // Keeps the errno readable in the result: 71 becomes 0x20000047.
        default: return ApplicationError(err);
    }
}
}  // namespace win32
