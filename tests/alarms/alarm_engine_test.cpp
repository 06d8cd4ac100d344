// Each alarm raised and cleared with its delays, on a fake clock: a script
// of signal phases is fed as groups every 100 ms, and the engine is ticked
// exactly when it asked to be (or when a group told it to look again), as
// the daemon's alarm thread does.
#include "alarms/alarm_engine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using alarms::Kind;

constexpr int64_t kEpoch = 1765800000;  // 2025-12-15 12:00:00 UTC

struct FakeWall final : alarms::WallClock {
    int64_t now = kEpoch;
    int64_t UtcSeconds() override { return now; }
};

enum class Signal {
    Good,       // PI D3A3, PS "ORVEL FM", 2A, an 8A every 2 s, 4A on the minute
    WrongPi,    // the same from PI 1234
    OtherName,  // PS "OTHER FM"
    Errored,    // blocks C and D lost in every group
    No8A,       // good, but no 8A
    SlowClock,  // good, with a clock time two minutes behind
    None,       // nothing received
    Absent,     // the receiver is gone
};

struct Phase {
    int seconds;
    Signal signal;
};

struct Seen {
    Kind kind;
    bool raised;
    uint32_t atMs;
};

uint16_t Chars(const char* two) {
    return static_cast<uint16_t>(static_cast<uint8_t>(two[0]) << 8 | static_cast<uint8_t>(two[1]));
}

// The group sent at step i (100 ms each) under a signal.
void MakeGroup(Signal signal, uint32_t step, int64_t utc, uint16_t g[4], unsigned& errors) {
    const uint16_t pi = signal == Signal::WrongPi ? 0x1234 : 0xD3A3;
    const char* name = signal == Signal::OtherName ? "OTHER FM" : "ORVEL FM";
    errors = signal == Signal::Errored ? (3u << 4 | 3u << 6) : 0u;
    g[0] = pi;
    if (step % 20 == 5 && signal != Signal::No8A) {
        g[1] = 0x8000;
        g[2] = g[3] = 0;
    } else if (step % 10 == 7) {
        // 4A: the host's minute (or two minutes earlier).
        const int64_t t = (utc - (signal == Signal::SlowClock ? 120 : 0)) / 60 * 60;
        const int64_t mjd = t / 86400 + 40587;
        const int64_t minutes = t % 86400 / 60;
        const unsigned hour = static_cast<unsigned>(minutes / 60), minute = static_cast<unsigned>(minutes % 60);
        g[1] = static_cast<uint16_t>(0x4000 | ((mjd >> 15) & 3));
        g[2] = static_cast<uint16_t>((mjd & 0x7FFF) << 1 | (hour >> 4));
        g[3] = static_cast<uint16_t>((hour & 0xF) << 12 | minute << 6);
    } else if (step % 10 == 3) {
        g[1] = 0x2000;
        g[2] = Chars("Te");
        g[3] = Chars("xt");
    } else {
        const unsigned seg = step % 4;
        g[1] = static_cast<uint16_t>(seg);
        g[2] = 0xE0CD;
        g[3] = Chars(name + 2 * seg);
    }
}

struct Played {
    std::vector<Seen> seen;
    uint32_t ticks = 0;
    uint32_t endMs = 0;
};

// Steps the script, starting the tick counter near its wrap.
Played Play(const alarms::Config& config, const std::vector<Phase>& phases, uint32_t start = 0xFFFFF000u) {
    FakeWall wall;
    alarms::Engine engine(config, wall, start);
    Played run;
    std::vector<alarms::Transition> out;
    uint32_t now = start;
    int wait = engine.Tick(now, out);
    uint32_t lastTick = now;
    uint32_t step = 0;
    bool present = true;
    for (const Phase& phase : phases) {
        for (int i = 0; i < phase.seconds * 10; ++i, ++step) {
            for (int ms = 0; ms < 100; ++ms, ++now) {
                wall.now = kEpoch + static_cast<int64_t>((now - start) / 1000);
                bool wake = false;
                if (ms == 0) {
                    const bool shouldBe = phase.signal != Signal::Absent;
                    if (shouldBe != present) {
                        present = shouldBe;
                        wake |= engine.SetReceiverPresent(present, now);
                    }
                    if (present && phase.signal != Signal::None) {
                        uint16_t g[4];
                        unsigned errors = 0;
                        MakeGroup(phase.signal, step, wall.now, g, errors);
                        wake |= engine.Feed(g, errors, now);
                    }
                }
                if (wake || (wait >= 0 && now - lastTick >= static_cast<uint32_t>(wait))) {
                    out.clear();
                    wait = engine.Tick(now, out);
                    lastTick = now;
                    ++run.ticks;
                    for (const auto& t : out) run.seen.push_back(Seen{t.kind, t.raised, now - start});
                }
            }
        }
    }
    run.endMs = now - start;
    return run;
}

alarms::Config One(Kind kind, const std::string& value) {
    alarms::Config c;
    std::string error;
    EXPECT_TRUE(alarms::Parse(kind, value, c[kind], error)) << value << ": " << error;
    return c;
}

