/*
 * Connects the engine to the threads around it. OnGroup and ReceiverPresent change the engine
 * under the lock and set the wake event when a condition changed. Run ticks the engine under the
 * same lock, then reports the collected transitions with the lock released and sleeps until the
 * next deadline. Start creates the event and the thread, and Stop ends and joins it.
 */
#include "alarms/alarm_monitor.h"

#include <chrono>
#include <cstdio>

#include "platform/event_sink.h"

namespace alarms {

std::string UtcText(int64_t t) {
    // Rounds down for times before 1970 as well: -1 gives day -1 and second 86399, which is
    // 1969-12-31 23:59:59.
    int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    const int64_t secs = t - days * 86400;
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, so 10 and 11 are January and February of the following year,
    // and y gains one for them.
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    char buf[160];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld UTC", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(secs / 3600),
                  static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
    return buf;
}

int64_t SystemWallClock::UtcSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Monitor::Monitor(const Config& config, Clock& clockRef, WallClock& wall, platform::EventLog* log)
    : clock(clockRef), eventLog(log), engine(config, wall, clockRef.TickCount()) {}

Monitor::~Monitor() { Stop(); }

platform::Status Monitor::Start() {
    // A second Start while the thread runs changes nothing and reports success.
    if (thread.joinable()) return {};
    if (!wake) {
        const platform::Status made = Event::Create(false, wake);
        if (!made) return made.WithContext("start the alarm monitor");
    }
    // Must come before the thread starts, or a restart after Stop would see the old flag and leave
    // Run at once.
    stopping = false;
    thread = std::thread([this] { Run(); });
    return {};
}

void Monitor::Stop() {
    if (!thread.joinable()) return;
    // Set before the event, so that the woken thread finds it when it tests the loop condition.
    stopping = true;
    wake->Set();
    thread.join();
}

void Monitor::OnGroup(const uint8_t* e) {
    // e must hold at least nine bytes: four blocks, high byte first, then the error bits. 0xD3 and
    // 0x18 give 0xD318.
    const uint16_t blocks[4] = {static_cast<uint16_t>(e[0] << 8 | e[1]), static_cast<uint16_t>(e[2] << 8 | e[3]),
                                static_cast<uint16_t>(e[4] << 8 | e[5]), static_cast<uint16_t>(e[6] << 8 | e[7])};
    const uint32_t now = clock.TickCount();
    bool changed;
    {
        SpinLockHold hold(lock);
        changed = engine.Feed(blocks, e[8], now);
    }
    // Signalled after the lock is released, so the woken thread does not meet a lock still held
    // here. wake is null until the first Start.
    if (changed && wake) wake->Set();
}

void Monitor::ReceiverPresent(bool present) {
    const uint32_t now = clock.TickCount();
    bool changed;
    {
        SpinLockHold hold(lock);
        changed = engine.SetReceiverPresent(present, now);
    }
    if (changed && wake) wake->Set();
}

std::vector<ActiveAlarm> Monitor::Active() const {
    SpinLockHold hold(lock);
    return engine.Active();
}

std::string Monitor::ActiveText() const {
    // Active takes the lock itself, so this must not be called with it held.
    const std::vector<ActiveAlarm> active = Active();
    std::string text;
    for (const ActiveAlarm& a : active)
        text += (text.empty() ? "" : ", ") + std::string(Info(a.kind).name) + " (" + UtcText(a.raisedUtc) + ")";
    return text;
}

void Monitor::Run() {
    std::vector<Transition> due;
    std::string shown;
    int retryMs = -1;
    uint32_t retryFrom = 0;
    while (!stopping) {
        int waitMs;
        due.clear();
        const uint32_t now = clock.TickCount();
        {
            SpinLockHold hold(lock);
            waitMs = engine.Tick(now, due);
        }
        // Events and the status line are written outside the lock: the
        // reader never waits for them.
        for (const Transition& t : due) {
            // Pi has index 2, so its events are 0x80000242 when raised and 0x40000252 when
            // cleared.
            const auto index = static_cast<uint32_t>(t.kind);
            if (eventLog != nullptr)
                eventLog->Report(t.raised ? platform::kEventTypeWarning : platform::kEventTypeInformation,
                                 (t.raised ? kRaisedEventBase : kClearedEventBase) + index, t.seen, t.expected);
        }
        if (onTransition && !due.empty()) {
            const std::vector<ActiveAlarm> active = Active();
            for (const Transition& t : due) onTransition(t, active);
        }
        if (onActive) {
            // The text can change only with a transition, so without one the last text stands and
            // the engine is not asked again.
            const std::string text = due.empty() ? shown : ActiveText();
            if (text != shown) {
                shown = text;
                retryMs = onActive(&shown);
                // The wait the handler asks for runs from this pass's now. A new text replaces any
                // wait still open.
                retryFrom = now;
            } else if (retryMs >= 0 && now - retryFrom >= static_cast<uint32_t>(retryMs)) {
                retryMs = onActive(nullptr);
                retryFrom = now;
            }
        }
        // The thread sleeps for the shorter of the engine's deadline and the handler's remaining
        // wait: 1000 ms asked for and 300 passed leaves 700. waitMs stays -1 when neither wants a
        // time.
        if (retryMs >= 0) {
            const uint32_t passed = now - retryFrom;
            const int left = passed >= static_cast<uint32_t>(retryMs) ? 0 : retryMs - static_cast<int>(passed);
            if (waitMs < 0 || left < waitMs) waitMs = left;
        }
        wake->Wait(waitMs);
    }
}

}  // namespace alarms
