#include "platform/clock.h"

#include <windows.h>

uint32_t MonotonicClock::TickCount() {
    // The 32-bit counter on purpose: it wraps after about 49.7 days exactly
    // as the elapsed-time arithmetic expects.
    return static_cast<uint32_t>(GetTickCount());
}

void MonotonicClock::SleepMs(uint32_t ms) { Sleep(ms); }
