/*
 * Counts the threads of the calling process from what the system lists, giving 0 when that list
 * cannot be opened.
 */
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#endif

#include <cstddef>

// The number of threads this process runs now.
inline size_t ThreadCount() {
    size_t n = 0;
#ifdef _WIN32
    // The snapshot covers the threads of the whole system, hence the owner check below.
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    THREADENTRY32 entry{};
    // Thread32First fails unless dwSize is set.
    entry.dwSize = sizeof entry;
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == self) ++n;
    CloseHandle(snapshot);
#else
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            // Skips "." and ".."; the other entries are one per thread.
            if (e->d_name[0] != '.') ++n;
        }
        closedir(d);
    }
#endif
    return n;
}
