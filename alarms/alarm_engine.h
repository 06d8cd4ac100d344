#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "alarms/alarm_config.h"
#include "rds/decoder.h"
#include "rds/error_window.h"

// Decides when each configured alarm is raised and cleared. Each alarm has
// a condition (the PI is wrong, no clean block A for a second, ...) that the
// groups and the time switch on and off; the alarm is raised once the
// condition has held for its raise delay and cleared once it has been gone
// for its clear delay.
//
// No thread, lock or clock of its own: the host feeds it groups and the
// receiver's presence with the tick counter's time, and calls Tick, which
// hands back what was raised or cleared and how long it may sleep before
// the next Tick. Feed costs a decode and a few comparisons; it only tells
// the host to tick early when a condition changed, so with groups flowing
// the host wakes about once a second, and with none only for the delays.
namespace alarms {

// Seconds since 1970-01-01 UTC, from the host's clock.
class WallClock {
public:
    virtual ~WallClock() = default;
    virtual int64_t UtcSeconds() = 0;
};

// No group with a clean block A for this long is a loss of RDS.
constexpr uint32_t kLostAfterMs = 1000;

struct Transition {
    Kind kind;
    bool raised;
    std::string seen;
    std::string expected;
};

struct ActiveAlarm {
    Kind kind;
    int64_t raisedUtc;
    std::string seen;
};

class Engine {
public:
    Engine(const Config& config, WallClock& wall, uint32_t nowMs);

    // One group: blocks A..D and the 2-bit error fields (block A lowest).
    // True when the host should Tick now rather than at the time it had.
    bool Feed(const uint16_t blocks[4], unsigned errors, uint32_t nowMs);
    bool SetReceiverPresent(bool present, uint32_t nowMs);

    // Raises and clears what is due, appending to out; returns the
    // milliseconds until the next Tick is needed, -1 for none.
    int Tick(uint32_t nowMs, std::vector<Transition>& out);

    std::vector<ActiveAlarm> Active() const;
    const rds::Decoder& Decoded() const { return decoder; }
    const Config& Configured() const { return config; }

private:
    struct State {
        bool bad = false;
        uint32_t since = 0;  // when bad last changed
        bool raised = false;
        int64_t raisedUtc = 0;
    };
    bool On(Kind k) const { return config[k].on; }
    State& S(Kind k) { return states[static_cast<size_t>(k)]; }
    // True when the condition changed.
    bool Set(Kind k, bool bad, uint32_t at);
    bool CheckErrors(uint32_t nowMs);
    // The first configured group type missing at nowMs, or -1.
    int MissingGroup(uint32_t nowMs) const;
    std::string Seen(Kind k, uint32_t nowMs) const;
    std::string Expected(Kind k) const;

    const Config config;
    WallClock& wall;
    rds::Decoder decoder;
    rds::ErrorWindow window;
    std::array<State, kKinds> states{};
    bool present = true;
    uint32_t lastCleanA = 0;
    uint32_t lastGroup = 0;
    bool anyGroup = false;
    uint32_t nextErrorCheck = 0;
    uint32_t lastNameChange = 0;
    std::string lastName;
    int64_t clockOffset = 0;  // host minus station, seconds
    std::array<uint32_t, 32> lastSeen{};
};

}  // namespace alarms
