#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/service_dispatch.h"
#include "platform/windows/scm.h"

namespace platform::windows {

// The service side of the service control manager for a process that runs
// one service: the control dispatcher (StartServiceCtrlDispatcherW), the
// extended control handler (RegisterServiceCtrlHandlerExW) and the status
// reports (SetServiceStatus).
//
// Run() blocks on the calling thread, which then carries every call of the
// control handler. The system starts a thread of its own for the service,
// registers the handler there and calls the body with the start arguments
// (the service's name first). The body reports its states through
// SetStatus and returns after it has reported STOPPED; it must not throw,
// as the system's frames lie between it and Run().
class ServiceDispatcher {
public:
    using Body = std::function<void(const std::vector<std::string>& args)>;
    // (control, event type, event data) -> the code the system gets back;
    // the event data is only valid during the call.
    using ControlHandler = std::function<uint32_t(uint32_t, uint32_t, void*)>;

    ServiceDispatcher(std::string serviceName, Body body, ControlHandler handler);
    ServiceDispatcher(const ServiceDispatcher&) = delete;
    ServiceDispatcher& operator=(const ServiceDispatcher&) = delete;

    // Ok once the service has stopped; the system's code when the dispatcher
    // could not run: 1063 (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) when the
    // process was not started by the service control manager. The system
    // takes one dispatcher call per process: a second one fails with 1056
    // (ERROR_SERVICE_ALREADY_RUNNING; Wine 8 so also after a failed first
    // call), and 170 (ERROR_BUSY) while another dispatcher of this process
    // runs.
    platform::Status Run();

    // SetServiceStatus with the record (its processId and serviceFlags are
    // not part of a report). Code 6 (ERROR_INVALID_HANDLE) while no handler is
    // registered: outside Run(), or when the registration failed.
    platform::Status SetStatus(const platform::ServiceStatusReport& status);

    // The status handle (for device notifications), or null.
    SERVICE_STATUS_HANDLE StatusHandle() const { return statusHandle.load(); }
    // How the handler's registration went. The body runs either way; without
    // a handle its reports reach nobody.
    platform::Status Registration() const;

private:
    static void WINAPI ServiceMain(DWORD argc, LPWSTR* argv);
    static DWORD WINAPI HandlerEx(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);

    std::wstring serviceName;
    Body body;
    ControlHandler handler;
    std::atomic<SERVICE_STATUS_HANDLE> statusHandle{nullptr};
    std::atomic<uint32_t> registrationError{0};
};

}  // namespace platform::windows
