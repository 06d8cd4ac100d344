// The service framework: status reports and their notify messages, control
// routing, error texts, the foreground argument list, and the shell
// commands against a recording service manager.
#include "service/nt_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/win32_error.h"
#include "service/foreground_run.h"
#include "service/unit_file.h"
#include "tests/service/service_fixture.h"

namespace {

// Passed as the first two name arguments of every CNTService built here, and also expected back as
// the single string of the default handlers' events and as argv[0] in the ServiceEntry tests.
constexpr const char* kName = "Kelmont OrvelBridge";
// The unit that installing a service called kName creates: lower case, a hyphen for the blank, and
// the .service ending. The shell tests look units and recorded calls up under it, so the two
// constants must change together.
constexpr const char* kUnit = "kelmont-orvelbridge.service";

// Records which handler a control reached.
class RoutingService final : public CNTService {
public:
    // The 5 is the set of accepted controls. StatusReportRules sees it come back in its kRunning
    // row, so changing it here means changing that row too.
    explicit RoutingService(const ServicePlatform& p, const char* description = nullptr)
        : CNTService(p, kName, kName, 5, description) {
        // Permits the -SCL: switch, whose text InstallQuotesAPathWithABlankAndAppendsTheSuffix
        // expects behind the program path.
        allowCommandLineSuffix = true;
    }
    void OnStop() override { seen = "stop"; }
    void OnPause() override { seen = "pause"; }
    void OnContinue() override { seen = "continue"; }
    void OnInterrogate() override { seen = "interrogate"; }
    void OnShutdown() override { seen = "shutdown"; }
    void OnParamChange() override { seen = "paramchange"; }
    void OnNetBindAdd() override { seen = "netbindadd"; }
    void OnNetBindRemove() override { seen = "netbindremove"; }
    void OnNetBindEnable() override { seen = "netbindenable"; }
    void OnNetBindDisable() override { seen = "netbinddisable"; }
    // The three event handlers return the event type plus 1, 2 or 3. The routing test passes
    // 0x8000, so 0x8001, 0x8002 and 0x8003 prove both that the type arrived and that the right
    // handler's result came back.
    uint32_t OnDeviceEvent(uint32_t type, void*) override {
        seen = "device";
        return type + 1;
    }
    uint32_t OnHardwareProfileChange(uint32_t type, void*) override {
        seen = "hardware";
        return type + 2;
    }
    uint32_t OnPowerEvent(uint32_t type, void*) override {
        seen = "power";
        return type + 3;
    }
    // The control number becomes part of the record, so that 14, 128 and 255 can be told apart
    // although they share one handler.
    void OnUserDefinedRequest(uint32_t control) override {
        seen = "user" + std::to_string(control);
    }
    void ShowUsage() override { seen = "usage"; }
    // Keeps a copy of the arguments before anything can throw, then runs the optional thrower,
    // then ends cleanly or with service code 42. The 42 surfaces as Win32 code 1066 with 42 as the
    // service-specific code.
    ServiceExit RunService(int argc, char** argv) override {
        body.assign(argv, argv + argc);
        if (thrower) thrower();
        return terminate ? ServiceExit::ServiceSpecific(42) : ServiceExit::Clean();
    }
    // Empty unless a test sets it; whatever it throws leaves RunService and has to be dealt with
    // by the framework's caller, which is what the exception tests check.
    std::function<void()> thrower;
    std::string seen;
    std::vector<std::string> body;
    bool terminate = false;
};

using ServiceTest = ServiceFixture;

// The rows run in order against one reporter, and some lean on the row before: the all-kNoChange
// row expects check point 1 and hint 30000 because the previous kStopPending report set them.
// Reordering or inserting rows changes what later ones should expect.
TEST_F(ServiceTest, StatusReportRules) {
    RoutingService service(Platform());
    ASSERT_TRUE(service.Reporter().Connect());
    const struct {
        uint32_t state, checkPoint, waitHint, accepted, exitCode;
        svc::ServiceStatus sent;  // type, state, accepted, exit, service exit, point, hint
    } cases[] = {
        {svc::kStartPending, 1, 30000, svc::kNoChange, 0, {0x10, 2, 0, 0, 0, 1, 30000}},
        // Running clears check point and wait hint; the stored controls return.
        {svc::kRunning, 5, 2000, svc::kNoChange, 5, {0x10, 4, 5, 0, 0, 0, 0}},
        {svc::kStopPending, 1, 30000, svc::kNoChange, 0, {0x10, 3, 0, 0, 0, 1, 30000}},
        // -1 leaves the fields as they were.
        {svc::kStopPending, svc::kNoChange, svc::kNoChange, svc::kNoChange, 0,
         {0x10, 3, 0, 0, 0, 1, 30000}},
        {svc::kPaused, 7, 7, 1, 0, {0x10, 7, 1, 0, 0, 0, 0}},
        {svc::kStopped, 3, 3, 0, 1066, {0x10, 1, 0, 1066, 9, 0, 0}},
    };
    for (const auto& c : cases) {
        // Service code 9 goes in with every report, and the kRunning row also passes exit code 5.
        // Both must be dropped for a service that has not stopped; just the kStopped row keeps its
        // 1066 and 9.
        ASSERT_TRUE(service.Reporter().Report(c.state, c.checkPoint, c.waitHint, c.accepted,
                                             c.exitCode, 9));
        // LastStatus is the record after the rules were applied, not the arguments as given. For
        // kPaused, check point 7 and hint 7 went in and 0 and 0 come out.
        const svc::ServiceStatus s = service.Reporter().LastStatus();
        EXPECT_EQ(s.serviceType, c.sent.serviceType);
        EXPECT_EQ(s.currentState, c.sent.currentState);
        EXPECT_EQ(s.controlsAccepted, c.sent.controlsAccepted) << c.state;
        EXPECT_EQ(s.win32ExitCode, c.sent.win32ExitCode) << c.state;
        EXPECT_EQ(s.serviceSpecificExitCode, c.state == svc::kStopped ? 9u : 0u) << c.state;
        EXPECT_EQ(s.checkPoint, c.sent.checkPoint) << c.state;
        EXPECT_EQ(s.waitHint, c.sent.waitHint) << c.state;
        EXPECT_EQ(service.Reporter().CurrentState(), c.state);
    }
    // One message per report, including the repeated kStopPending: a report that changes nothing
    // is still sent.
    EXPECT_EQ(notifier.Messages().size(), std::size(cases));
}

// A failed Connect makes reports return false and send nothing, yet the reporter still records the
// new state, so code that reads CurrentState works without a manager.
TEST_F(ServiceTest, WithoutAHandleReportsFailButTheStateMoves) {
    notifier.connected = false;
    RoutingService service(Platform());
    EXPECT_FALSE(service.Reporter().Connect());
    EXPECT_FALSE(service.ReportStatus(svc::kRunning));
    EXPECT_EQ(service.Reporter().CurrentState(), svc::kRunning);
    EXPECT_TRUE(notifier.Messages().empty());
}

// Wait hints are milliseconds and the notify field is microseconds, so 30000 becomes 30000000. A
// zero hint leaves the field out, and a stopped status names its codes when the exit code is not
// zero.
TEST(StatusAssignments, StatesBecomeNotifyMessages) {
    const struct {
        svc::ServiceStatus status;
        const char* text;
    } cases[] = {
        {{0x10, svc::kStartPending, 0, 0, 0, 1, 30000},
         "STATUS=Starting\nEXTEND_TIMEOUT_USEC=30000000"},
        {{0x10, svc::kRunning, 5, 0, 0, 0, 0}, "READY=1\nSTATUS=Running"},
        {{0x10, svc::kStopPending, 0, 0, 0, 1, 30000},
         "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=30000000"},
        {{0x10, svc::kStopPending, 0, 0, 0, 1, 0}, "STOPPING=1\nSTATUS=Stopping"},
        {{0x10, svc::kStopped, 0, 0, 0, 0, 0}, "STATUS=Stopped"},
        {{0x10, svc::kStopped, 0, 1066, 42, 0, 0},
         "STATUS=Stopped, exit code 1066 (service code 42)"},
        {{0x10, svc::kPaused, 0, 0, 0, 0, 0}, "STATUS=Paused"},
    };
    for (const auto& c : cases) EXPECT_EQ(StatusAssignments(c.status), c.text);
}

// The handlers of RoutingService report nothing themselves, so the one extra message per control
// has to come from DispatchControl repeating the last status, here kRunning.
TEST_F(ServiceTest, ControlsReachTheirHandlersAndTheStateIsReportedAgain) {
    RoutingService service(Platform());
    service.Reporter().Connect();
    service.ReportStatus(svc::kRunning);
    const struct {
        uint32_t control;
        const char* handler;
        uint32_t result;
    } cases[] = {
        {1, "stop", 0},           {2, "pause", 0},          {3, "continue", 0},
        {4, "interrogate", 0},    {5, "shutdown", 0},       {6, "paramchange", 0},
        {7, "netbindadd", 0},     {8, "netbindremove", 0},  {9, "netbindenable", 0},
        {10, "netbinddisable", 0}, {11, "device", 0x8001},  {12, "hardware", 0x8002},
        {13, "power", 0x8003},    {14, "user14", 0},        {128, "user128", 0},
        {255, "user255", 0},
    };
    for (const auto& c : cases) {
        // Counting from the size before each control catches a missing repeat as well as a double
        // one, which a look at the last message alone would miss.
        const size_t before = notifier.Messages().size();
        EXPECT_EQ(service.DispatchControl(c.control, 0x8000, nullptr), c.result) << c.control;
        EXPECT_EQ(service.seen, c.handler);
        ASSERT_EQ(notifier.Messages().size(), before + 1) << c.control;
        EXPECT_EQ(notifier.Messages().back(), "READY=1\nSTATUS=Running");
    }
    // Once kStopped is reported the repeat must cease: an interrogate after it adds no message.
    service.ReportStatus(svc::kStopped);
    const size_t before = notifier.Messages().size();
    service.DispatchControl(4, 0, nullptr);
    EXPECT_EQ(notifier.Messages().size(), before);
}

// Calls the base class handlers directly, with no reporter connected, so the events are theirs
// alone. Their order in the expected list is the order of the calls.
TEST_F(ServiceTest, DefaultHandlersWriteTheirEvents) {
    CNTService service(Platform(), kName, kName, 3);
    service.OnStop();
    service.OnPause();
    service.OnContinue();
    service.OnShutdown();
    EXPECT_EQ(EventIds(), (std::vector<uint32_t>{0x40000203, 0x40000204, 0x40000205, 0x40000209}));
    EXPECT_EQ(EventStrings(0), std::vector<std::string>{kName});
    class WithoutEventLog final : public CNTService {
    public:
        explicit WithoutEventLog(const ServicePlatform& p) : CNTService(p, kName, kName, 3) {
            useEventLog = false;
        }
    };
    // Built while the first service is still alive. Its stop must leave the count at four, and
    // Current must name the service constructed last.
    WithoutEventLog quiet(Platform());
    quiet.OnStop();
    EXPECT_EQ(EventIds().size(), 4u);
    EXPECT_EQ(CNTService::Current(), &quiet);
}

TEST_F(ServiceTest, NoReportFollowsTheStoppedReport) {
    // The dispatcher re-reports after every control while the service
    // thread reports STOPPED; STOPPED must stay the last word.
    for (int round = 0; round < 50; ++round) {
        // A notifier of its own for each round, so that the last message belongs to this round and
        // not to an earlier one. The platform holds just a pointer to it, so it has to outlive the
        // service.
        RecordingStatusNotifier local;
        ServicePlatform p = Platform();
        p.statusNotifier = &local;
        RoutingService service(p);
        service.Reporter().Connect();
        service.ReportStatus(svc::kRunning);
        std::atomic<bool> go{false};
        std::thread dispatcher([&] {
            // The thread spins until go is set, so that its controls and the kStopped report below
            // start close together and overlap differently from round to round.
            while (!go) {
            }
            for (int i = 0; i < 50; ++i) service.DispatchControl(svc::kControlInterrogate, 0, nullptr);
        });
        go = true;
        // Lands somewhere among the 50 interrogates. Those dispatched earlier may repeat kRunning;
        // those after it must stay silent.
        service.Reporter().Report(svc::kStopped, 0, 0, 0, 0, 0);
        // The join comes before the check, since a late repeat could otherwise arrive after the
        // last message was read.
        dispatcher.join();
        ASSERT_EQ(local.Messages().back(), "STATUS=Stopped") << round;
    }
}

// Lets every status message through but holds the first "stopping" one
// until opened, to see what another thread can send meanwhile.
class GatedNotifier final : public StatusNotifier {
public:
    platform::Status Connect() override { return platform::Status::Ok(); }
    // A message is recorded when it passes the gate, not when it arrives, so the list shows the
    // order of delivery. Waiting gives up the mutex, which lets another thread deliver, look or
    // open the gate meanwhile. Because held is set once and stays set, a second "stopping" message
    // would go straight through.
    platform::Status Notify(const std::string& assignments) override {
        std::unique_lock hold(lock);
        if (assignments.find("STOPPING=1") != std::string::npos && !held) {
            held = true;
            changed.notify_all();
            changed.wait(hold, [&] { return open; });
        }
        messages.push_back(assignments);
        changed.notify_all();
        return platform::Status::Ok();
    }
    // Returns once a "stopping" message sits in the gate. It has no time limit, so a test in which
    // no such message is sent would hang here.
    void WaitUntilHeld() {
        std::unique_lock hold(lock);
        changed.wait(hold, [&] { return held; });
    }
    // True as soon as the message has been recorded, even if that happened before the call; false
    // when the timeout runs out first.
    bool WaitFor(const std::string& message, std::chrono::milliseconds timeout) {
        std::unique_lock hold(lock);
        return changed.wait_for(hold, timeout, [&] {
            return std::find(messages.begin(), messages.end(), message) != messages.end();
        });
    }
    // The flag stays set, so opening before the held thread begins its wait works too: the
    // predicate sees it and the wait ends at once.
    void Open() {
        std::lock_guard hold(lock);
        open = true;
        changed.notify_all();
    }
    // Hands out a copy taken under the lock, so the caller can examine it while other threads
    // still send.
    std::vector<std::string> Messages() {
        std::lock_guard hold(lock);
        return messages;
    }

private:
    // Guards held, open and messages. The one condition variable announces changes to all three,
    // hence notify_all and a predicate on each wait.
    std::mutex lock;
    std::condition_variable changed;
    bool held = false;
    bool open = false;
    std::vector<std::string> messages;
};

// Before, a report built before the body's last STOPPED could be sent after
// it (the record was sent once the lock was given up), and the manager
// heard "stopping" from a service that had stopped.
TEST_F(ServiceTest, AReportUnderWayWhenTheBodyStopsGoesOutBeforeTheStopped) {
    GatedNotifier gate;
    ServicePlatform p = Platform();
    p.statusNotifier = &gate;
    RoutingService service(p);
    ASSERT_TRUE(service.Reporter().Connect());
    // This thread gets stuck inside Notify, in the middle of its report, and stays there until the
    // gate opens.
    std::thread stopping([&] { service.ReportStatus(svc::kStopPending, 1, 30000); });
    // The body must not start before the report is held; otherwise STOPPED could go first quite
    // properly and the test would prove nothing.
    gate.WaitUntilHeld();
    std::thread body([&] { service.Reporter().ReportFinal(0, 0); });
    // Time for the last STOPPED to overtake the held report, if it can.
    const bool overtook = gate.WaitFor("STATUS=Stopped", std::chrono::milliseconds(300));
    // Has to come before the joins: the first thread waits for the gate and the second for the
    // first thread's report, so joining earlier would never return. In the passing case the full
    // 300 ms go by before this.
    gate.Open();
    stopping.join();
    body.join();
    // Checked after both joins, because leaving the test early with a joinable std::thread would
    // terminate the process.
    EXPECT_FALSE(overtook);
    const auto sent = gate.Messages();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent.back(), "STATUS=Stopped");
}

