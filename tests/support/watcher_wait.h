#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#endif

#include <cstdint>

#include "platform/device_watcher.h"

// True when the watcher has events waiting, within timeoutMs; looking does
// not take them. Fd() is a descriptor on Linux and the event's handle on
// Windows.
inline bool WatcherReadable(const hid::DeviceWatcher& watcher, int timeoutMs) {
#ifdef _WIN32
    const HANDLE handle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(watcher.Fd()));
    return WaitForSingleObject(handle, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs)) == WAIT_OBJECT_0;
#else
    pollfd p{watcher.Fd(), POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 1;
#endif
}
