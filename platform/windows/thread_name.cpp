#include "platform/thread_name.h"

#include <windows.h>
#include <pthread.h>

#include "platform/windows/wide_text.h"

namespace platform {

// SetThreadDescription came with Windows 10 1607 and MinGW's headers may
// not declare it: it is looked up, and a system without it only costs the
// debugger its label. The posix flavour of MinGW runs std::thread on
// winpthreads, whose thread carries the Win32 handle.
void SetThreadName(std::thread& thread, const char* name) {
    using Describe = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto describe = reinterpret_cast<Describe>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    const HANDLE handle = static_cast<HANDLE>(pthread_gethandle(thread.native_handle()));
    if (describe != nullptr && handle != nullptr) describe(handle, windows::Widen(name).c_str());
}

}  // namespace platform