// Before, anything but the service's own termination left the thread and
// ended the process through std::terminate: no STOPPED, no event.
TEST_F(ServiceTest, AnUnexpectedExceptionStopsWithACodeAndAnErrorEvent) {
    const struct {
        std::function<void()> thrower;
        uint32_t code;
        std::string text;
    } cases[] = {
        // What creating a thread throws under a task limit.
        {[] { throw std::system_error(EAGAIN, std::generic_category(), "thread"); },
         win32::FromErrno(EAGAIN), "unexpected error: thread"},
        {[] { throw std::bad_alloc(); }, win32::kNotEnoughMemory, "out of memory"},
        {[] { throw std::logic_error("odd"); }, win32::kGenFailure, "unexpected error: odd"},
    };
    // Notifier and event sink are new for each case, so "exactly one event" and "last message"
    // speak of this exception alone.
    for (const auto& c : cases) {
        RecordingStatusNotifier local;
        RecordingEventSink events;
        ServicePlatform p = Platform();
        p.statusNotifier = &local;
        p.eventSink = &events;
        RoutingService service(p);
        service.thrower = c.thrower;
        // ServiceEntry takes argv as main does: writable strings and a null pointer after the last
        // one, with argc not counting the null.
        char name[] = "Kelmont OrvelBridge";
        char* argv[] = {name, nullptr};
        service.ServiceEntry(1, argv);
        EXPECT_EQ(service.Reporter().LastExitCode(), c.code) << c.text;
        // A plain Win32 code is printed by itself; the part in brackets seen with 1066 belongs to
        // exits that carry a service code.
        EXPECT_EQ(local.Messages().back(), "STATUS=Stopped, exit code " + std::to_string(c.code));
        const auto written = events.Entries();
        ASSERT_EQ(written.size(), 1u) << c.text;
        EXPECT_EQ(written[0].entry.type, platform::kEventTypeError);
        ASSERT_EQ(written[0].entry.strings.size(), 1u);
        // Compares just the beginning, because what follows varies: a std::system_error adds the
        // system's own wording for the errno to the "thread" it was given.
        EXPECT_EQ(written[0].entry.strings[0].substr(0, c.text.size()), c.text);
    }
}

