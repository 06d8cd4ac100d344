#include "platform/event.h"

#include <windows.h>

#include <new>

#include "platform/windows/win32_status.h"

platform::Status Event::Create(bool manualReset, std::unique_ptr<Event>& out) {
    out.reset();
    const HANDLE handle = CreateEventW(nullptr, manualReset ? TRUE : FALSE, FALSE, nullptr);
    if (handle == nullptr) {
        const DWORD error = GetLastError();
        return platform::FromWin32(error != 0 ? error : ERROR_NOT_ENOUGH_MEMORY,
                                   "make an event (CreateEventW)");
    }
    out.reset(new (std::nothrow) Event(reinterpret_cast<intptr_t>(handle), manualReset));
    if (!out) {
        CloseHandle(handle);
        return platform::FromWin32(ERROR_NOT_ENOUGH_MEMORY, "make an event: out of memory");
    }
    return {};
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
