#pragma once

#include <windows.h>

// A waitable event object (CreateEventW), so that it can sit in one
// WaitForMultipleObjects beside a socket's network event. Auto-reset events
// clear when a wait succeeds; manual-reset events stay set until Reset().
// The same operations as the Linux event; Handle() takes the place of its
// descriptor. Owns its handle.
class Event {
public:
    explicit Event(bool manualReset = false);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    // Waits up to timeoutMs (negative: forever). True when the event was set.
    bool Wait(int timeoutMs);
    // Consumes the signal after a multiple-object wait reported this event.
    // The wait itself already cleared an auto-reset event, so nothing is
    // left to do; kept so that callers read alike on both systems.
    void Acknowledge() {}
    bool IsSet() const;
    HANDLE Handle() const { return handle; }

private:
    HANDLE handle = nullptr;
    bool manual;
};