// A stop read from the signals after the body's last report (the process is
// on its way out) must not reach the manager as "stopping" again.
TEST_F(ServiceTest, NothingIsReportedAfterTheBodysStopped) {
    // Its stop handler reports for itself, so a stop has two ways to send something after the end:
    // the handler's kStopPending and the repeat by DispatchControl. Both have to be suppressed.
    class PendingOnStop final : public CNTService {
    public:
        explicit PendingOnStop(const ServicePlatform& p) : CNTService(p, kName, kName, 5) {}
        void OnStop() override { ReportStatus(svc::kStopPending, 1, 30000); }
    };
    PendingOnStop service(Platform());
    char name[] = "Kelmont OrvelBridge";
    char* argv[] = {name, nullptr};
    // Runs the whole life of the service on this thread; when it returns, the final STOPPED has
    // been sent.
    service.ServiceEntry(1, argv);
    service.DispatchControl(svc::kControlStop, 0, nullptr);
    EXPECT_EQ(notifier.Messages().back(), "STATUS=Stopped");
}

// The destructor must clear the pointer that Current hands out, or a signal or handler asking for
// the service later would reach a dead object.
TEST_F(ServiceTest, TheCurrentServiceEndsWithItsObject) {
    {
        RoutingService service(Platform());
        EXPECT_EQ(CNTService::Current(), &service);
    }
    EXPECT_EQ(CNTService::Current(), nullptr);
}

