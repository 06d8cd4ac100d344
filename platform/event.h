#pragma once

#include <cstdint>
#include <memory>

#include "platform/status.h"

// A waitable event that can sit in one wait beside sockets and device nodes:
// an eventfd on Linux, an event object (CreateEventW) on Windows.
// Auto-reset events clear when a wait succeeds; manual-reset events stay set
// until Reset(). Owns its descriptor or handle.
//
// Making one takes a descriptor or a handle, which a process at its limit
// (RLIMIT_NOFILE, a handle quota) does not get. So only Create makes one,
// and when it fails it says why and gives no object: every Event that
// exists is one the system made, and nothing can wait on or set one that
// is not. An owner makes its events when it first starts, keeps them for
// later starts, and reports a failure on the path its start already has:
// the program runs on without that part instead of ending every client's
// stream.
class Event {
public:
    // Makes an event into `out`. On failure `out` is empty and the status
    // says why: kNoResources when the process or the system has no
    // descriptor or handle left, or what else the system said.
    static platform::Status Create(bool manualReset, std::unique_ptr<Event>& out);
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
    // Takes over a descriptor or handle the system just made.
    Event(intptr_t native, bool manualReset) : native(native), manual(manualReset) {}

    const intptr_t native;
    const bool manual;
};
