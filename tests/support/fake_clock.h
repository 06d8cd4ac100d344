#pragma once

#include <atomic>

#include "platform/clock.h"

// A tick counter the test moves. SleepMs advances it instead of sleeping, so
// loops that poll the clock finish at once; start it near 0xFFFFFFFF to test
// the wrap.
class FakeClock final : public Clock {
public:
    explicit FakeClock(uint32_t start = 0) : now(start) {}
    uint32_t TickCount() override { return now.load(); }
    void SleepMs(uint32_t ms) override { now += ms; }
    void Advance(uint32_t ms) { now += ms; }
    void Set(uint32_t value) { now = value; }

private:
    std::atomic<uint32_t> now;
};