TEST_F(ServiceTest, ServiceEntryReportsStoppedWithTheBodysCodes) {
    RoutingService service(Platform());
    service.terminate = true;
    char name[] = "Kelmont OrvelBridge";
    char* argv[] = {name, nullptr};
    service.ServiceEntry(1, argv);
    EXPECT_EQ(service.body, std::vector<std::string>{kName});
    // 1066 tells the reader of the status to look at the service-specific code, so the two values
    // are checked as a pair.
    EXPECT_EQ(service.Reporter().LastExitCode(), win32::kServiceSpecificError);
    EXPECT_EQ(service.Reporter().LastServiceExitCode(), 42u);
    EXPECT_EQ(notifier.Messages().back(), "STATUS=Stopped, exit code 1066 (service code 42)");
    // The constructor allowed controls 5, but a stopped service must offer none.
    EXPECT_EQ(service.Reporter().LastStatus().controlsAccepted, 0u);
}

TEST_F(ServiceTest, ErrorTextLayouts) {
    class LaidOutService final : public CNTService {
    public:
        explicit LaidOutService(const ServicePlatform& p) : CNTService(p, kName, kName, 3) {}
        // Sets both formats to the same number, so in the table the forEventLog flag alone decides
        // which set of rules applies.
        void UseLayout(uint32_t layout) { userErrorFormat = eventErrorFormat = layout; }
    };
    LaidOutService service(Platform());
    const std::string access = "Access is denied.";
    const std::string timeout = "This operation returned because the timeout period expired.";
    // Layouts 0 to 2 give the code, code and text, or text, for users and events alike. Layouts 3
    // to 5 put the failed step in front and exist for users; as event layouts they give an empty
    // text, as does the unknown 9. The last row is 536870912 + 2 = 536870914, and its text is the
    // one for errno 2.
    const struct {
        uint32_t layout;
        bool forEventLog;
        uint32_t stringId;
        uint32_t code;
        std::string text;
    } cases[] = {
        {4, false, 1, 5, "CNTService::Install, Failed call to open SCM, Error:5, " + access},
        {1, true, 1, 5, "5, " + access},
        {4, false, 10, 1460, "Failed to start the service, Error:1460, " + timeout},
        {0, false, 10, 5, "5"},
        {0, true, 10, 5, "5"},
        {2, true, 10, 5, access},
        {2, false, 10, 5, access},
        {3, false, 10, 5, "Failed to start the service, Error:5"},
        {3, true, 10, 5, ""},
        {5, false, 10, 5, "Failed to start the service, Error:" + access},
        {4, true, 10, 5, ""},
        {5, true, 10, 5, ""},
        {9, false, 10, 5, ""},
        // Codes print as signed numbers; a code without a text leaves the
        // pair ending in the comma and the blank.
        {1, false, 10, 0xFFFFFFFFu, "-1, "},
        {1, false, 10, 0x20000000u | 2u, "536870914, No such file or directory."},
    };
    for (const auto& c : cases) {
        service.UseLayout(c.layout);
        EXPECT_EQ(service.FormatErrorText(c.stringId, c.code, c.forEventLog), c.text)
            << c.layout << (c.forEventLog ? " event" : " user");
    }
}

