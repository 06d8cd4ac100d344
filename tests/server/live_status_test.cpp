// The service's live status line: its figures against a fake clock (one
// that starts just before the tick counter wraps), its two languages, and
// how often it reaches the service manager.
#include "server/live_status.h"

#include <gtest/gtest.h>

#include "tests/support/fake_clock.h"
#include "tests/support/recording_status_notifier.h"

namespace {

// groupsPerSecond groups spread over each of `seconds` seconds, `errored`
// of them with block errors.
void Feed(LiveStatus& s, FakeClock& clock, int seconds, int groupsPerSecond, int errored) {
    for (int second = 0; second < seconds; ++second) {
        for (int g = 0; g < groupsPerSecond; ++g) {
            s.CountGroup(g < errored, clock.TickCount());
            clock.Advance(static_cast<uint32_t>(1000 / groupsPerSecond));
        }
        clock.Advance(static_cast<uint32_t>(1000 % groupsPerSecond));
    }
}

TEST(LiveStatus, FiguresCoverTheLastMinuteAcrossTheTickWrap) {
    RecordingStatusNotifier notifier;
    FakeClock clock(0xFFFFFFFFu - 20000);
    LiveStatus s(notifier, platform::Language::English);
    EXPECT_EQ(s.Line(clock.TickCount()), "no port open, no client, no receiver, 0.0 groups/s, "
                                         "0.0% with block errors in the last minute");
    s.SetPort(6666);
    s.SetClient("192.0.2.7:40000");
    s.SetReceiver("/dev/hidraw3");

    // A young count is divided by the time it has run: 3 groups in 0.3 s.
    s.CountGroup(false, clock.TickCount());
    s.CountGroup(false, clock.TickCount() + 100);
    s.CountGroup(true, clock.TickCount() + 300);
    EXPECT_EQ(s.Line(clock.TickCount() + 300), "port 6666, client 192.0.2.7:40000, receiver /dev/hidraw3, "
                                               "3.0 groups/s, 33.3% with block errors in the last minute");
    clock.Advance(1000);

    // 30 s of 10 groups/s, one in ten errored: the counter wraps in there.
    Feed(s, clock, 29, 10, 1);
    EXPECT_EQ(s.Line(clock.TickCount()), "port 6666, client 192.0.2.7:40000, receiver /dev/hidraw3, "
                                         "9.8 groups/s, 10.2% with block errors in the last minute");
    // Two minutes of a clean 5 groups/s: the errored minute has gone out.
    Feed(s, clock, 120, 5, 0);
    EXPECT_EQ(s.Line(clock.TickCount()), "port 6666, client 192.0.2.7:40000, receiver /dev/hidraw3, "
                                         "5.0 groups/s, 0.0% with block errors in the last minute");
    // The receiver goes away: a minute later nothing is counted.
    s.SetReceiver("");
    s.SetClient("");
    clock.Advance(61000);
    EXPECT_EQ(s.Line(clock.TickCount()), "port 6666, no client, no receiver, 0.0 groups/s, "
                                         "0.0% with block errors in the last minute");
}

TEST(LiveStatus, SeveralClientsShowTheirNumberAndTheController) {
    RecordingStatusNotifier notifier;
    LiveStatus en(notifier, platform::Language::English);
    LiveStatus de(notifier, platform::Language::German);
    const struct {
        size_t count;
        const char* controller;
        const char* english;
        const char* german;
    } cases[] = {
        {0, "", "no client", "kein Client"},
        {1, "192.0.2.7:1", "client 192.0.2.7:1", "Client 192.0.2.7:1"},
        {1, "", "1 client, no controller", "1 Client, keine Steuerung"},
        {3, "[2001:db8::1]:5", "3 clients, controller [2001:db8::1]:5", "3 Clients, Steuerung [2001:db8::1]:5"},
        {2, "", "2 clients, no controller", "2 Clients, keine Steuerung"},
    };
    for (const auto& c : cases) {
        en.SetClients(c.count, c.controller);
        de.SetClients(c.count, c.controller);
        EXPECT_EQ(en.Line(0), std::string("no port open, ") + c.english +
                                  ", no receiver, 0.0 groups/s, 0.0% with block errors in the last minute");
        EXPECT_EQ(de.Line(0).substr(0, de.Line(0).find(", kein Empf")), std::string("kein Port offen, ") + c.german);
    }
}

TEST(LiveStatus, SpeaksGerman) {
    RecordingStatusNotifier notifier;
    FakeClock clock(5000);
    LiveStatus s(notifier, platform::Language::German);
    s.SetPort(7000);
    EXPECT_EQ(s.Line(clock.TickCount()), "Port 7000, kein Client, kein Empfänger, 0,0 Gruppen/s, "
                                         "0,0 % mit Blockfehlern in der letzten Minute");
    s.SetClient("[2001:db8::1]:5000");
    s.SetReceiver("/dev/hidraw0");
    Feed(s, clock, 2, 4, 1);
    EXPECT_EQ(s.Line(clock.TickCount()), "Port 7000, Client [2001:db8::1]:5000, Empfänger /dev/hidraw0, "
                                         "4,0 Gruppen/s, 25,0 % mit Blockfehlern in der letzten Minute");
}

TEST(LiveStatus, PublishesAtMostOnceASecondAndOnlyChanges) {
    RecordingStatusNotifier notifier;
    FakeClock clock(0xFFFFFFFFu - 500);
    LiveStatus s(notifier, platform::Language::English);
    s.SetPort(6666);
    EXPECT_EQ(s.PendingMs(clock.TickCount()), 0);
    s.Publish(clock.TickCount());
    ASSERT_EQ(notifier.Messages().size(), 1u);
    EXPECT_EQ(notifier.Messages()[0], "STATUS=port 6666, no client, no receiver, 0.0 groups/s, "
                                      "0.0% with block errors in the last minute");

    // Unchanged: nothing waits and nothing is sent, however late.
    clock.Advance(5000);
    EXPECT_EQ(s.PendingMs(clock.TickCount()), -1);
    s.Publish(clock.TickCount());
    EXPECT_EQ(notifier.Messages().size(), 1u);

    // Changed twice within a second: held back, then sent once, the latest.
    s.Publish(clock.TickCount());
    s.SetClient("192.0.2.7:1");
    s.Publish(clock.TickCount());
    ASSERT_EQ(notifier.Messages().size(), 2u);
    clock.Advance(300);
    s.SetClient("192.0.2.7:2");
    s.Publish(clock.TickCount());
    EXPECT_EQ(notifier.Messages().size(), 2u);
    EXPECT_EQ(s.PendingMs(clock.TickCount()), 700);
    clock.Advance(700);
    s.Publish(clock.TickCount());
    ASSERT_EQ(notifier.Messages().size(), 3u);
    EXPECT_NE(notifier.Messages()[2].find("client 192.0.2.7:2,"), std::string::npos);
}

TEST(LiveStatus, ALineBreakCannotStartAnotherAssignment) {
    RecordingStatusNotifier notifier;
    LiveStatus s(notifier, platform::Language::English);
    s.SetReceiver("/dev/x\nREADY=1");
    s.Publish(0);
    ASSERT_EQ(notifier.Messages().size(), 1u);
    EXPECT_EQ(notifier.Messages()[0].find('\n'), std::string::npos);
}

}  // namespace
