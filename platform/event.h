#pragma once

#include <cstdint>

// A waitable event on an eventfd, so that it can sit in a poll() set beside
// sockets and device nodes. Auto-reset events clear when a wait succeeds;
// manual-reset events stay set until Reset(). Owns its descriptor.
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
    // Consumes the signal after poll() reported the descriptor readable
    // (auto-reset events only; a manual-reset event keeps it).
    void Acknowledge();
    bool IsSet() const;
    int Fd() const { return fd; }

private:
    int fd = -1;
    bool manual;
};
