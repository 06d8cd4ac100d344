/*
 * A locked first-in, first-out queue with an event to wake its reader; several pushes may merge
 * into one wake, so the reader should call Take until it returns false.
 */
#include "service/device_event_queue.h"

#include <utility>

platform::Status DeviceEventQueue::Open() {
    MutexLock hold(lock);
    if (wake) return {};
    return Event::Create(false, wake);
}

void DeviceEventQueue::Push(Item item) {
    MutexLock hold(lock);
    items.push_back(std::move(item));
    if (wake) wake->Set();
}

bool DeviceEventQueue::Take(Item& item) {
    MutexLock hold(lock);
    if (items.empty()) return false;
    item = std::move(items.front());
    items.pop_front();
    return true;
}

void DeviceEventQueue::Clear() {
    MutexLock hold(lock);
    items.clear();
}

bool DeviceEventQueue::Wait(int timeoutMs) {
    Event* event;
    {
        // Only the pointer is fetched under the lock; waiting while holding it would block Push
        // and Wake.
        MutexLock hold(lock);
        event = wake.get();
    }
    return event != nullptr && event->Wait(timeoutMs);
}

void DeviceEventQueue::Wake() {
    MutexLock hold(lock);
    if (wake) wake->Set();
}
