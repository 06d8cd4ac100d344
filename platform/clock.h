#pragma once

#include <cstdint>

// The millisecond tick counter and sleeping. The counter is 32 bits wide and
// wraps like the one the design was written against, so every elapsed-time
// computation must use ElapsedMs. Tests hand in a fake that can start near
// the wrap.
class Clock {
public:
    virtual ~Clock() = default;
    virtual uint32_t TickCount() = 0;
    virtual void SleepMs(uint32_t ms) = 0;
};

// The system's monotonic millisecond counter, 32 bits wide: CLOCK_MONOTONIC
// cut to 32 bits on Linux, GetTickCount on Windows.
class MonotonicClock final : public Clock {
public:
    uint32_t TickCount() override;
    void SleepMs(uint32_t ms) override;
};

// Elapsed milliseconds between two readings, right across the wrap.
inline uint32_t ElapsedMs(uint32_t now, uint32_t then) { return now - then; }
