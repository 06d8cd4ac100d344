#pragma once

#include <array>
#include <cstdint>

namespace rds {

// Groups and groups with block errors over the last minute, in whole
// seconds of a millisecond tick counter that may wrap. Counting costs a
// division and two increments; the sum walks the sixty seconds.
class ErrorWindow {
public:
    static constexpr uint32_t kSeconds = 60;

    void Count(bool errored, uint32_t nowMs);
    // Forgets everything counted (the receiver went away).
    void Reset();

    struct Totals {
        uint64_t groups = 0;
        uint64_t errored = 0;
    };
    // The current second and the 59 before it.
    Totals Sum(uint32_t nowMs) const;

private:
    struct Second {
        uint32_t index = 0;
        uint32_t groups = 0;
        uint32_t errored = 0;
    };
    std::array<Second, kSeconds> seconds{};
    bool counting = false;
    uint32_t start = 0;
};

}  // namespace rds
