#pragma once

#include <memory>
#include <mutex>

// A lock that its owner may enter again, as the platform critical sections
// the design grew up with are. Never copied.
class MyCriticalSection {
public:
    MyCriticalSection() : section(std::make_unique<std::recursive_mutex>()) {}
    MyCriticalSection(const MyCriticalSection&) = delete;
    MyCriticalSection& operator=(const MyCriticalSection&) = delete;
    virtual ~MyCriticalSection() = default;

    void Lock() { section->lock(); }
    void Unlock() { section->unlock(); }

    // Lets std::lock_guard / std::unique_lock hold it.
    void lock() { Lock(); }
    void unlock() { Unlock(); }

private:
    std::unique_ptr<std::recursive_mutex> section;
};
