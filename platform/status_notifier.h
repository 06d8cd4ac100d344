#pragma once

#include <string>

#include "platform/status.h"
#include "platform/win32_error.h"

// The channel through which a service tells the manager its state. Under
// systemd it is the notify socket: Connect() succeeds only when the process
// was started by the manager (NOTIFY_SOCKET is set), and Notify() sends one
// datagram of newline-separated assignments ("READY=1\nSTATUS=...").
class StatusNotifier {
public:
    virtual ~StatusNotifier() = default;
    virtual platform::Status Connect() = 0;
    virtual platform::Status Notify(const std::string& assignments) = 0;
};

// What Connect() answers when the process was not started by the manager.
inline platform::Status NotStartedByManager() {
    return platform::Status::FromReportedCode(win32::kFailedServiceControllerConnect,
                                              "not started by the service manager");
}
