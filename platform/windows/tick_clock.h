#pragma once

#include "platform/clock.h"

namespace platform::windows {

// The system's millisecond tick counter (GetTickCount), which wraps after
// about 49.7 days exactly as the elapsed-time arithmetic expects, and Sleep.
class TickClock final : public Clock {
public:
    uint32_t TickCount() override;
    void SleepMs(uint32_t ms) override;
};

}  // namespace platform::windows
