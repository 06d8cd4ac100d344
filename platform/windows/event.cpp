#include "platform/event.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

Event::Event(bool manualReset) : manual(manualReset) {
    HANDLE handle = CreateEventW(nullptr, manualReset ? TRUE : FALSE, FALSE, nullptr);
    if (handle == nullptr) {
        std::fprintf(stderr, "CreateEventW failed, error %lu\n", GetLastError());
        std::abort();  // No way to stop or wake threads without it.
    }
    native = reinterpret_cast<intptr_t>(handle);
}

namespace {
HANDLE Handle(intptr_t native) { return reinterpret_cast<HANDLE>(native); }
}  // namespace

// A wait on the handle already cleared an auto-reset event.
void Event::Acknowledge() {}

Event::~Event() { CloseHandle(Handle(native)); }

void Event::Set() { SetEvent(Handle(native)); }

void Event::Reset() { ResetEvent(Handle(native)); }

bool Event::IsSet() const {
    if (WaitForSingleObject(Handle(native), 0) != WAIT_OBJECT_0) return false;
    // Looking must not consume: give an auto-reset event its signal back.
    // A waiter that comes in between wakes a moment later instead.
    if (!manual) SetEvent(Handle(native));
    return true;
}

bool Event::Wait(int timeoutMs) {
    const DWORD timeout = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
    return WaitForSingleObject(Handle(native), timeout) == WAIT_OBJECT_0;
}
