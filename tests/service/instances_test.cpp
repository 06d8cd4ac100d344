// Instances (-SN:) and the receiver each serves (-device:): names, settings,
// the unit, the port check against the other instances, bad input, the
// warning when several receivers are there and none is chosen, and the
// device events only the receiver's own instance reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/win32_error.h"
#include "service/instance.h"
#include "service/orvel_bridge_service.h"
#include "tests/service/running_body.h"
#include "tests/service/service_fixture.h"
#include "tests/support/fake_hid.h"

namespace {

constexpr uint32_t kArrival = 0x40000214;
constexpr uint32_t kRemoval = 0x40000215;
constexpr uint32_t kSeveral = OrvelBridgeService::kSeveralReceiversEvent;

class TestableService final : public OrvelBridgeService {
public:
    using OrvelBridgeService::OrvelBridgeService;
    uint16_t Port() const { return runner.Port(); }
};

class InstanceTest : public ServiceFixture {
protected:
    InstanceTest() {
        hid.AnswerProbes();
        hid.Add("/dev/hidraw0", 0x046d, 0xc31c);
        FakeHid::Device& a = hid.Add("/dev/hidraw1", OrvelDevice::kVendorId, OrvelDevice::kProductId);
        a.serial = "SIM-A";
        a.location = "usb-1/input0";
        FakeHid::Device& b = hid.Add("/dev/hidraw2", OrvelDevice::kVendorId, OrvelDevice::kProductId);
        b.serial = "SIM-B";
        b.location = "usb-2/input0";
    }

    // Runs one shell command; returns its code.
    uint32_t Command(std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/sbin/orvelbridge");
        TestableService shell(Platform(args), hid, nullptr);
        CNTServiceCommandLineInfo info;
        shell.ParseCommandLine(info);
        return shell.ProcessShellCommand(info);
    }

    // What a service key stores, "" when nothing.
    std::string Stored(const std::string& service, const char* section, const char* entry) {
        SettingsStore store(*tree);
        return store.GetSettingStringOr(service, section, entry, "");
    }
    uint32_t StoredPort(const std::string& service) {
        SettingsStore store(*tree);
        return store.GetSettingIntOr(service, "TCP", "ServerPort", 0);
    }

    // A start of the service as the manager makes it, ended at once.
    void StartAndStop(TestableService& service) {
        char name[] = "orvelbridge";
        char* argv[] = {name, nullptr};
        service.OnStop();
        const ServiceExit end = service.RunService(1, argv);
        EXPECT_TRUE(end.IsClean()) << end.ExitCode();
    }

