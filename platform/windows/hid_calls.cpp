/*
 * Carries out the HID backend's calls with the real Win32 and HID functions, behind the abstract
 * interface that callers hold. The class has no state, so one constant object serves every caller.
 * Results and last-error codes pass straight through from the system.
 */
#include "platform/windows/hid_calls.h"

#include <setupapi.h>
extern "C" {
#include <hidsdi.h>
}

namespace platform::windows {
namespace {

class Win32HidCalls final : public HidCalls {
public:
    HANDLE CreateFileW(const wchar_t* path, DWORD access, DWORD share, DWORD flags) const override {
        return ::CreateFileW(path, access, share, nullptr, OPEN_EXISTING, flags, nullptr);
    }
    // The leading :: matters in these wrappers: without it the name would find the member, which
    // here would call itself without end.
    BOOL CloseHandle(HANDLE handle) const override { return ::CloseHandle(handle); }
    BOOL GetIds(HANDLE handle, USHORT& vendorId, USHORT& productId) const override {
        HIDD_ATTRIBUTES attributes{};
        // HidD_GetAttributes needs the record's size filled in beforehand. On failure the caller's
        // two identifiers stay untouched.
        attributes.Size = sizeof attributes;
        if (!HidD_GetAttributes(handle, &attributes)) return FALSE;
        vendorId = attributes.VendorID;
        productId = attributes.ProductID;
        return TRUE;
    }
    BOOL ReadFile(HANDLE handle, void* buffer, DWORD length,
                  OVERLAPPED* overlapped) const override {
        // The byte count pointer may be null only because the transfer is overlapped, so
        // overlapped must not be null. FALSE with ERROR_IO_PENDING means the transfer has started;
        // its count comes from GetOverlappedResult.
        return ::ReadFile(handle, buffer, length, nullptr, overlapped);
    }
    BOOL WriteFile(HANDLE handle, const void* buffer, DWORD length,
                   OVERLAPPED* overlapped) const override {
        return ::WriteFile(handle, buffer, length, nullptr, overlapped);
    }
    DWORD WaitForSingleObject(HANDLE object, DWORD timeoutMs) const override {
        return ::WaitForSingleObject(object, timeoutMs);
    }
    BOOL CancelIoEx(HANDLE handle, OVERLAPPED* overlapped) const override {
        return ::CancelIoEx(handle, overlapped);
    }
    BOOL GetOverlappedResult(HANDLE handle, OVERLAPPED* overlapped, DWORD* transferred,
                             BOOL wait) const override {
        return ::GetOverlappedResult(handle, overlapped, transferred, wait);
    }
};

}  // namespace

const HidCalls& SystemHidCalls() {
    static const Win32HidCalls calls;
    return calls;
}

}  // namespace platform::windows
