#pragma once

#include <cstdint>

// A waitable event that can sit in one wait beside sockets and device nodes:
// an eventfd on Linux, an event object (CreateEventW) on Windows.
// Auto-reset events clear when a wait succeeds; manual-reset events stay set
// until Reset(). Owns its descriptor or handle.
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
    // Consumes the signal after a wait on several objects reported this
    // event (auto-reset events only; a manual-reset event keeps it). Where
    // that wait already cleared the event it does nothing.
    void Acknowledge();
    bool IsSet() const;
    // What the system waits on: the descriptor on Linux, the HANDLE on
    // Windows. Only the system's own platform code looks inside.
    intptr_t Native() const { return native; }

private:
    intptr_t native = -1;
    bool manual;
};
