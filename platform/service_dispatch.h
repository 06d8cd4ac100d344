#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/control_loop.h"
#include "platform/status.h"

// The service side of a service control manager that runs the service's
// body on a thread of its own and delivers controls to a handler on the
// dispatcher's thread (as Windows does). Where the system has no such
// dispatcher, the service framework builds one over a status notifier and
// the control loop instead.
namespace platform {

// One status report, in the service framework's numbers (which are the
// framework's own status record); by default a stopped service of its own
// process.
struct ServiceStatusReport {
    uint32_t serviceType = 0x10;
    uint32_t currentState = 1;
    uint32_t controlsAccepted = 0;
    uint32_t win32ExitCode = 0;
    uint32_t serviceSpecificExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
};

// One control as the handler gets it. A device-event control about a
// device interface arrives decoded: `deviceInterface` set and the
// interface's path; the system's record itself never crosses.
struct ServiceControlRequest {
    uint32_t control = 0;
    uint32_t eventType = 0;
    bool deviceInterface = false;
    std::string devicePath;
};

class ServiceDispatch {
public:
    using Body = std::function<void(const std::vector<std::string>& args)>;
    using Handler = std::function<uint32_t(const ServiceControlRequest& request)>;

    virtual ~ServiceDispatch() = default;
    // Blocks until the service has stopped (ok), or fails: code 1063 when the
    // process was not started by the manager. The body
    // gets the service's name first, then the start arguments, and must
    // report STOPPED before it returns; it must not throw.
    virtual Status Run(const std::string& serviceName, Body body, Handler handler) = 0;
    // True while the body runs with a registered handler.
    virtual bool Connected() const = 0;
    // Whether the manager started this process, told without connecting to
    // it. A system that cannot say answers true: the process then tries
    // Run, as it always did.
    virtual bool StartedByManager() const { return true; }
    virtual Status SetStatus(const ServiceStatusReport& status) = 0;
    // Arrival and removal of HID interfaces as device-event controls, while
    // connected.
    virtual Status WatchDeviceInterfaces() = 0;
    virtual void UnwatchDeviceInterfaces() = 0;
    // Calls onReady whenever `source` is ready, never while the handler runs:
    // so the events of a watcher the system knows nothing of (the simulated
    // receiver) reach the service one at a time with the system's own
    // controls. onReady must take what made the source ready. One source at
    // a time. UnwatchSource waits for a running onReady, so it must not be
    // called from onReady or the handler; Run ends the watch at the latest.
    virtual Status WatchSource(Waitable source, std::function<void()> onReady) = 0;
    virtual void UnwatchSource() = 0;
};

}  // namespace platform
