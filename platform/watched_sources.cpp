/*
 * Keeps the sources in a map ordered by id under one lock; List copies a round's share out so that
 * the wait runs unlocked, and the copied ids lead Ready and Drop back to the live entries.
 */
#include "platform/watched_sources.h"

#include <utility>

#include "platform/device_watcher.h"

namespace platform {

Waitable ReadyWhenEventsWait(const hid::DeviceWatcher& watcher) { return Waitable(watcher.Fd()); }

void WatchedSources::SetWake(Waitable object) {
    MutexLock hold(lock);
    wake = object;
}

std::optional<Waitable> WatchedSources::TakeWake() {
    MutexLock hold(lock);
    return std::exchange(wake, std::nullopt);
}

int WatchedSources::Add(Waitable source, std::function<void()> onReady) {
    MutexLock hold(lock);
    const int id = nextId++;
    sources[id] = {source, std::move(onReady)};
    // Signalled with the lock still held, so TakeWake cannot hand the wake object back for closing
    // in between.
    Wake();
    return id;
}

void WatchedSources::Remove(int id) {
    MutexLock hold(lock);
    sources.erase(id);
    Wake();
}

WatchedSources::Round WatchedSources::List(std::size_t most) const {
    Round round;
    MutexLock hold(lock);
    round.wake = wake;
    for (const auto& [id, source] : sources) {
        // The lowest ids win: with 70 sources and a limit of 61, the 9 newest are left out.
        if (round.sources.size() == most) break;
        round.ids.push_back(id);
        round.sources.push_back(source.object);
    }
    return round;
}

void WatchedSources::Ready(int id) {
    MutexLock hold(lock);
    const auto it = sources.find(id);
    // onReady must not call back into this object: the lock is held, and a removal would destroy
    // the function while it runs.
    if (it != sources.end()) it->second.onReady();
}

void WatchedSources::Drop(int id) {
    MutexLock hold(lock);
    sources.erase(id);
}

void WatchedSources::Wake() {
    if (wake) signal(*wake);
}

}  // namespace platform
