#include "platform/linux/sd_status_notifier.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

bool SdStatusNotifier::Connect() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return socket != nullptr && *socket != '\0';
}

bool SdStatusNotifier::Notify(const std::string& assignments) {
    // The variable stays set: every report of the run goes to the same socket.
    return sd_notify(0, assignments.c_str()) > 0;
}
