#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alarms/alarm_engine.h"
#include "device/orvel_device.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/event_log.h"
#include "platform/spin_lock.h"
#include "platform/status.h"
#include "platform/thread_annotations.h"

// Runs the alarm engine beside the receiver's reader: the reader hands it
// every group (OnGroup, a decode and a few comparisons under a lock nobody
// holds for long), the device notifications the receiver's presence, and a
// thread of its own raises and clears the alarms when they are due, writing
// their events and telling the status line. That thread sleeps until the
// engine's next deadline or until a group changed a condition.
namespace alarms {

// The first event numbers; an alarm's own is the base plus its kind.
constexpr uint32_t kRaisedEventBase = 0x80000240;
constexpr uint32_t kClearedEventBase = 0x40000250;
// A stored setting that cannot be read: the key and the value.
constexpr uint32_t kUnreadableEvent = 0x80000260;

class Monitor final : public OrvelDevice::GroupTap {
public:
    // eventLog may be null; not owned, and must outlive Stop.
    Monitor(const Config& config, Clock& clock, WallClock& wall, platform::EventLog* eventLog);
    ~Monitor() override;
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    // Called on the monitor's thread with the active alarms' text whenever
    // it changes ("" for none), and with null when it asked to be called
    // again; returns the milliseconds until it wants that (-1: never), as a
    // status line that is sent at most once a second does. Set before Start.
    using ActiveHandler = std::function<int(const std::string* text)>;
    void SetActiveHandler(ActiveHandler handler) { onActive = std::move(handler); }

    // Called on the monitor's thread with each raise and clear, after its
    // event, and the alarms active then. Set before Start.
    using TransitionHandler = std::function<void(const Transition&, const std::vector<ActiveAlarm>& active)>;
    void SetTransitionHandler(TransitionHandler handler) { onTransition = std::move(handler); }

    // Starts the monitor's thread. Fails, starting nothing, when its wake-up
    // event cannot be made (no descriptor or handle left); the groups and
    // the presence handed in meanwhile are kept for a later start.
    platform::Status Start();
    void Stop();

    void OnGroup(const uint8_t* entry) override EXCLUDES(lock);
    void ReceiverPresent(bool present) EXCLUDES(lock);

    // Each active alarm with the time it was raised, in no language:
    // "PI (2026-12-15 20:15:03 UTC), RDS lost (...)", or "".
    std::string ActiveText() const EXCLUDES(lock);
    std::vector<ActiveAlarm> Active() const EXCLUDES(lock);

private:
    void Run();

    Clock& clock;
    platform::EventLog* const eventLog;
    // Held for a group's decode or a tick's look at the engine, never
    // across an event or the status line.
    mutable SpinLock lock;
    Engine engine GUARDED_BY(lock);
    // Made by the first Start and kept: a change handed in before it waits
    // for that start's first look at the engine instead.
    std::unique_ptr<Event> wake;
    std::atomic<bool> stopping{false};
    std::thread thread;
    ActiveHandler onActive;
    TransitionHandler onTransition;
};

// The host's own clock.
class SystemWallClock final : public WallClock {
public:
    int64_t UtcSeconds() override;
};

// "2026-12-15 20:15:03 UTC".
std::string UtcText(int64_t seconds);

}  // namespace alarms
