#pragma once

#include <windows.h>

// The Win32 calls the HID backend makes on an interface's handle, behind one
// seam: the system's in production, a test's own where the behaviour of real
// Windows has to be played (Wine shows neither sharing violations on HID
// interfaces nor the order in which a cancel and a completion meet).
// Each call has the meaning and the last-error behaviour of the Win32 call
// it is named after.
namespace platform::windows {

class HidCalls {
public:
    virtual ~HidCalls() = default;

    // ::CreateFileW(path, access, share, nullptr, OPEN_EXISTING, flags, nullptr).
    virtual HANDLE CreateFileW(const wchar_t* path, DWORD access, DWORD share,
                               DWORD flags) const = 0;
    virtual BOOL CloseHandle(HANDLE handle) const = 0;
    // HidD_GetAttributes: the vendor and product identifiers.
    virtual BOOL GetIds(HANDLE handle, USHORT& vendorId, USHORT& productId) const = 0;
    // ReadFile/WriteFile with an OVERLAPPED record whose event is set when
    // the transfer ends.
    virtual BOOL ReadFile(HANDLE handle, void* buffer, DWORD length,
                          OVERLAPPED* overlapped) const = 0;
    virtual BOOL WriteFile(HANDLE handle, const void* buffer, DWORD length,
                           OVERLAPPED* overlapped) const = 0;
    virtual DWORD WaitForSingleObject(HANDLE object, DWORD timeoutMs) const = 0;
    // overlapped null: every transfer on the handle, from any thread.
    virtual BOOL CancelIoEx(HANDLE handle, OVERLAPPED* overlapped) const = 0;
    virtual BOOL GetOverlappedResult(HANDLE handle, OVERLAPPED* overlapped, DWORD* transferred,
                                     BOOL wait) const = 0;
};

// The system's calls; lives as long as the process.
const HidCalls& SystemHidCalls();

}  // namespace platform::windows
