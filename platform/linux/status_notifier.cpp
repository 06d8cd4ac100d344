#include "platform/linux/sd_status_notifier.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

#include "platform/linux/errno_status.h"

platform::Status SdStatusNotifier::Connect() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr || *socket == '\0') return NotStartedByManager();
    return platform::Status::Ok();
}

platform::Status SdStatusNotifier::Notify(const std::string& assignments) {
    // The variable stays set: every report of the run goes to the same socket.
    const int sent = sd_notify(0, assignments.c_str());
    if (sent < 0) return platform::FromErrno(-sent, "send to the notify socket");
    if (sent == 0) return NotStartedByManager();
    return platform::Status::Ok();
}
