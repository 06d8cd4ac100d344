#include "platform/windows/event.h"

#include <cstdio>
#include <cstdlib>

Event::Event(bool manualReset) : manual(manualReset) {
    handle = CreateEventW(nullptr, manualReset ? TRUE : FALSE, FALSE, nullptr);
    if (handle == nullptr) {
        std::fprintf(stderr, "CreateEventW failed, error %lu\n", GetLastError());
        std::abort();  // No way to stop or wake threads without it.
    }
}

Event::~Event() { CloseHandle(handle); }

void Event::Set() { SetEvent(handle); }

void Event::Reset() { ResetEvent(handle); }

bool Event::IsSet() const {
    if (WaitForSingleObject(handle, 0) != WAIT_OBJECT_0) return false;
    // Looking must not consume: give an auto-reset event its signal back.
    // A waiter that comes in between wakes a moment later instead.
    if (!manual) SetEvent(handle);
    return true;
}

bool Event::Wait(int timeoutMs) {
    const DWORD timeout = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
    return WaitForSingleObject(handle, timeout) == WAIT_OBJECT_0;
}
