#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/language.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

class StatusNotifier;

// The one line the service manager shows for the running service: the
// listening port, the client or "no client", the receiver or "no
// receiver", groups per second and the share of groups with block errors
// over the last minute. It goes out as STATUS= at most once a second and
// only when it changed; it never wakes anything by itself: its owner calls
// Publish when something happens, and asks PendingMs how long a held-back
// change has to wait.
//
// Any thread may call it (the device is opened from the notification
// thread as well); times are ticks of the service's millisecond clock.
class LiveStatus {
public:
    LiveStatus(StatusNotifier& notifier, platform::Language language) : notifier(notifier), language(language) {}

    void SetPort(uint16_t port);
    void SetClient(const std::string& address);  // "" when none
    // Several clients: how many, and the one that controls the receiver
    // ("" when none does). One client that controls shows as SetClient.
    void SetClients(size_t count, const std::string& controller);
    // "" when none; a receiver that goes away takes its counts with it.
    void SetReceiver(const std::string& node);
    void CountGroup(bool blockErrors, uint32_t now);
    // The active signal alarms with the time each was raised ("" for none).
    void SetAlarms(const std::string& text);

    // From now on nothing more is sent: the service's own stop reports
    // take over. A Publish running on another thread has finished when
    // this returns.
    void Stop();

    std::string Line(uint32_t now) const;
    // Sends the line when it differs from the last one sent and a second
    // has passed since then.
    void Publish(uint32_t now);
    // Milliseconds until a changed line may be sent; -1 when nothing waits.
    int PendingMs(uint32_t now) const;

    static constexpr uint32_t kIntervalMs = 1000;
    static constexpr uint32_t kWindowSeconds = 60;

private:
    std::string LineLocked(uint32_t now) const REQUIRES(lock);

    StatusNotifier& notifier;
    const platform::Language language;
    mutable Mutex lock;
    uint16_t port GUARDED_BY(lock) = 0;
    size_t clientCount GUARDED_BY(lock) = 0;
    std::string client GUARDED_BY(lock);  // the controller
    std::string receiver GUARDED_BY(lock);
    std::string alarms GUARDED_BY(lock);
    // Groups per second of the last minute, by seconds since counting began.
    struct Second {
        uint32_t index = 0;
        uint32_t groups = 0;
        uint32_t errored = 0;
    };
    std::array<Second, kWindowSeconds> seconds GUARDED_BY(lock){};
    bool counting GUARDED_BY(lock) = false;
    uint32_t countStart GUARDED_BY(lock) = 0;
    bool stopped GUARDED_BY(lock) = false;
    bool published GUARDED_BY(lock) = false;
    uint32_t lastPublished GUARDED_BY(lock) = 0;
    std::string lastLine GUARDED_BY(lock);
};
