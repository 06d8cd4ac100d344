#pragma once

#include <deque>
#include <memory>
#include <string>

#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/status.h"

// The device events on their way from the thread that delivers them (the
// control loop's, the system dispatcher's) to the service's body. A handler
// only copies the event in and returns; the body takes the items in the
// order they came and does the work (looking for receivers, writing events,
// opening or closing the receiver) on its own thread, however long it takes.
class DeviceEventQueue {
public:
    struct Item {
        enum class Kind {
            kArrival,    // an interface arrived at path
            kRemoval,    // the interface at path is gone
            kLookAgain,  // events were lost: what came or went is found by looking
        };
        Kind kind = Kind::kArrival;
        std::string path;
        // With kLookAgain: the loss begins a new burst, which the operator
        // hears of.
        bool reportLoss = false;
    };

    DeviceEventQueue() = default;
    DeviceEventQueue(const DeviceEventQueue&) = delete;
    DeviceEventQueue& operator=(const DeviceEventQueue&) = delete;

    // Makes the wake event, once, before the first wait: a process with no
    // descriptor or handle left gets the reason instead of a queue it cannot
    // wait on. Items pushed before it are kept and taken by the first run.
    platform::Status Open() EXCLUDES(lock);
    // Appends an item and wakes the waiting body; any thread.
    void Push(Item item) EXCLUDES(lock);
    // Takes the oldest item; false when none waits.
    bool Take(Item& item) EXCLUDES(lock);
    // Drops every item waiting.
    void Clear() EXCLUDES(lock);
    // Waits until an item has been pushed or Wake called since the last
    // wait, at most timeoutMs (negative: no limit). True when woken; false
    // at once before Open has made the event.
    bool Wait(int timeoutMs) EXCLUDES(lock);
    // Ends a wait with no item, such as for a stop; any thread.
    void Wake() EXCLUDES(lock);

private:
    Mutex lock;
    std::deque<Item> items GUARDED_BY(lock);
    // Auto-reset: a push or a wake between the body's look and its wait
    // stays set, so the wait returns at once. Made by Open and kept until
    // the queue goes, so a waiter may use it outside the lock.
    std::unique_ptr<Event> wake GUARDED_BY(lock);
};
