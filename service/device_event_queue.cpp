#include "service/device_event_queue.h"

#include <utility>

void DeviceEventQueue::Push(Item item) {
    {
        MutexLock hold(lock);
        items.push_back(std::move(item));
    }
    wake.Set();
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

bool DeviceEventQueue::Wait(int timeoutMs) { return wake.Wait(timeoutMs); }

void DeviceEventQueue::Wake() { wake.Set(); }
