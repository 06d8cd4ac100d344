#pragma once

#include <memory>
#include <mutex>

#include "platform/thread_annotations.h"

// A lock that its owner may enter again, as the platform critical sections
// the design grew up with are. Never copied. The analysis treats it as an
// ordinary capability: code that relies on entering it twice must say so
// with NO_THREAD_SAFETY_ANALYSIS; new code takes a Mutex (platform/mutex.h).
class CAPABILITY("critical section") MyCriticalSection {
public:
    MyCriticalSection() : section(std::make_unique<std::recursive_mutex>()) {}
    MyCriticalSection(const MyCriticalSection&) = delete;
    MyCriticalSection& operator=(const MyCriticalSection&) = delete;
    virtual ~MyCriticalSection() = default;

    void Lock() ACQUIRE() { section->lock(); }
    void Unlock() RELEASE() { section->unlock(); }

    // Lets std::lock_guard / std::unique_lock hold it.
    void lock() ACQUIRE() { Lock(); }
    void unlock() RELEASE() { Unlock(); }

private:
    std::unique_ptr<std::recursive_mutex> section;
};

// Holds a critical section for a scope, visibly to the analysis.
class SCOPED_CAPABILITY CriticalSectionLock {
public:
    explicit CriticalSectionLock(MyCriticalSection& section) ACQUIRE(section) : section(section) {
        section.Lock();
    }
    ~CriticalSectionLock() RELEASE() { section.Unlock(); }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

private:
    MyCriticalSection& section;
};
