/*
 * Collects status messages in memory in the order sent, behind a mutex so that other threads can
 * notify while a test takes a copy.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/status_notifier.h"

// Keeps every status message; "connected" plays a set NOTIFY_SOCKET.
class RecordingStatusNotifier final : public StatusNotifier {
public:
    explicit RecordingStatusNotifier(bool connected = true) : connected(connected) {}
    platform::Status Connect() override {
        return connected ? platform::Status::Ok() : NotStartedByManager();
    }
    platform::Status Notify(const std::string& assignments) override {
        std::lock_guard guard(lock);
        // Stored whatever connected says; only Connect looks at that flag.
        messages.push_back(assignments);
        return platform::Status::Ok();
    }
    std::vector<std::string> Messages() {
        std::lock_guard guard(lock);
        return messages;
    }

    bool connected;

private:
    std::mutex lock;
    std::vector<std::string> messages;
};
