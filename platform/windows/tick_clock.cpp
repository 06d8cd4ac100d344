#include "platform/windows/tick_clock.h"

#include <windows.h>

namespace platform::windows {

uint32_t TickClock::TickCount() {
    // The 32-bit counter on purpose: its wrap is what ElapsedMs is built for.
    return static_cast<uint32_t>(GetTickCount());
}

void TickClock::SleepMs(uint32_t ms) { Sleep(ms); }

}  // namespace platform::windows
