#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>

#include "platform/status.h"

namespace hid {
class DeviceWatcher;
}

namespace platform {

// Something a wait of the system can include, such as the object a device
// watcher makes ready when events wait. The layers above only carry it from
// the object that made it to the loop that waits on it; what it holds (a
// descriptor on Linux, a handle on Windows) is the system's business.
class Waitable {
public:
    Waitable() = default;
    explicit Waitable(std::intptr_t native) : native(native) {}
    std::intptr_t Native() const { return native; }

private:
    std::intptr_t native = -1;
};

// What a device watcher's wait is on, as a source for the control loop.
Waitable ReadyWhenEventsWait(const hid::DeviceWatcher& watcher);

// The ways a process is asked to stop from outside: an interrupt from the
// keyboard (Ctrl+C), the system's or the service manager's request to end,
// the controlling terminal going away.
enum class StopRequest { Interrupt, Terminate, Hangup };

// The control loop of the service host: one thread waits for the stop
// requests the process takes, for the sources that were added (device
// notifications), and for the end of the thread that runs the service's
// body. The dispatcher and the foreground run both wait here.
class ControlLoop {
public:
    virtual ~ControlLoop() = default;

    // Takes `requests` from their default action, for the calling thread
    // and every thread it starts afterwards, so that only Run sees them:
    // called before the body's thread starts. Fails when the system refused.
    virtual Status Open(std::initializer_list<StopRequest> requests) = 0;
    // Waits until End: each round hands every request that came to
    // onRequest, then calls each source that is ready, and returns after the
    // round in which the end was seen. Sources whose object was closed are
    // dropped.
    virtual void Run(const std::function<void(StopRequest)>& onRequest) = 0;
    // Makes Run return (from any thread); what Open took is given back by
    // Close, or at the latest by the destructor.
    virtual void End() = 0;
    virtual void Close() = 0;

    // Sources may come and go from any thread, whether or not Run is
    // waiting. onReady runs on Run's thread; it must not add or remove a
    // source itself. Removal waits for a running onReady of that source to
    // return. Ids are never 0.
    virtual int AddSource(Waitable source, std::function<void()> onReady) = 0;
    virtual void RemoveSource(int id) = 0;
};

// The system's control loop.
std::unique_ptr<ControlLoop> MakeControlLoop();

}  // namespace platform
