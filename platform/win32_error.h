/*
 * Names the Win32 and Winsock numbers that the program reports on both systems, and sets aside a
 * range of its own for errnos without a counterpart. FromErrno picks from these constants or falls
 * back to ApplicationError, and IsApplicationError tells the two outcomes apart. The values are
 * shown to users and compared by callers, so changing one changes behaviour outside this header.
 */
#pragma once

#include <cstdint>

// Result codes keep the Win32 number space the design's callers compare
// against. An errno with no Win32 twin becomes ApplicationError(errno):
// bit 29 set, the errno in the low bits.
namespace win32 {
constexpr uint32_t kSuccess = 0;
constexpr uint32_t kInvalidFunction = 1;
constexpr uint32_t kFileNotFound = 2;
constexpr uint32_t kPathNotFound = 3;
constexpr uint32_t kTooManyOpenFiles = 4;
constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kInvalidHandle = 6;
// The code FromErrno gives for ENOMEM; kOutOfMemory is a separate number that it never returns.
constexpr uint32_t kNotEnoughMemory = 8;
constexpr uint32_t kInvalidData = 13;
constexpr uint32_t kOutOfMemory = 14;
constexpr uint32_t kNotReady = 21;
constexpr uint32_t kWriteFault = 29;
constexpr uint32_t kReadFault = 30;
constexpr uint32_t kGenFailure = 31;
constexpr uint32_t kSharingViolation = 32;
constexpr uint32_t kLockViolation = 33;
constexpr uint32_t kHandleEof = 38;
constexpr uint32_t kNotSupported = 50;
// Differs from kAlreadyExists (183), which is what EEXIST maps to: a check for 80 alone misses a
// failure that came through FromErrno.
constexpr uint32_t kFileExists = 80;
constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kBrokenPipe = 109;
constexpr uint32_t kDiskFull = 112;
constexpr uint32_t kCallNotImplemented = 120;
constexpr uint32_t kInsufficientBuffer = 122;
constexpr uint32_t kInvalidName = 123;
constexpr uint32_t kDirNotEmpty = 145;
constexpr uint32_t kBusy = 170;
constexpr uint32_t kAlreadyExists = 183;
constexpr uint32_t kFilenameExcedRange = 206;
constexpr uint32_t kMoreData = 234;
constexpr uint32_t kNoMoreItems = 259;
constexpr uint32_t kOperationAborted = 995;
constexpr uint32_t kIoPending = 997;
constexpr uint32_t kNoToken = 1008;
constexpr uint32_t kBadDbKey = 1009;
constexpr uint32_t kBadKey = 1010;
constexpr uint32_t kCantOpenKey = 1011;
constexpr uint32_t kCantRead = 1012;
constexpr uint32_t kCantWrite = 1013;
constexpr uint32_t kServiceRequestTimeout = 1053;
constexpr uint32_t kServiceNoThread = 1054;
constexpr uint32_t kServiceDatabaseLocked = 1055;
constexpr uint32_t kServiceAlreadyRunning = 1056;
constexpr uint32_t kInvalidServiceAccount = 1057;
constexpr uint32_t kServiceDisabled = 1058;
constexpr uint32_t kServiceDoesNotExist = 1060;
constexpr uint32_t kServiceCannotAcceptCtrl = 1061;
constexpr uint32_t kServiceNotActive = 1062;
// Reported by NotStartedByManager as well, so it also appears under systemd.
constexpr uint32_t kFailedServiceControllerConnect = 1063;
// The numbers are not strictly sorted from here on; search by value before adding one, since two
// names for one number compile without complaint.
constexpr uint32_t kInvalidServiceControl = 1052;
constexpr uint32_t kServiceMarkedForDelete = 1072;
constexpr uint32_t kServiceExists = 1073;
constexpr uint32_t kServiceSpecificError = 1066;
constexpr uint32_t kProcessAborted = 1067;
constexpr uint32_t kShutdownInProgress = 1115;
constexpr uint32_t kDeviceNotConnected = 1167;
constexpr uint32_t kNotFound = 1168;
constexpr uint32_t kTimeout = 1460;
// The Win32 number, not Winsock's 10061, although kConnectionReset below is a Winsock one;
// kTimeout likewise is not Winsock's 10060.
constexpr uint32_t kConnectionRefused = 1225;
constexpr uint32_t kRpcServerUnavailable = 1722;  // no service manager to talk to
constexpr uint32_t kAddressInUse = 10048;       // WSAEADDRINUSE
constexpr uint32_t kAddressNotAvailable = 10049;  // WSAEADDRNOTAVAIL
constexpr uint32_t kWouldBlock = 10035;         // WSAEWOULDBLOCK
constexpr uint32_t kConnectionReset = 10054;    // WSAECONNRESET

// Windows reserves bit 29 for application-defined codes, so no system error collides with it.
constexpr uint32_t kApplicationBit = 0x20000000u;
// Expects a positive errno: a negative one would set the top bits too, and IsApplicationError
// would then deny the result.
constexpr uint32_t ApplicationError(int err) { return kApplicationBit | static_cast<uint32_t>(err); }
// True from 0x20000000 to 0x3FFFFFFF. The upper bound turns away values that have bit 29 set along
// with bit 30 or 31, such as 0xE0000001.
constexpr bool IsApplicationError(uint32_t code) { return (code & kApplicationBit) != 0 && code < 0x40000000u; }

// Maps an errno to the Win32 code of the same meaning.
uint32_t FromErrno(int err);
}  // namespace win32