TEST_F(ServiceTest, GermanErrorTextsWhenTheLanguageIsGerman) {
    ServicePlatform p = Platform();
    p.language = platform::Language::German;
    CNTService service(p, kName, kName, 3);
    // No layout is set here, so this also pins the default for events: layout 1, the code followed
    // by its text. The shell tests rely on it in their event strings.
    EXPECT_EQ(service.FormatErrorText(1, 5, true), "5, Zugriff verweigert.");
}

// A switch goes if the whole word matches, in either case, behind one - or /. So "-debugx",
// "debug" and "--debug" stay. The first entry is the program and is kept even when it looks like a
// switch, as "/usr/bin/debug" does. The rest keep their order.
TEST(ForegroundArguments, DropsTheSwitchesThatChoseTheMode) {
    const struct {
        std::vector<std::string> in, out;
    } cases[] = {
        {{"prog", "-DEBUG", "-port:1234"}, {"prog", "-port:1234"}},
        {{"prog", "/app", "-Application", "/CONSOLE", "-console"}, {"prog"}},
        {{"prog", "-debugx", "debug", "--debug"}, {"prog", "-debugx", "debug", "--debug"}},
        {{"/usr/bin/debug", "-app"}, {"/usr/bin/debug"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ForegroundArguments(c.in), c.out);
}

TEST_F(ServiceTest, DependencyBlockIsDoubleTerminated) {
    class DependentService final : public CNTService {
    public:
        DependentService(const ServicePlatform& p, std::vector<std::string> on)
            : CNTService(p, kName, kName, 3) {
            dependencies = std::move(on);
        }
    };
    // With no dependencies the block is a single zero byte. Otherwise each name ends in a zero and
    // one more closes the list, so "ab" and "c" take 3 + 2 + 1 = 6 bytes.
    EXPECT_EQ(DependentService(Platform(), {}).BuildDependencyList(), std::vector<char>{'\0'});
    EXPECT_EQ(DependentService(Platform(), {"ab", "c"}).BuildDependencyList(),
              (std::vector<char>{'a', 'b', '\0', 'c', '\0', '\0'}));
}

// ---- shell commands ----

class ShellTest : public ServiceFixture {
protected:
    // Acts out one start of the program: new platform, new service, arguments parsed and carried
    // out. The manager, clock, event sink and output belong to the fixture and live on, which is
    // why a test can install in one call and start in the next.
    uint32_t Run(std::vector<std::string> args, const std::string& exe = "/usr/sbin/orvelbridge") {
        args.insert(args.begin(), exe);
        ServicePlatform p = Platform(args);
        RoutingService service(p, "Converts the Orvel USB protocol to UECP");
        CNTServiceCommandLineInfo info;
        service.ParseCommandLine(info);
        const uint32_t error = service.ProcessShellCommand(info);
        // The service and the parsed arguments die with this call, so whatever the tests want to
        // know about them afterwards is copied out now, once the command has finished with them.
        credentialsHeld = service.HoldsCredentials();
        lastInfoPassword = info.password;
        lastInfoUser = info.userName;
        seen = service.seen;
        return error;
    }
    std::string Unit() { return manager.units[kUnit].content; }
    // Matches a whole recorded call, verb and unit, such as "Start " followed by kUnit; part of a
    // call does not count.
    bool Called(const std::string& call) {
        const auto calls = manager.Calls();
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
    bool credentialsHeld = false;
    std::string lastInfoPassword, lastInfoUser, seen;
};

TEST_F(ShellTest, InstallWritesTheUnitRegistersTheSourceAndReports) {
    EXPECT_EQ(Run({"-install", "-auto"}), 0u);
    EXPECT_EQ(Out(), "");
    EXPECT_TRUE(manager.units[kUnit].enabled);
    // Values are escaped inside the unit file, so the command has to be unescaped before it can be
    // compared with the path.
    EXPECT_EQ(UnescapeUnitValue(UnitFileValue(Unit(), "ExecStart")), "/usr/sbin/orvelbridge");
    EXPECT_EQ(UnitFileValue(Unit(), "Description"), "Converts the Orvel USB protocol to UECP");
    EXPECT_EQ(EventIds(), std::vector<uint32_t>{0x40000201});
    EXPECT_EQ(EventStrings(0), std::vector<std::string>{kName});
    // The source's registration sits in the settings tree.
    platform::SettingsKey key;
    EXPECT_EQ(tree->OpenKey(tree->Root(), "EventLog", platform::kKeyRead, &key).ReportedCode(), 0u);
    // Install locks the service database on its way, and the lock must be given back by the time
    // it returns.
    EXPECT_FALSE(manager.lockHeld);
}

TEST_F(ShellTest, InstallQuotesAPathWithABlankAndAppendsTheSuffix) {
    // The path has a blank and needs quotes, or it would split into two words when the unit runs.
    // The suffix stays outside them. Its switch stands before -install here, so the order of the
    // two does not matter.
    EXPECT_EQ(Run({"-SCL:-port:7000", "-install"}, "/opt/orvel bridge/orvelbridge"), 0u);
    EXPECT_EQ(UnescapeUnitValue(UnitFileValue(Unit(), "ExecStart")),
              "\"/opt/orvel bridge/orvelbridge\" -port:7000");
    // Without -auto the unit is written but not enabled.
    EXPECT_FALSE(manager.units[kUnit].enabled);
}

TEST_F(ShellTest, InstallUnderAnAccountKeepsNoCopyOfThePassword) {
    EXPECT_EQ(Run({"-install", "-U:orvel", "-P:Secret123"}), 0u);
    EXPECT_EQ(UnitFileValue(Unit(), "User"), "orvel");
    // Searches the whole unit text, not one field, so the password may not turn up anywhere in it.
    EXPECT_EQ(Unit().find("Secret123"), std::string::npos);
    EXPECT_FALSE(credentialsHeld);
    EXPECT_EQ(lastInfoPassword, "");
    EXPECT_EQ(lastInfoUser, "");
    // A failed install wipes them as well.
    EXPECT_EQ(Run({"-install", "-U:orvel", "-P:Secret123"}), win32::kServiceExists);
    EXPECT_FALSE(credentialsHeld);
    EXPECT_EQ(lastInfoPassword, "");
}

TEST_F(ShellTest, InstallFailuresShowTheirMessages) {
    const struct {
        const char* failing;
        uint32_t code;
        const char* message;
    } cases[] = {
        {"Open", win32::kAccessDenied,
         "CNTService::Install, Failed call to open SCM, Error:5, Access is denied.\n"},
        {"Open", win32::kRpcServerUnavailable,
         "CNTService::Install, Failed call to open SCM, Error:1722, The RPC server is "
         "unavailable.\n"},
        {"Lock", win32::kServiceDatabaseLocked,
         "CNTService::Install, Failed call to lock SCM, Error:1055, The service database is locked.\n"},
        {"Write", win32::kAccessDenied,
         "CNTService::Install, Failed call to CreateService, Error:5, Access is denied.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        // Replaces the whole map, so that one step fails per row and the failure of the row before
        // is gone.
        manager.failures = {{c.failing, c.code}};
        // Empties the captured output between rows. The rewind is needed along with the
        // truncation: writing on from the old position would leave a gap of zero bytes in front of
        // the next message.
        std::rewind(out);
        ASSERT_EQ(ftruncate(fileno(out), 0), 0);
        EXPECT_EQ(Run({"-install"}), c.code);
        EXPECT_EQ(Out(), c.message);
        // A failed install is told to the user and to the caller through the code, but writes no
        // event.
        EXPECT_TRUE(EventIds().empty());
    }
    manager.failures.clear();
    // Silent: the same failure, nothing shown.
    ASSERT_EQ(Run({"-install"}), 0u);
    std::rewind(out);
    ASSERT_EQ(ftruncate(fileno(out), 0), 0);
    EXPECT_EQ(Run({"-install", "-silent"}), win32::kServiceExists);
    EXPECT_EQ(Out(), "");
}

// A program started with no way to its system's services.
TEST_F(ShellTest, WithoutAServiceRegistryTheCommandsFailWith120) {
    // Built by hand instead of through Run, which offers no way to take the registry away.
    ServicePlatform p = Platform();
    p.serviceRegistry = nullptr;
    RoutingService service(p);
    std::string message;
    EXPECT_EQ(service.Install(message).ReportedCode(), win32::kCallNotImplemented);
    EXPECT_EQ(service.Uninstall(message, 1000).ReportedCode(), win32::kCallNotImplemented);
    // Every action from 0 to 3 has to check for the missing registry before it does anything else.
    for (uint32_t action = 0; action < 4; ++action)
        EXPECT_EQ(service.SetServiceToStatus(action, 1000, 250).ReportedCode(),
                  win32::kCallNotImplemented)
            << action;
    EXPECT_TRUE(manager.Calls().empty());
}

TEST_F(ShellTest, StartWaitsForRunningAndDoesNothingWhenAlreadyThere) {
    ASSERT_EQ(Run({"-install"}), 0u);
    // Drops the event of the install, so that the final check for no events is about the two
    // starts.
    sink.Clear();
    EXPECT_EQ(Run({"-start"}), 0u);
    EXPECT_TRUE(Called(std::string("Start ") + kUnit));
    // Forgets the first start; what is recorded from here on comes from the second, which must
    // find the service running and succeed without asking for it again.
    manager.calls.clear();
    EXPECT_EQ(Run({"-start"}), 0u);
    EXPECT_FALSE(Called(std::string("Start ") + kUnit));
    EXPECT_EQ(Out(), "");
    EXPECT_TRUE(EventIds().empty());
}

TEST_F(ShellTest, StopOfAStoppedServiceAsksNothing) {
    ASSERT_EQ(Run({"-install"}), 0u);
    // An installed unit that was not started already has the wanted state, so the command succeeds
    // without a stop request.
    EXPECT_EQ(Run({"-stop"}), 0u);
    EXPECT_FALSE(Called(std::string("Stop ") + kUnit));
}

TEST_F(ShellTest, StartThatNeverArrivesTimesOutWithTheWaitEvent) {
    ASSERT_EQ(Run({"-install"}), 0u);
    sink.Clear();
    // The service stays at "activating", so the start request itself succeeds and it is the wait
    // that fails.
    manager.startStates = {"activating"};
    const uint32_t start = clock.TickCount();
    EXPECT_EQ(Run({"-T:1000", "-start"}), win32::kTimeout);
    // The wait ends 250 ms past its limit, not on it: 1000 + 250 = 1250. The uninstall test shows
    // the same with 5250.
    EXPECT_EQ(ElapsedMs(clock.TickCount(), start), 1250u);
    EXPECT_EQ(Out(),
              "Failed to start the service, Error:1460, This operation returned because the "
              "timeout period expired.\n");
    EXPECT_EQ(EventIds(), std::vector<uint32_t>{0xC000020E});
    // The first string equals svc::kRunning, the state a start waits for; the second is the error
    // in the default event layout.
    EXPECT_EQ(EventStrings(0),
              (std::vector<std::string>{
                  "4", "1460, This operation returned because the timeout period expired."}));
}

TEST_F(ShellTest, StateChangeFailuresWriteTheEventOfTheirStep) {
    // An empty failing means that nothing is forced and the error comes from the situation itself:
    // no such unit, or a pause the service cannot do. The event follows the step that failed, not
    // the command, so -start yields 0xC0000207 when the service cannot be looked up and 0xC000020A
    // when the start is refused.
    const struct {
        std::vector<std::string> args;
        bool installed;
        std::string failing;
        uint32_t code;
        uint32_t event;
        std::vector<std::string> strings;
        std::string message;
    } cases[] = {
        {{"-start"}, false, "", win32::kServiceDoesNotExist, 0xC0000207,
         {"1060, The specified service does not exist as an installed service."},
         "Failed to start the service, Error:1060, The specified service does not exist as an "
         "installed service.\n"},
        {{"-stop"}, true, "Open", win32::kAccessDenied, 0xC0000206, {"5, Access is denied."},
         "Failed to stop the service, Error:5, Access is denied.\n"},
        {{"-pause"}, true, "", win32::kInvalidServiceControl, 0xC000020D,
         {"1052, The requested control is not valid for this service."},
         "Failed to pause the service, Error:1052, The requested control is not valid for this "
         "service.\n"},
        {{"-start"}, true, "Start", win32::kAccessDenied, 0xC000020A, {"5, Access is denied."},
         "Failed to start the service, Error:5, Access is denied.\n"},
        {{"-start"}, true, "GetProperty", win32::kAccessDenied, 0xC0000207,
         {"5, Access is denied."}, "Failed to start the service, Error:5, Access is denied.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.failing);
        // Units and failures go before the install below, which would otherwise meet an existing
        // unit or the failure of the previous row.
        manager.units.clear();
        manager.failures.clear();
        if (c.installed) {
            ASSERT_EQ(Run({"-install"}), 0u);
        }
        sink.Clear();
        std::rewind(out);
        ASSERT_EQ(ftruncate(fileno(out), 0), 0);
        // Armed after the install, since a failure of "Open" would hit the install as well.
        if (!c.failing.empty()) manager.failures[c.failing] = c.code;
        EXPECT_EQ(Run(c.args), c.code);
        EXPECT_EQ(EventIds(), std::vector<uint32_t>{c.event});
        EXPECT_EQ(EventStrings(0), c.strings);
        EXPECT_EQ(Out(), c.message);
    }
}

TEST_F(ShellTest, StopFailureEventCarriesOnlyTheCode) {
    ASSERT_EQ(Run({"-install"}), 0u);
    // The service has to be running, because a stop of a stopped one sends no request that could
    // fail.
    ASSERT_EQ(Run({"-start"}), 0u);
    sink.Clear();
    manager.failures["Stop"] = win32::kAccessDenied;
    EXPECT_EQ(Run({"-stop"}), win32::kAccessDenied);
    EXPECT_EQ(EventIds(), std::vector<uint32_t>{0xC000020B});
    // Unlike the other state changes, a refused stop records the bare code without its text.
    EXPECT_EQ(EventStrings(0), std::vector<std::string>{"5"});
}

TEST_F(ShellTest, UninstallStopsARunningServiceFirst) {
    ASSERT_EQ(Run({"-install", "-auto"}), 0u);
    ASSERT_EQ(Run({"-start"}), 0u);
    sink.Clear();
    manager.calls.clear();
    EXPECT_EQ(Run({"-uninstall"}), 0u);
    const auto calls = manager.Calls();
    const auto stop = std::find(calls.begin(), calls.end(), std::string("Stop ") + kUnit);
    const auto remove = std::find(calls.begin(), calls.end(), std::string("Remove ") + kUnit);
    ASSERT_NE(stop, calls.end());
    // Both iterators point into the same copy of the calls, so comparing them compares the order.
    // That the unit is really gone is shown by the HasUnit check that follows.
    EXPECT_LT(stop, remove);
    EXPECT_FALSE(manager.HasUnit(kUnit));
    EXPECT_TRUE(EventIds().empty());
    EXPECT_EQ(Out(), "");
}

TEST_F(ShellTest, UninstallFailures) {
    // Missing service.
    EXPECT_EQ(Run({"-remove"}), win32::kServiceDoesNotExist);
    EXPECT_EQ(Out(),
              "CNTService::Uninstall, Failed call to OpenService, Error:1060, The specified "
              "service does not exist as an installed service.\n");
    EXPECT_EQ(EventIds(), std::vector<uint32_t>{0xC0000207});

    // A stop that does not finish in time: the service stays.
    ASSERT_EQ(Run({"-install"}), 0u);
    ASSERT_EQ(Run({"-start"}), 0u);
    // The service hangs in "deactivating", so the stop is accepted but its end never comes.
    manager.stopStates = {"deactivating"};
    sink.Clear();
    std::rewind(out);
    ASSERT_EQ(ftruncate(fileno(out), 0), 0);
    const uint32_t start = clock.TickCount();
    EXPECT_EQ(Run({"-uninstall"}), win32::kTimeout);
    // No -T switch was given, so this is the built-in limit of 5000 ms plus the 250 ms by which a
    // wait overruns.
    EXPECT_EQ(ElapsedMs(clock.TickCount(), start), 5250u);
    EXPECT_EQ(Out(),
              "CNTService::Uninstall, Failed call to WaitForStop, Error:1460, This operation "
              "returned because the timeout period expired.\n");
    // The timeout here goes to the user alone, whereas a start that times out writes an event.
    EXPECT_TRUE(EventIds().empty());
    EXPECT_TRUE(manager.HasUnit(kUnit));
}

TEST_F(ShellTest, NoActionOutsideTheManagerFailsWith1063AndHelpShowsTheUsage) {
    // Without a switch the program tries to run as a service, and that needs the manager's
    // connection, which is cut here.
    notifier.connected = false;
    EXPECT_EQ(Run({}), win32::kFailedServiceControllerConnect);
    // A word without - or / is no command, so "install" ends up like an empty command line and
    // installs nothing.
    EXPECT_EQ(Run({"install"}), win32::kFailedServiceControllerConnect);
    EXPECT_EQ(Out(), "");
    EXPECT_EQ(Run({"-?"}), 0u);
    EXPECT_EQ(seen, "usage");
}

TEST_F(ShellTest, ForegroundRunsTheBodyWithoutTheModeSwitch) {
    // The connection is up on purpose: the empty message list at the end then means that the
    // foreground run did not use it, not that it could not.
    notifier.connected = true;
    std::vector<std::string> args = {"/usr/sbin/orvelbridge", "-DEBUG", "-port:1234"};
    RoutingService service(Platform(args));
    CNTServiceCommandLineInfo info;
    service.ParseCommandLine(info);
    EXPECT_EQ(service.ProcessShellCommand(info), 0u);
    EXPECT_EQ(service.body, (std::vector<std::string>{"/usr/sbin/orvelbridge", "-port:1234"}));
    // No handler registered, so nothing reached the manager.
    EXPECT_TRUE(notifier.Messages().empty());

    RoutingService failing(Platform(args));
    failing.terminate = true;
    CNTServiceCommandLineInfo info2;
    failing.ParseCommandLine(info2);
    // The caller gets the Win32 code 1066 as the result, not the service's own 42.
    EXPECT_EQ(failing.ProcessShellCommand(info2), win32::kServiceSpecificError);
}

// The foreground body's safety net: an exception nobody expected ends the
// run with its code and an error event, and the console thread is ended
// and joined on the way out rather than left running.
TEST_F(ShellTest, AnUnexpectedExceptionInTheForegroundEndsTheRunWithItsCodeAndAnEvent) {
    RoutingService service(Platform({"/usr/sbin/orvelbridge", "-debug"}));
    service.thrower = [] { throw std::bad_alloc(); };
    CNTServiceCommandLineInfo info;
    service.ParseCommandLine(info);
    // The same code as ServiceEntry gives for std::bad_alloc, but handed back as the command's
    // result instead of in a status report.
    EXPECT_EQ(service.ProcessShellCommand(info), win32::kNotEnoughMemory);
    const auto written = sink.Entries();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].entry.type, platform::kEventTypeError);
    ASSERT_EQ(written[0].entry.strings.size(), 1u);
    // Searching backwards from position 0 can match at the very start and nowhere else, so this
    // tests for a prefix and leaves the rest of the text open.
    EXPECT_EQ(written[0].entry.strings[0].rfind("out of memory", 0), 0u) << written[0].entry.strings[0];
}

}  // namespace
