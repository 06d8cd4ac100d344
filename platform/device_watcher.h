#pragma once

#include <cstdint>
#include <string>

#include "platform/status.h"

// Arrival and removal of HID interfaces, for the service's device-event
// controls. The Linux implementation is a udev monitor on subsystem "hidraw";
// the simulated receiver reports its own unplug and replug the same way.
//
// Fd() becomes readable when events wait, so the dispatcher can poll() it
// beside its other sources; Next() then takes them one at a time without
// blocking. The watcher owns its descriptor (and the monitor behind it) and
// must not outlive the HidBackend it was made with.

namespace hid {

// The event types the device-event control carries.
enum class DeviceEventType : uint32_t {
    Arrival = 0x8000,         // an interface arrived
    RemoveComplete = 0x8004,  // an interface is gone
};

struct DeviceEvent {
    DeviceEventType type = DeviceEventType::Arrival;
    std::string path;  // the interface path, as HidBackend::ListInterfaces names it
};

class DeviceWatcher {
public:
    virtual ~DeviceWatcher() = default;

    // Starts watching. A failure's message is a sentence for the operator.
    virtual platform::Status Start() = 0;
    // Stops watching and closes the descriptor; Fd() is -1 afterwards.
    virtual void Stop() = 0;

    // Readable while events wait; -1 when not started.
    virtual int Fd() const = 0;
    // Takes the next waiting event; false when there is none now.
    virtual bool Next(DeviceEvent& event) = 0;
    // True once after events were lost (the kernel dropped them because the
    // queue was full): the caller must look at the devices again instead.
    virtual bool TakeOverflow() { return false; }

    // "udev", "kernel" or "simulator": where the events come from.
    virtual const char* Source() const = 0;
};

}  // namespace hid
