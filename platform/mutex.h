#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.h"

// A plain (non-recursive) mutex the thread-safety analysis knows, and the
// guard that holds it for a scope. Taking it twice on one thread is a fault
// the clang builds reject where they can see it.
class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { m.lock(); }
    void unlock() RELEASE() { m.unlock(); }

private:
    std::mutex m;
};

class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex(mutex) { mutex.lock(); }
    ~MutexLock() RELEASE() { mutex.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex;
};

// Waits on a Mutex the caller holds (through a MutexLock): the wait gives it
// up and takes it back before returning, so the analysis still sees it held.
class ConditionVariable {
public:
    void Wait(Mutex& mutex) REQUIRES(mutex) { cv.wait(mutex); }
    template <typename Duration>
    std::cv_status WaitFor(Mutex& mutex, Duration timeout) REQUIRES(mutex) {
        return cv.wait_for(mutex, timeout);
    }
    template <typename TimePoint>
    std::cv_status WaitUntil(Mutex& mutex, TimePoint deadline) REQUIRES(mutex) {
        return cv.wait_until(mutex, deadline);
    }
    void NotifyOne() { cv.notify_one(); }
    void NotifyAll() { cv.notify_all(); }

private:
    std::condition_variable_any cv;
};
