#pragma once

#include <atomic>
#include <thread>

#include "platform/thread_annotations.h"

// A lock for a few instructions' worth of work taken on a hot path (every
// received group): one exchange to take it and one store to give it back,
// where a mutex costs a library call each way. A thread that finds it held
// yields until it is free, so it suits only holds that never wait.
class CAPABILITY("mutex") SpinLock {
public:
    SpinLock() = default;
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    void lock() ACQUIRE() {
        while (held.exchange(true, std::memory_order_acquire)) {
            while (held.load(std::memory_order_relaxed)) std::this_thread::yield();
        }
    }
    void unlock() RELEASE() { held.store(false, std::memory_order_release); }

private:
    std::atomic<bool> held{false};
};

class SCOPED_CAPABILITY SpinLockHold {
public:
    explicit SpinLockHold(SpinLock& lock) ACQUIRE(lock) : lock(lock) { lock.lock(); }
    ~SpinLockHold() RELEASE() { lock.unlock(); }
    SpinLockHold(const SpinLockHold&) = delete;
    SpinLockHold& operator=(const SpinLockHold&) = delete;

private:
    SpinLock& lock;
};