    FakeHid hid;
    const std::string site2 = "Kelmont OrvelBridge site2";
};

TEST_F(InstanceTest, NamesFollowTheInstanceAndTheDefaultKeepsItsOwn) {
    EXPECT_EQ(InstanceServiceName(""), "Kelmont OrvelBridge");
    EXPECT_EQ(InstanceServiceName("site2"), site2);
    std::string instance = "x";
    EXPECT_TRUE(InstanceOfServiceName("Kelmont OrvelBridge", instance));
    EXPECT_EQ(instance, "");
    EXPECT_TRUE(InstanceOfServiceName("kelmont orvelbridge SITE2", instance));
    EXPECT_EQ(instance, "site2");
    EXPECT_FALSE(InstanceOfServiceName("Kelmont OrvelBridgeX", instance));
    EXPECT_FALSE(InstanceOfServiceName("Kelmont OrvelBridge a/b", instance));
    EXPECT_FALSE(InstanceOfServiceName("Other", instance));

    TestableService plain(Platform(), hid, nullptr);
    EXPECT_EQ(plain.ServiceName(), "Kelmont OrvelBridge");
    EXPECT_EQ(plain.InstanceName(), "");

    // Letter case does not make another instance: the unit name could not
    // tell them apart.
    ASSERT_EQ(Command({"-SN:Site2", "-port:6667", "-device:SIM-B", "-help"}), 0u);
    EXPECT_EQ(StoredPort(site2), 6667u);
    EXPECT_EQ(Stored(site2, "Device", "Receiver"), "SIM-B");
    EXPECT_EQ(StoredPort("Kelmont OrvelBridge"), 0u);
    EXPECT_EQ(Stored("Kelmont OrvelBridge", "Device", "Receiver"), "");

    TestableService named(Platform({"/usr/sbin/orvelbridge", "-SN:site2", "-help"}), hid, nullptr);
    CNTServiceCommandLineInfo info;
    named.ParseCommandLine(info);
    ASSERT_EQ(named.ProcessShellCommand(info), 0u);
    EXPECT_EQ(named.InstanceName(), "site2");
    EXPECT_EQ(named.ServiceName(), site2);
    EXPECT_EQ(named.EventSource().GetSourceName(), site2);
}

TEST_F(InstanceTest, InstallWritesTheInstancesOwnUnitThatStartsTheSameInstance) {
    ASSERT_EQ(Command({"-install"}), 0u);
    ASSERT_EQ(Command({"-SN:site2", "-install", "-auto"}), 0u);
    ASSERT_TRUE(manager.HasUnit("kelmont-orvelbridge.service"));
    ASSERT_TRUE(manager.HasUnit("kelmont-orvelbridge-site2.service"));
    const std::string unit = manager.units["kelmont-orvelbridge-site2.service"].content;
    EXPECT_NE(unit.find("ExecStart=/usr/sbin/orvelbridge \"/SN:site2\"\n"), std::string::npos) << unit;
    EXPECT_EQ(manager.units["kelmont-orvelbridge.service"].content.find("/SN:"), std::string::npos);

    // The other instance's commands leave the default alone.
    ASSERT_EQ(Command({"-SN:site2", "-uninstall"}), 0u);
    EXPECT_FALSE(manager.HasUnit("kelmont-orvelbridge-site2.service"));
    EXPECT_TRUE(manager.HasUnit("kelmont-orvelbridge.service"));
}

TEST_F(InstanceTest, ANamedInstanceKeepsItsPortAndReceiverAcrossStarts) {
    ASSERT_EQ(Command({"-SN:site2", "-port:6667", "-device:path=usb-2/input0", "-help"}), 0u);
    for (int start = 0; start < 2; ++start) {
        TestableService service(Platform({"/usr/sbin/orvelbridge", "/SN:site2"}), hid, nullptr);
        CNTServiceCommandLineInfo info;
        service.ParseCommandLine(info);
        info.action = CNTServiceCommandLineInfo::kHelp;  // the names, as the manager's start takes them
        ASSERT_EQ(service.ProcessShellCommand(info), 0u);
        StartAndStop(service);
        EXPECT_EQ(service.Port(), 6667) << start;
    }
    EXPECT_EQ(Stored(site2, "Device", "Receiver"), "path=usb-2/input0");
    // "any" stores no choice.
    ASSERT_EQ(Command({"-SN:site2", "-device:ANY", "-help"}), 0u);
    EXPECT_EQ(Stored(site2, "Device", "Receiver"), "");
}

TEST_F(InstanceTest, BadInputEndsWithAMessageAndStoresOrInstallsNothing) {
    // Another instance already has 7000; the default instance, with no
    // port stored, listens on 6666.
    ASSERT_EQ(Command({"-clients:2", "-help"}), 0u);
    ASSERT_EQ(Command({"-SN:site3", "-port:7000", "-help"}), 0u);
    const struct {
        std::vector<std::string> args;
        std::string message;  // the start of the line on standard error
    } cases[] = {
        {{"-SN:site/2"}, "orvelbridge: invalid instance name \"site/2\""},
        {{"-SN:site 2"}, "orvelbridge: invalid instance name \"site 2\""},
        {{"-SN:site.2"}, "orvelbridge: invalid instance name \"site.2\""},
        {{"-SN:-site2"}, "orvelbridge: invalid instance name \"-site2\""},
        {{"-SN:" + std::string(33, 's')}, "orvelbridge: invalid instance name"},
        {{"-SN:sit\xc3\xa9"}, "orvelbridge: invalid instance name"},
        {{"-SN:site2", "-device:"}, "orvelbridge: invalid receiver \"\""},
        {{"-SN:site2", "-device:" + std::string(127, 'S')}, "orvelbridge: invalid receiver"},
        {{"-SN:site2", "-device:SIM B"}, "orvelbridge: invalid receiver \"SIM B\""},
        {{"-SN:site2", "-device:path="}, "orvelbridge: invalid receiver \"path=\""},
        {{"-SN:site2", "-port:7000"}, "orvelbridge: port 7000 is the port of the instance \"site3\""},
        {{"-SN:site2", "-port:6666"}, "orvelbridge: port 6666 is the port of the default instance"},
        {{"-port:7000"}, "orvelbridge: port 7000 is the port of the instance \"site3\""},
    };
    for (const auto& c : cases) {
        for (const char* action : {"-help", "-install"}) {
            std::vector<std::string> args = c.args;
            args.insert(args.end(), {"-device:SIM-B", "-listen:127.0.0.1"});
            // The bad switch comes last, so that the good ones before it
            // would have been stored were anything stored before the checks.
            std::rotate(args.begin(), args.begin() + static_cast<long>(c.args.size()), args.end());
            args.push_back(action);
            const std::string before = Err();
            const size_t units = manager.units.size();
            EXPECT_EQ(Command(args), win32::kInvalidParameter) << c.args.back() << " " << action;
            EXPECT_EQ(Err().substr(before.size(), c.message.size()), c.message) << c.args.back();
            EXPECT_EQ(manager.units.size(), units) << c.args.back();
            EXPECT_EQ(Stored(site2, "Device", "Receiver"), "") << c.args.back();
            EXPECT_EQ(Stored(site2, "TCP", "ListenAddress"), "") << c.args.back();
            EXPECT_EQ(Stored("Kelmont OrvelBridge", "TCP", "ListenAddress"), "") << c.args.back();
        }
    }
    // The instance's own stored port is no clash with itself.
    EXPECT_EQ(Command({"-SN:site3", "-port:7000", "-help"}), 0u);
}

TEST_F(InstanceTest, ListPrintsEveryReceiverWithItsSerialAndPath) {
    ASSERT_EQ(Command({"-list"}), 0u);
    EXPECT_EQ(Out(),
              "2 receivers (choose one with -device:<serial> or -device:path=<path>):\n"
              "  serial SIM-A  path=usb-1/input0  (/dev/hidraw1)\n"
              "  serial SIM-B  path=usb-2/input0  (/dev/hidraw2)\n");
    EXPECT_TRUE(hid.Opened().empty()) << "listing opens nothing";
}

TEST_F(InstanceTest, SeveralReceiversWithoutAChoiceAreAWarning) {
    TestableService service(Platform(), hid, nullptr);
    StartAndStop(service);
    const std::vector<uint32_t> ids = EventIds();
    ASSERT_NE(std::find(ids.begin(), ids.end(), kSeveral), ids.end());
    const auto entries = sink.Entries();
    for (const auto& e : entries) {
        if (e.entry.eventId == kSeveral) {
            EXPECT_EQ(e.entry.strings, std::vector<std::string>{"2"});
        }
    }

    // With one of them chosen, or with one receiver only, no warning.
    sink.Clear();
    ASSERT_EQ(Command({"-device:SIM-A", "-help"}), 0u);
    TestableService chosen(Platform(), hid, nullptr);
    StartAndStop(chosen);
    const std::vector<uint32_t> after = EventIds();
    EXPECT_EQ(std::find(after.begin(), after.end(), kSeveral), after.end());
}

TEST_F(InstanceTest, DeviceEventsGoOnlyToTheInstanceWhoseReceiverItIs) {
    ASSERT_EQ(Command({"-SN:site2", "-device:SIM-B", "-help"}), 0u);
    TestableService service(Platform({"/usr/sbin/orvelbridge", "/SN:site2"}), hid, nullptr);
    CNTServiceCommandLineInfo info;
    service.ParseCommandLine(info);
    info.action = CNTServiceCommandLineInfo::kHelp;
    ASSERT_EQ(service.ProcessShellCommand(info), 0u);
    RunningBody body(service);
    const auto send = [&](uint32_t type, const std::string& path) {
        svc::DeviceInterfaceBroadcast broadcast;
        broadcast.name = path;
        service.OnDeviceEvent(type, &broadcast);
    };
    // The device events among the events (the run's start and its port
    // write theirs as they come).
    const auto deviceIds = [&] {
        std::vector<uint32_t> ids = EventIds();
        ids.erase(std::remove_if(ids.begin(), ids.end(),
                                 [](uint32_t id) {
                                     return id != kArrival && id != kRemoval && id != kSeveral;
                                 }),
                  ids.end());
        return ids;
    };
    // What the body writes for one event. Where it writes nothing, an
    // arrival of its own receiver follows, whose event says that the one
    // before it has been handled: the body takes them in order.
    const auto event = [&](uint32_t type, const std::string& path, const std::string& after) {
        sink.Clear();
        send(type, path);
        if (!after.empty()) send(svc::kDeviceArrival, after);
        EXPECT_TRUE(RunningBody::WaitFor([&] { return !deviceIds().empty(); })) << path;
        std::vector<uint32_t> ids = deviceIds();
        if (!after.empty()) {
            EXPECT_EQ(ids.back(), kArrival) << path;
            ids.pop_back();
        }
        return ids;
    };
    const std::vector<uint32_t> none;
    EXPECT_EQ(event(svc::kDeviceArrival, "/dev/hidraw0", "/dev/hidraw2"), none);  // a keyboard
    // The other receiver.
    EXPECT_EQ(event(svc::kDeviceArrival, "/dev/hidraw1", "/dev/hidraw2"), none);
    EXPECT_EQ(event(svc::kDeviceRemoveComplete, "/dev/hidraw1", "/dev/hidraw2"), none);
    // Its own receiver, seen at the start: its removal, then its arrival at
    // a new node.
    hid.Remove("/dev/hidraw2");
    EXPECT_EQ(event(svc::kDeviceRemoveComplete, "/dev/hidraw2", ""),
              std::vector<uint32_t>{kRemoval});
    FakeHid::Device& back = hid.Add("/dev/hidraw5", OrvelDevice::kVendorId, OrvelDevice::kProductId);
    back.serial = "SIM-B";
    EXPECT_EQ(event(svc::kDeviceArrival, "/dev/hidraw5", ""), std::vector<uint32_t>{kArrival});
    hid.Remove("/dev/hidraw5");
    EXPECT_EQ(event(svc::kDeviceRemoveComplete, "/dev/hidraw5", ""),
              std::vector<uint32_t>{kRemoval});
}

}  // namespace
