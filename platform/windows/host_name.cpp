/*
 * Gives the computer's NetBIOS name as UTF-8, or an empty string when the system call fails.
 */
#include "platform/host_name.h"

#include <windows.h>

#include "platform/windows/wide_text.h"

namespace platform {

std::string HostName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &size)) return {};
    // On success size has become the length without the NUL.
    return windows::Narrow(std::wstring(name, size));
}

}  // namespace platform
