#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "platform/control_loop.h"
#include "platform/mutex.h"

namespace platform {

// The sources a control loop waits on, kept the same way on every system:
// they come and go from any thread, each change wakes the loop's wait so
// that it takes the new list at once, and a source's call runs under the
// lock, so that removing the source waits for a running call to return.
// What the loop waits with (poll, WaitForMultipleObjects) stays in each
// system's loop; it takes the list for a round from here.
class WatchedSources {
public:
    // Makes `wake` ready, so that a loop waiting on it returns.
    using Signal = void (*)(Waitable wake);

    explicit WatchedSources(Signal signal) : signal(signal) {}

    // The object the loop waits on beside the sources to see a change; the
    // loop sets it when it opens and takes it back (to close it) when it
    // closes. While none is set, changes wake nothing.
    void SetWake(Waitable wake);
    std::optional<Waitable> TakeWake();

    // Ids are never 0 and never used twice.
    int Add(Waitable source, std::function<void()> onReady);
    void Remove(int id);

    // One round's wait: the wake object (when one is set) and the first
    // `most` sources, ids[i] naming sources[i].
    struct Round {
        std::optional<Waitable> wake;
        std::vector<int> ids;
        std::vector<Waitable> sources;
    };
    Round List(std::size_t most) const;

    // Runs the source's call, unless it was removed since the list was taken.
    void Ready(int id);
    // Forgets a source whose object was closed: waiting on it would fail or
    // wake every round.
    void Drop(int id);

private:
    struct Source {
        Waitable object;
        std::function<void()> onReady;
    };

    void Wake() REQUIRES(lock);

    const Signal signal;
    // Held while a source's call runs; never held across the wait itself.
    mutable Mutex lock;
    std::optional<Waitable> wake GUARDED_BY(lock);
    std::map<int, Source> sources GUARDED_BY(lock);
    int nextId GUARDED_BY(lock) = 1;
};

}  // namespace platform
