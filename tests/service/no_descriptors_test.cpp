// A process that has used up its descriptors (a long run, many clients, a
// low RLIMIT_NOFILE) starts its parts without crashing: each failed start
// is reported on the path it already has, and a start once descriptors are
// back works.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "alarms/alarm_config.h"
#include "alarms/alarm_monitor.h"
#include "device/orvel_device.h"
#include "mqtt/publisher.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/event_sink.h"
#include "platform/win32_error.h"
#include "server/tcp_server_thread.h"
#include "server/uecp_server_thread.h"
#include "service/event_reporter.h"
#include "service/server_runner.h"
#include "sim/sim_hid.h"
#include "tests/mqtt/fake_transport.h"
#include "tests/server/scripted_receiver.h"
#include "tests/support/descriptor_limit.h"
#include "tests/support/fake_clock.h"
#include "tests/support/loopback.h"
#include "tests/support/recording_event_sink.h"

namespace {

constexpr uint32_t kListening = 0x40000212;
constexpr uint32_t kPlainText = 0x40000210;
constexpr uint32_t kNoReceiverRaised = 0x80000240;

// Runs what the process does when it has no descriptor left, with a
// member call or two on the way.
class WithoutDescriptors : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef ORVEL_VPTR_CHECKED
        GTEST_SKIP() << "the undefined-behaviour sanitizer checks an object's type on a member call "
                        "through a pipe it opens, which fails without descriptors: it would take "
                        "every such call for a bad one";
#endif
    }
};

struct Log {
    Log() { reporter.SetSink(&sink); }
    RecordingEventSink sink;
    CNTEventReporter reporter;
};

// Whether the event is written within a few seconds.
bool Written(RecordingEventSink& sink, uint32_t id) {
    return loopback::WaitFor([&] {
        for (const uint32_t written : sink.EventIds())
            if (written == id) return true;
        return false;
    });
}

// What a server's failure path was told.
struct Failure {
    void operator()(const platform::Status& why) {
        text = why.Message();
        code = why.ReportedCode();
    }
    std::atomic<uint32_t> code{0};
    std::string text;
};

// A server thread with no more than the base's own events.
class BareServer final : public TcpServerThread {
public:
    BareServer(Clock& clock, Failure& failure) : TcpServerThread(clock), failure(failure) {}
    ~BareServer() override { Stop(); }

protected:
    void OnThreadFailed(const platform::Status& why) override { failure(why); }

private:
    Failure& failure;
};

// Before, the group port's first event ended the process with abort():
// every client's stream gone, no word in the log. The group port makes an
// event of its own before the server thread's.
TEST_F(WithoutDescriptors, AServersStartFailsThroughItsFailurePathAndALaterStartServes) {
    MonotonicClock clock;
    ScriptedReceiver receiver;
    Log log;
    Failure failure;
    OrvelDevice device(receiver);
    UecpServerThread groupPort(clock, device);
    groupPort.SetFailureHandler([&](const platform::Status& why) { failure(why); });
    BareServer bare(clock, failure);
    const struct {
        const char* name;
        TcpServerThread& server;
        std::function<void()> start;
    } cases[] = {
        {"group port", groupPort, [&] { groupPort.Start(0, &log.reporter); }},
        {"server thread", bare, [&] { bare.Start(0); }},
    };
    for (const auto& c : cases) {
        failure.code = 0;
        failure.text.clear();
        {
            NoDescriptorsLeft limit;
            ASSERT_TRUE(limit.Lowered());
            c.start();
        }
        EXPECT_EQ(failure.code.load(), win32::kTooManyOpenFiles) << c.name;
        EXPECT_NE(failure.text.find("Too many open files"), std::string::npos)
            << c.name << ": " << failure.text;
        EXPECT_EQ(c.server.ListeningPort(), 0) << c.name;
        c.server.Stop();

        failure.code = 0;
        c.start();
        EXPECT_TRUE(loopback::WaitFor([&] { return c.server.ListeningPort() != 0; })) << c.name;
        c.server.Stop();
        EXPECT_EQ(failure.code.load(), 0u) << c.name;
    }
}