TEST(AlarmEngine, EachAlarmRaisesAndClearsWithItsDelays) {
    struct Expected {
        bool raised;
        double atSeconds;
    };
    const struct {
        const char* name;
        Kind kind;
        const char* value;
        std::vector<Phase> phases;
        std::vector<Expected> expected;
        double tolerance;
    } cases[] = {
        // The last clean group at 4.9 s; lost from 5.9 s, raised 3 s later.
        {"RDS lost", Kind::Lost, "3,2", {{5, Signal::Good}, {10, Signal::None}, {10, Signal::Good}},
         {{true, 8.9}, {false, 17.0}}, 0.15},
        {"RDS lost: a gap shorter than the delay", Kind::Lost, "3,2", {{5, Signal::Good}, {2, Signal::None}, {10, Signal::Good}},
         {}, 0},
        {"RDS lost: errored groups with a clean block A are RDS", Kind::Lost, "0,0", {{5, Signal::Good}, {10, Signal::Errored}},
         {}, 0},
        {"receiver absent", Kind::Absent, "3,2", {{5, Signal::Good}, {7, Signal::Absent}, {5, Signal::Good}},
         {{true, 8.0}, {false, 14.0}}, 0.05},
        {"PI outside the mask", Kind::Pi, "D3??,5,3", {{5, Signal::Good}, {10, Signal::WrongPi}, {10, Signal::Good}},
         {{true, 10.0}, {false, 18.0}}, 0.05},
        {"PI: one wrong second raises nothing", Kind::Pi, "D3??,5,3", {{5, Signal::Good}, {1, Signal::WrongPi}, {5, Signal::Good}},
         {}, 0},
        {"PI: an exact mask", Kind::Pi, "1234,0,0", {{2, Signal::WrongPi}, {3, Signal::Good}},
         {{true, 2.0}}, 0.05},
        // A name is complete 1.1 s into its phase (the first at 1.1 s, the
        // other at 6.1 s, the first again at 16.1 s).
        {"PS outside the list", Kind::Ps, "ORVEL FM|RADIO ??,4,2", {{5, Signal::Good}, {10, Signal::OtherName}, {10, Signal::Good}},
         {{true, 10.1}, {false, 18.1}}, 0.05},
        {"PS: a wildcard name matches", Kind::Ps, "O???? FM,0,0", {{5, Signal::Good}, {5, Signal::OtherName}}, {}, 0},
        // The first complete name at 1.1 s: unchanged from 11.1 s.
        {"PS unchanged", Kind::PsStatic, "10,2,1", {{20, Signal::Good}, {5, Signal::OtherName}},
         {{true, 13.1}, {false, 22.1}}, 0.05},
        // Everything errored from 10 s: above 20 % after 12.5 s; clean again
        // from 40 s, 300 errored groups need 1500 in the minute: at 88 s.
        {"block errors over the last minute", Kind::Errors, "20,5,5", {{10, Signal::Good}, {30, Signal::Errored}, {70, Signal::Good}},
         {{true, 17.6}, {false, 93.0}}, 1.1},
        // The first clock group at 0.7 s, a slow one at 10.7 s, a right one
        // again at 20.7 s.
        {"station clock off", Kind::Clock, "90,0,5", {{10, Signal::Good}, {10, Signal::SlowClock}, {10, Signal::Good}},
         {{true, 10.7}, {false, 25.7}}, 0.05},
        {"station clock: within the limit", Kind::Clock, "150,0,0", {{5, Signal::Good}, {5, Signal::SlowClock}}, {}, 0},
        // 8A at 0.5 s, 2.5 s, 4.5 s; missing from 14.5 s, back at 26.5 s.
        {"group type missing", Kind::Group, "8A|2A,10,1,2", {{5, Signal::Good}, {20, Signal::No8A}, {10, Signal::Good}},
         {{true, 15.5}, {false, 28.5}}, 0.05},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Played run = Play(One(c.kind, c.value), c.phases);
        ASSERT_EQ(run.seen.size(), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(run.seen[i].kind, c.kind);
            EXPECT_EQ(run.seen[i].raised, c.expected[i].raised) << i;
            EXPECT_NEAR(run.seen[i].atMs / 1000.0, c.expected[i].atSeconds, c.tolerance) << i;
        }
    }
}

alarms::Config Everything() {
    alarms::Config c;
    const char* values[] = {"1,1", "1,1", "D3??,1,1", "ORVEL FM,1,1", "30,1,1", "10,1,1", "30,1,1", "8A|2A|4A|0A,5,1,1"};
    for (const auto& info : alarms::AllKinds()) {
        std::string error;
        EXPECT_TRUE(alarms::Parse(info.kind, values[static_cast<size_t>(info.kind)], c[info.kind], error)) << error;
    }
    return c;
}

TEST(AlarmEngine, WakesAtMostTwiceASecondWithEveryAlarmOn) {
    {
        SCOPED_TRACE("groups flowing");
        const Played run = Play(Everything(), {{120, Signal::Good}});
        EXPECT_LE(run.ticks, 2u * 120u);
    }
    {
        SCOPED_TRACE("no groups: the delays' own timers, then nothing");
        const Played run = Play(Everything(), {{10, Signal::Good}, {300, Signal::None}});
        EXPECT_LE(run.ticks, 2u * 310u);
        // Once every alarm that a silence raises is up, the engine sleeps.
        EXPECT_LT(run.ticks, 60u) << "ticks while nothing happens";
    }
}

TEST(AlarmEngine, ListsActiveAlarmsWithTheirTimeAndSkipsWhatIsOff) {
    FakeWall wall;
    alarms::Engine engine(One(Kind::Pi, "D3A3,0,0"), wall, 0);
    const uint16_t wrong[4] = {0x1234, 0x0000, 0, 0};
    EXPECT_TRUE(engine.Feed(wrong, 0, 10));
    wall.now = kEpoch + 7;
    std::vector<alarms::Transition> out;
    EXPECT_EQ(engine.Tick(10, out), -1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].seen, "1234");
    EXPECT_EQ(out[0].expected, "D3A3");
    const auto active = engine.Active();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].kind, Kind::Pi);
    EXPECT_EQ(active[0].raisedUtc, kEpoch + 7);
    // Nothing else is configured: a silence raises nothing.
    out.clear();
    EXPECT_EQ(engine.Tick(600000, out), -1);
    EXPECT_TRUE(out.empty());
}

}  // namespace
