// The monitor as the daemon runs it: groups arrive as the reader's 9-byte
// entries on one thread, its own thread writes the events and tells the
// status line, and a removal of the receiver counts.
#include "alarms/alarm_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/event_sink.h"
#include "platform/mutex.h"
#include "tests/support/fake_clock.h"

namespace {

struct Written {
    uint16_t type;
    uint32_t id;
    std::vector<std::string> strings;
};

// Keeps events in memory in the order they were reported. The monitor's thread adds entries while
// the test thread polls for them, so both sides go through the lock.
class RecordingLog final : public platform::EventLog {
public:
    bool Report(uint16_t type, uint32_t id) override { return Add({type, id, {}}); }
    bool Report(uint16_t type, uint32_t id, const std::string& s1) override { return Add({type, id, {s1}}); }
    bool Report(uint16_t type, uint32_t id, const std::string& s1, const std::string& s2) override {
        return Add({type, id, {s1, s2}});
    }
    // This call brings no event number, so a fixed one is stored to give the entry the same shape
    // as the others.
    bool ReportText(uint16_t type, const std::string& text) override { return Add({type, 0x40000210, {text}}); }
    // Returns a copy, so the caller can look through it without the lock while more events arrive.
    std::vector<Written> Entries() {
        MutexLock hold(lock);
        return entries;
    }
    // Waits (up to a generous bound, not a speed check) for n entries.
    bool WaitFor(size_t n) {
        // 2000 rounds of 5 ms give at least 10 seconds. The lock is free during the sleep, so the
        // writer can get in.
        for (int i = 0; i < 2000; ++i) {
            if (Entries().size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    bool Add(Written w) {
        MutexLock hold(lock);
        entries.push_back(std::move(w));
        return true;
    }
    Mutex lock;
    std::vector<Written> entries GUARDED_BY(lock);
};

// Independent of the FakeClock: advancing that one runs the delays but leaves the times in the
// status text unchanged.
struct FixedWall final : alarms::WallClock {
    int64_t UtcSeconds() override { return 1765800000; }  // 2025-12-15 12:00:00 UTC
};

// Fills e, which must have room for 9 bytes: four blocks, high byte first, then a zero byte. Only
// the PI varies, so 0x1234 starts the entry with 0x12, 0x34.
void Entry(uint16_t pi, uint8_t* e) {
    const uint8_t bytes[9] = {static_cast<uint8_t>(pi >> 8), static_cast<uint8_t>(pi), 0x00, 0x00, 0xE0, 0xCD,
                              'O', 'R', 0x00};
    std::copy(bytes, bytes + 9, e);
}

TEST(AlarmMonitor, WritesNumberedEventsAndTellsTheStatusLine) {
    alarms::Config config;
    std::string error;
    ASSERT_TRUE(alarms::Parse(alarms::Kind::Pi, "D3??,0,2", config[alarms::Kind::Pi], error));
    ASSERT_TRUE(alarms::Parse(alarms::Kind::Absent, "0,0", config[alarms::Kind::Absent], error));
    FakeClock clock(1000);
    FixedWall wall;
    RecordingLog log;
    alarms::Monitor monitor(config, clock, wall, &log);
    Mutex shownLock;
    std::vector<std::string> shown;
    monitor.SetActiveHandler([&](const std::string* text) {
        MutexLock hold(shownLock);
        if (text != nullptr) shown.push_back(*text);
        return -1;
    });
    monitor.Start();

    uint8_t e[9];
    Entry(0x1234, e);
    monitor.OnGroup(e);
    // The warning must be out before the matching PI is fed, or that group could end the condition
    // before the monitor's thread has acted on it.
    ASSERT_TRUE(log.WaitFor(1));
    // The PI matches again at 1000 ms on the fake clock, so its 2-second clear delay runs until
    // 3000 ms. The clock stands still meanwhile, which makes the receiver's absence the second
    // event.
    Entry(0xD3A3, e);
    monitor.OnGroup(e);
    monitor.ReceiverPresent(false);
    ASSERT_TRUE(log.WaitFor(2));
    // The clock moves before the wake-up, so that one tick finds both alarms ready to clear.
    clock.Advance(2000);
    monitor.ReceiverPresent(true);  // wakes it: the PI's clear delay is over
    ASSERT_TRUE(log.WaitFor(4));
    monitor.Stop();

    const std::vector<Written> w = log.Entries();
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[0].id, 0x80000242u);
    EXPECT_EQ(w[0].type, platform::kEventTypeWarning);
    EXPECT_EQ(w[0].strings, (std::vector<std::string>{"1234", "D3??"}));
    EXPECT_EQ(w[1].id, 0x80000240u);
    EXPECT_EQ(w[1].strings, (std::vector<std::string>{"no receiver", "receiver present"}));
    // Both clear on the same tick, in the alarms' order.
    EXPECT_EQ(w[2].id, 0x40000250u);
    EXPECT_EQ(w[2].type, platform::kEventTypeInformation);
    EXPECT_EQ(w[3].id, 0x40000252u);
    EXPECT_EQ(w[3].strings, (std::vector<std::string>{"D3A3", "D3??"}));
    MutexLock hold(shownLock);
    // Only a minimum, because the number of status updates after the two raises isn't fixed; the
    // first two and the last are checked.
    ASSERT_GE(shown.size(), 3u);
    EXPECT_EQ(shown[0], "PI (2025-12-15 12:00:00 UTC)");
    // The absent receiver comes first although the PI alarm was raised earlier: the list follows
    // the alarms' order, not their age.
    EXPECT_EQ(shown[1], "receiver absent (2025-12-15 12:00:00 UTC), PI (2025-12-15 12:00:00 UTC)");
    EXPECT_EQ(shown.back(), "");
}

}  // namespace
