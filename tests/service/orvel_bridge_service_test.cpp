// The program's service: the port choice, the stored port's one use, the
// stop that arrives early, the status sequence and the device events.
#include "service/orvel_bridge_service.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/service/service_fixture.h"
#include "tests/support/fake_hid.h"

namespace {

class TestableService final : public OrvelBridgeService {
public:
    using OrvelBridgeService::OrvelBridgeService;
    uint16_t Port() const { return runner.Port(); }
};

TEST(PortChoice, StoredThenStartArgumentThenDefault) {
    const struct {
        uint32_t stored;
        std::vector<std::string> args;  // argv[0] first
        uint16_t port;
    } cases[] = {
        {7000, {"svc", "PORT:8000"}, 7000},
        {0, {"svc", "PORT:8000"}, 8000},
        {0, {"svc", "-port:8000"}, 8000},
        {0, {"svc", "port:8000"}, 8000},
        {0, {"svc", "--PORT:8000--"}, 8000},
        {0, {"svc", "/port:8000"}, 6666},
        {0, {"svc", "PORT:"}, 6666},
        {0, {"svc", "PORT:abc"}, 6666},
        {0, {"svc", "PORT:70000"}, 4464},
        {0, {"svc", "PORT: 9000x"}, 9000},
        {0, {"svc", "PORT:8000", "PORT:9000"}, 6666},  // two arguments: none is read
        {0, {"svc"}, 6666},
        {65536, {"svc"}, 6666},                 // cut to 16 bits it is 0
        {65536 + 7, {"svc", "PORT:8000"}, 7},
        {65536, {"svc", "PORT:8000"}, 8000},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(ChoosePort(c.stored, static_cast<int>(args.size()), argv.data()), c.port)
            << c.stored << " " << (args.size() > 1 ? args[1] : "");
    }
}

class RuntimeTest : public ServiceFixture {
protected:
    FakeHid hid;
};

TEST_F(RuntimeTest, IdentityComesFromTheProgramStrings) {
    TestableService service(Platform(), hid, nullptr);
    EXPECT_EQ(service.serviceName, "Kelmont OrvelBridge");
    EXPECT_EQ(service.displayName, "Kelmont OrvelBridge");
    EXPECT_EQ(service.eventSource.GetSourceName(), "Kelmont OrvelBridge");
    EXPECT_EQ(service.description,
              "Converts the Orvel USB protocol to UECP and simulates an Ostra group port");
    EXPECT_EQ(service.messageFile, "/usr/sbin/orvelbridge");

    ServicePlatform german = Platform();
    german.language = platform::Language::German;
    TestableService deutsch(german, hid, nullptr);
    EXPECT_EQ(deutsch.description,
              "Wandelt das Orvel-eigene USB-Protokoll nach UECP und simuliert einen "
              "Ostra-Gruppenport");
}

TEST_F(RuntimeTest, APortOnTheCommandLineIsStoredAndUsedByOneStartOnly) {
    {
        TestableService shell(Platform({"/usr/sbin/orvelbridge", "-port:7000", "-help"}), hid,
                              nullptr);
        CNTServiceCommandLineInfo info;
        shell.ParseCommandLine(info);
        shell.ProcessShellCommand(info);
        EXPECT_EQ(shell.GetSettingInt("TCP", "ServerPort", 0), 7000u);
        EXPECT_NE(Out().find("Usage: OrvelBridge [ -install"), std::string::npos);
    }
    TestableService service(Platform(), hid, nullptr);
    std::string name = "Kelmont OrvelBridge", arg = "PORT:8000";
    char* argv[] = {name.data(), arg.data(), nullptr};
    // A stop that arrives before the run begins waiting ends the run at once.
    service.OnStop();
    service.RunService(2, argv);
    EXPECT_EQ(service.Port(), 7000);
    uint32_t error = 0;
    EXPECT_EQ(service.GetSettingInt("TCP", "ServerPort", 0, &error), 0u);
    EXPECT_NE(error, 0u);  // deleted

    service.OnStop();
    char* none[] = {name.data(), nullptr};
    service.RunService(1, none);
    EXPECT_EQ(service.Port(), 6666);
}

TEST_F(RuntimeTest, AnEarlyStopIsKeptAndTheStatesFollowInOrder) {
    TestableService service(Platform(), hid, nullptr);
    ASSERT_TRUE(service.RegisterControlHandler());
    std::string name = "Kelmont OrvelBridge";
    char* argv[] = {name.data(), nullptr};
    service.DispatchControl(svc::kControlStop, 0, nullptr);  // before the body
    service.ServiceEntry(1, argv);                           // returns: the stop was kept
    const std::vector<std::string> expected = {
        "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=30000000",
        "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=30000000",  // re-reported
        "STATUS=Starting\nEXTEND_TIMEOUT_USEC=30000000",
        "READY=1\nSTATUS=Running",
        "STATUS=Stopped",
    };
    EXPECT_EQ(notifier.Messages(), expected);
    // Started and stopped around whatever the server had time to write.
    const auto ids = EventIds();
    ASSERT_GE(ids.size(), 2u);
    EXPECT_EQ(ids.front(), 0x40000200u);
    EXPECT_EQ(ids.back(), 0x40000203u);
    EXPECT_EQ(EventStrings(0), std::vector<std::string>{"Kelmont OrvelBridge"});
}

TEST_F(RuntimeTest, AStopWhileRunningReturnsOnlyAfterTheRunEnded) {
    TestableService service(Platform(), hid, nullptr);
    std::string name = "Kelmont OrvelBridge";
    char* argv[] = {name.data(), nullptr};
    std::thread body([&] { service.ServiceEntry(1, argv); });
    while (service.LastStatus().currentState != svc::kRunning) std::this_thread::yield();
    service.DispatchControl(svc::kControlShutdown, 0, nullptr);
    body.join();
    EXPECT_EQ(service.LastStatus().currentState, svc::kStopped);
    const auto ids = EventIds();
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.front(), 0x40000200u);
    EXPECT_EQ(ids.back(), 0x40000203u);
    // Neither the stop nor the shutdown control writes an event of its own.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 0x40000209u), 0);
}

TEST_F(RuntimeTest, DeviceEventsWriteTheirEventsForInterfacesOnly) {
    TestableService service(Platform(), hid, nullptr);
    const struct {
        uint32_t type;
        uint32_t deviceType;
        std::string path;
        std::vector<uint32_t> events;
    } cases[] = {
        {svc::kDeviceArrival, 5, "/dev/hidraw3", {0x40000214}},
        {svc::kDeviceRemoveComplete, 5, "/dev/hidraw3", {0x40000215}},
        {svc::kDeviceArrival, 5, std::string(300, 'x'), {0x40000214}},  // empty path
        {svc::kDeviceArrival, 3, "/dev/hidraw3", {}},
        {0x8001, 5, "/dev/hidraw3", {}},
    };
    for (const auto& c : cases) {
        sink.Clear();
        svc::DeviceInterfaceBroadcast broadcast;
        broadcast.deviceType = c.deviceType;
        broadcast.name = c.path;
        EXPECT_EQ(service.OnDeviceEvent(c.type, &broadcast), 0u);
        EXPECT_EQ(EventIds(), c.events) << std::hex << c.type << " " << c.deviceType;
    }
    EXPECT_EQ(service.OnDeviceEvent(svc::kDeviceArrival, nullptr), 0u);
}

}  // namespace