// The service's run ends at once with the code as its exit code and the
// reason in an error event, as when the server thread fails.
TEST_F(WithoutDescriptors, TheServiceRunEndsWithTheCodeAndAnErrorEvent) {
    MonotonicClock clock;
    ScriptedReceiver receiver;
    Log log;
    NoDescriptorsLeft limit;
    ASSERT_TRUE(limit.Lowered());
    ServerRunner runner(clock, receiver);
    runner.Configure(0, &log.reporter);
    DeviceEventQueue events;
    const auto ignore = [](const DeviceEventQueue::Item&) {};
    const platform::Status failure = runner.RunUntilStopped(events, ignore);
    limit.Restore();
    EXPECT_EQ(failure.ReportedCode(), win32::kTooManyOpenFiles);
    const auto written = log.sink.Entries();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].entry.eventId, kPlainText);
    EXPECT_EQ(written[0].entry.type, platform::kEventTypeError);
    ASSERT_EQ(written[0].entry.strings.size(), 1u);
    EXPECT_NE(written[0].entry.strings[0].find("Too many open files"), std::string::npos)
        << written[0].entry.strings[0];

    // With descriptors back the next run serves until it is stopped.
    platform::Status again = platform::Status::Failure(platform::ErrorKind::kIoError, 1);
    std::thread run([&] { again = runner.RunUntilStopped(events, ignore); });
    EXPECT_TRUE(Written(log.sink, kListening));
    runner.RequestStop();
    run.join();
    EXPECT_TRUE(again.ok()) << again.ToString();
}

TEST(WithoutDescriptorsEvent, IsNotMadeAndTheReasonSaysWhy) {
    std::unique_ptr<Event> event;
    platform::Status made;
    {
        NoDescriptorsLeft limit;
        ASSERT_TRUE(limit.Lowered());
        made = Event::Create(false, event);
    }
    EXPECT_EQ(event, nullptr);
    EXPECT_TRUE(made.Is(platform::ErrorKind::kNoResources)) << made.ToString();
    EXPECT_EQ(made.ReportedCode(), win32::kTooManyOpenFiles);
    EXPECT_NE(made.Message().find("Too many open files"), std::string::npos) << made.Message();
}

// The parts beside the group port fail their start with the reason (the
// service writes it in a warning and serves on) and start once descriptors
// are back; a stop after a failed start is harmless.
TEST_F(WithoutDescriptors, TheOtherThreadsFailToStartWithTheReasonAndStartLater) {
    FakeClock clock(1000);
    alarms::SystemWallClock wall;
    Log log;
    alarms::Monitor monitor(alarms::Config{}, clock, wall, &log.reporter);
    mqtt::Settings settings;
    settings.connect.url = {false, "broker.example", 1883};
    settings.prefix = "orvelbridge/test";
    mqtt::Publisher publisher(std::move(settings), std::make_unique<FakeTransport>(clock), clock,
                              wall, &log.reporter);
    sim::Source source;
    std::string error;
    ASSERT_TRUE(sim::ParseGroupLog("D3A3 0000 ---- 2020\n", source, error)) << error;
    sim::SimulatedHid simulated(sim::SimConfig{}, std::move(source));
    const std::unique_ptr<hid::DeviceWatcher> watcher = simulated.MakeWatcher();

    const struct {
        const char* name;
        std::function<platform::Status()> start;
        std::function<void()> stop;
    } cases[] = {
        {"alarm monitor", [&] { return monitor.Start(); }, [&] { monitor.Stop(); }},
        {"MQTT publisher", [&] { return publisher.Start(); }, [&] { publisher.Stop(); }},
        {"simulator's device watcher", [&] { return watcher->Start(); }, [&] { watcher->Stop(); }},
    };
    for (const auto& c : cases) {
        platform::Status started;
        {
            NoDescriptorsLeft limit;
            ASSERT_TRUE(limit.Lowered());
            started = c.start();
        }
        EXPECT_TRUE(started.Is(platform::ErrorKind::kNoResources))
            << c.name << ": " << started.ToString();
        EXPECT_EQ(started.ReportedCode(), win32::kTooManyOpenFiles) << c.name;
        c.stop();
        started = c.start();
        EXPECT_TRUE(started.ok()) << c.name << ": " << started.ToString();
        c.stop();
    }
}

// What the receiver's reader hands the alarm monitor while it cannot start
// is not lost: the first start after acts on it.
TEST_F(WithoutDescriptors, TheAlarmMonitorActsOnWhatCameBeforeItsStart) {
    alarms::Config config;
    std::string error;
    ASSERT_TRUE(alarms::Parse(alarms::Kind::Absent, "0,0", config[alarms::Kind::Absent], error))
        << error;
    FakeClock clock(1000);
    alarms::SystemWallClock wall;
    Log log;
    alarms::Monitor monitor(config, clock, wall, &log.reporter);
    {
        NoDescriptorsLeft limit;
        ASSERT_TRUE(limit.Lowered());
        ASSERT_FALSE(monitor.Start().ok());
        monitor.ReceiverPresent(false);
    }
    ASSERT_TRUE(monitor.Start().ok());
    EXPECT_TRUE(Written(log.sink, kNoReceiverRaised));
    monitor.Stop();
}

}  // namespace
