#pragma once

#include <string>

// The channel through which a service tells the manager its state. Under
// systemd it is the notify socket: Connect() succeeds only when the process
// was started by the manager (NOTIFY_SOCKET is set), and Notify() sends one
// datagram of newline-separated assignments ("READY=1\nSTATUS=...").
class StatusNotifier {
public:
    virtual ~StatusNotifier() = default;
    virtual bool Connect() = 0;
    virtual bool Notify(const std::string& assignments) = 0;
};
