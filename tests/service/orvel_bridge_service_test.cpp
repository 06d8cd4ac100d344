// The program's service: the port choice, the stored port's one use, the
// stop that arrives early, the status sequence and the device events.
#include "service/orvel_bridge_service.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <thread>
#include <utility>

#include "platform/ascii.h"
#include "platform/win32_error.h"
#include "service/program_strings.h"

#include "tests/service/running_body.h"
#include "tests/service/service_fixture.h"
#include "tests/support/fake_hid.h"
#include "tests/support/guarded_settings_tree.h"

namespace {

class TestableService final : public OrvelBridgeService {
public:
    using OrvelBridgeService::OrvelBridgeService;
    uint16_t Port() const { return runner.Port(); }
    std::string ListenAddress() { return runner.ListenAddress(); }
    size_t MaxClients() { return runner.MaxClients(); }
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
        {0, {"svc", "PORT:70000"}, 6666},  // refused, not wrapped to 4464
        {0, {"svc", "PORT: 9000x"}, 6666},
        {0, {"svc", "PORT:8000", "PORT:9000"}, 6666},  // two arguments: none is read
        {0, {"svc"}, 6666},
        {65536, {"svc"}, 6666},
        {65536 + 7, {"svc", "PORT:8000"}, 8000},  // not a port: not cut to 7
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

// A watcher over a UDP socket, with faults on request: a datagram is the
// arrival of the path it carries, and a pending socket error stands for the
// netlink socket's ENOBUFS after an overrun: poll reports POLLERR, the next
// receive returns the error once, and the socket then works again.
class FaultyWatcher final : public hid::DeviceWatcher {
public:
    FaultyWatcher() {
        // Connected to a port nobody holds: a send draws ECONNREFUSED back,
        // and arrivals are sent from that port.
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        Bind(fd, 0);
        const int gone = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        peerPort = Bind(gone, 0);
        close(gone);
        sockaddr_in peer = Loopback(peerPort);
        connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    }
    ~FaultyWatcher() override { close(fd); }

    platform::Status Start() override {
        if (failStart) {
            return platform::Status::FromSystem(platform::ErrorKind::kNoResources,
                                                win32::FromErrno(EMFILE), EMFILE,
                                                "cannot create a udev monitor: Too many open files");
        }
        started = true;
        return {};
    }
    void Stop() override { started = false; }
    int Fd() const override { return fd; }
    bool Next(hid::DeviceEvent& event) override {
        for (;;) {
            char buffer[256];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n >= 0) {
                event = {hid::DeviceEventType::Arrival, std::string(buffer, static_cast<size_t>(n))};
                return true;
            }
            if (errno != ECONNREFUSED) return false;
            overflow = true;
        }
    }
    bool TakeOverflow() override { return std::exchange(overflow, false); }
    const char* Source() const override { return "test"; }

    void InjectOverflow() { (void)!send(fd, "x", 1, 0); }
    void Arrive(const std::string& path) {
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        Bind(s, peerPort);
        sockaddr_in own{};
        socklen_t n = sizeof own;
        getsockname(fd, reinterpret_cast<sockaddr*>(&own), &n);
        sendto(s, path.data(), path.size(), 0, reinterpret_cast<sockaddr*>(&own), n);
        close(s);
    }

    std::atomic<bool> started{false};
    bool failStart = false;

private:
    static sockaddr_in Loopback(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return a;
    }
    static uint16_t Bind(int s, uint16_t port) {
        sockaddr_in a = Loopback(port);
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
        return ntohs(a.sin_port);
    }
    int fd = -1;
    uint16_t peerPort = 0;
    bool overflow = false;
};

class RuntimeTest : public ServiceFixture {
protected:
    FakeHid hid;
};

TEST_F(RuntimeTest, IdentityComesFromTheProgramStrings) {
    TestableService service(Platform(), hid, nullptr);
    EXPECT_EQ(service.ServiceName(), "Kelmont OrvelBridge");
    EXPECT_EQ(service.DisplayName(), "Kelmont OrvelBridge");
    EXPECT_EQ(service.EventSource().GetSourceName(), "Kelmont OrvelBridge");
    EXPECT_EQ(service.Description(),
              "Converts the Orvel USB protocol to UECP and simulates an Ostra group port");
    EXPECT_EQ(service.MessageFile(), "/usr/sbin/orvelbridge");

    ServicePlatform german = Platform();
    german.language = platform::Language::German;
    TestableService deutsch(german, hid, nullptr);
    EXPECT_EQ(deutsch.Description(),
              "Wandelt das Orvel-eigene USB-Protokoll nach UECP und simuliert einen "
              "Ostra-Gruppenport");
}

// The usage line comes first, then each switch the parser takes on a line
// of its own with what it does, in both languages. The switches are the
// parser's own list: one added there without a line here fails.
TEST_F(RuntimeTest, HelpListsEverySwitchTheCommandLineTakes) {
    for (const platform::Language language :
         {platform::Language::English, platform::Language::German}) {
        ServicePlatform p = Platform({"/usr/sbin/orvelbridge", "--help"});
        p.language = language;
        TestableService shell(p, hid, nullptr);
        CNTServiceCommandLineInfo info;
        shell.ParseCommandLine(info);
        const size_t before = Out().size();
        EXPECT_EQ(shell.ProcessShellCommand(info), 0u);
        const std::string help = Out().substr(before);
        EXPECT_EQ(help.substr(0, help.find('\n')),
                  "Usage: OrvelBridge [ -install | -uninstall | -remove | -start | -stop | "
                  "-port:xxxx | -help | -? ]");

        // "  -uninstall, -remove   stop the service ..." gives both switches,
        // "-port:<n>" gives "-port:".
        std::map<std::string, std::string> listed;
        size_t start = 0;
        for (size_t end; (end = help.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string line = help.substr(start, end - start);
            if (line.rfind("  -", 0) != 0) continue;
            const size_t gap = line.find("  ", 2);
            const std::string column = line.substr(2, gap - 2);
            const size_t text = gap == std::string::npos ? line.size() : line.find_first_not_of(' ', gap);
            for (size_t from = 0; from < column.size();) {
                size_t to = column.find(", ", from);
                if (to == std::string::npos) to = column.size();
                std::string name = column.substr(from, to - from);
                name = name.substr(0, name.find('<'));
                for (char& c : name) c = platform::AsciiLower(c);
                listed[name] = text < line.size() ? line.substr(text) : "";
                from = to + 2;
            }
        }
        for (const CommandLineSwitch& s : CommandLineSwitches()) {
            std::string name = std::string("-") + s.text;
            for (char& c : name) c = platform::AsciiLower(c);
            const auto found = listed.find(name);
            EXPECT_TRUE(found != listed.end() && !found->second.empty())
                << name << " is not listed with what it does:\n" << help;
        }
    }
}

TEST_F(RuntimeTest, VersionPrintsTheVersionAndSucceeds) {
    for (const char* argument : {"--version", "-version", "/VERSION"}) {
        TestableService shell(Platform({"/usr/sbin/orvelbridge", argument}), hid, nullptr);
        CNTServiceCommandLineInfo info;
        shell.ParseCommandLine(info);
        const size_t before = Out().size();
        EXPECT_EQ(shell.ProcessShellCommand(info), 0u) << argument;
        EXPECT_EQ(Out().substr(before), std::string("OrvelBridge ") + ProgramVersion() + "\n")
            << argument;
    }
    EXPECT_TRUE(std::regex_match(ProgramVersion(), std::regex(R"(\d+\.\d+\.\d+)")))
        << ProgramVersion();
}

TEST_F(RuntimeTest, APortOnTheCommandLineIsStoredAndUsedByOneStartOnly) {
    {
        TestableService shell(Platform({"/usr/sbin/orvelbridge", "-port:7000", "-help"}), hid,
                              nullptr);
        CNTServiceCommandLineInfo info;
        shell.ParseCommandLine(info);
        shell.ProcessShellCommand(info);
        EXPECT_EQ(shell.GetSettingIntOr("TCP", "ServerPort", 0), 7000u);
        EXPECT_NE(Out().find("Usage: OrvelBridge [ -install"), std::string::npos);
    }
    TestableService service(Platform(), hid, nullptr);
    std::string name = "Kelmont OrvelBridge", arg = "PORT:8000";
    char* argv[] = {name.data(), arg.data(), nullptr};
    // A stop that arrives before the run begins waiting ends the run at once.
    service.OnStop();
    EXPECT_EQ(service.RunService(2, argv), ServiceExit::Clean());
    EXPECT_EQ(service.Port(), 7000);
    uint32_t stored = 0;
    EXPECT_EQ(service.GetSettingInt("TCP", "ServerPort", stored).ReportedCode(),
              win32::kFileNotFound);  // deleted

    service.OnStop();
    char* none[] = {name.data(), nullptr};
    EXPECT_EQ(service.RunService(1, none), ServiceExit::Clean());
    EXPECT_EQ(service.Port(), 6666);
}

// Before, -port:70000 stored 4464 and -port:abc stored nothing and started
// anyway; a full disk or a state directory that cannot be written still
// returned success.
TEST_F(RuntimeTest, BadOrUnstorablePortsAndAddressesEndTheCommandWithAnError) {
    const struct {
        std::vector<std::string> args;
        bool stateWritable;
        uint32_t error;
        std::string message;  // the start of the line on standard error
    } cases[] = {
        {{"-port:70000"}, true, win32::kInvalidParameter, "orvelbridge: invalid port \"70000\""},
        {{"-port:-1"}, true, win32::kInvalidParameter, "orvelbridge: invalid port \"-1\""},
        {{"-port:7001x"}, true, win32::kInvalidParameter, "orvelbridge: invalid port \"7001x\""},
        {{"-listen:localhost"}, true, win32::kInvalidParameter,
         "orvelbridge: invalid listen address \"localhost\""},
        {{"-port:7022"}, false, win32::kWriteFault, "orvelbridge: cannot store the port 7022"},
        {{"-listen:::"}, false, win32::kWriteFault,
         "orvelbridge: cannot store the listen address ::"},
        {{"-clients:0"}, true, win32::kInvalidParameter, "orvelbridge: invalid number of clients \"0\""},
        {{"-clients:65"}, true, win32::kInvalidParameter, "orvelbridge: invalid number of clients \"65\""},
        {{"-clients:x"}, true, win32::kInvalidParameter, "orvelbridge: invalid number of clients \"x\""},
        {{"-control:studio"}, true, win32::kInvalidParameter, "orvelbridge: invalid control network \"studio\""},
        {{"-control:192.0.2.0/33"}, true, win32::kInvalidParameter,
         "orvelbridge: invalid control network \"192.0.2.0/33\""},
        {{"-clients:4"}, false, win32::kWriteFault, "orvelbridge: cannot store the number of clients 4"},
    };
    for (const auto& c : cases) {
        if (!c.stateWritable) {
            // A regular file where the state directory belongs: nothing
            // below it can be made, as on a full or read-only disk.
            std::FILE* f = std::fopen((dir + "/state").c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fclose(f);
        }
        std::vector<std::string> args = {"/usr/sbin/orvelbridge"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("-help");
        TestableService shell(Platform(args), hid, nullptr);
        CNTServiceCommandLineInfo info;
        shell.ParseCommandLine(info);
        const std::string before = Err();
        EXPECT_EQ(shell.ProcessShellCommand(info), c.error) << c.args[0];
        EXPECT_EQ(Err().substr(before.size(), c.message.size()), c.message) << c.args[0];
        EXPECT_EQ(Out().find("Usage:"), std::string::npos) << c.args[0];  // no action ran
        EXPECT_EQ(shell.GetSettingIntOr("TCP", "ServerPort", 0), 0u) << c.args[0];
        EXPECT_EQ(shell.GetSettingStringOr("TCP", "Clients", "none"), "none") << c.args[0];
        EXPECT_EQ(shell.GetSettingStringOr("TCP", "ControlNetwork", "none"), "none") << c.args[0];
        if (!c.stateWritable) std::remove((dir + "/state").c_str());
    }
}

// One bad alarm switch among good ones: the command ends naming it, and
// neither the other alarms nor the port are stored.
TEST_F(RuntimeTest, BadAlarmSwitchesEndTheCommandNamingTheSwitchAndStoreNothing) {
    const struct {
        const char* bad;
        std::string message;
    } cases[] = {
        {"-alarm-pi:D3G?,10,5", "orvelbridge: -alarm-pi: invalid value \"D3G?,10,5\": the PI mask is four"},
        {"-alarm-pi:D3??", "orvelbridge: -alarm-pi: invalid value \"D3??\": it needs a raise delay"},
        {"-alarm-ps:A|B|C|D|E,1,1", "orvelbridge: -alarm-ps: invalid value \"A|B|C|D|E,1,1\": it takes at most 4"},
        {"-alarm-ps:NINECHARS,1,1", "orvelbridge: -alarm-ps: invalid value \"NINECHARS,1,1\": a name has 1 to 8"},
        {"-alarm-lost:10,100000", "orvelbridge: -alarm-lost: invalid value \"10,100000\": a delay must be"},
        {"-alarm-errors:101,1,1", "orvelbridge: -alarm-errors: invalid value \"101,1,1\": the percentage"},
        {"-ALARM-Group:8X,10,1,1", "orvelbridge: -alarm-group: invalid value \"8X,10,1,1\": a group type"},
        {"-alarm-loss:10,5", "orvelbridge: -alarm-loss: no such alarm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bad);
        TestableService shell(Platform({"/usr/sbin/orvelbridge", "-port:7000", "-alarm-lost:10,5", c.bad, "-alarms"}),
                              hid, nullptr);
        CNTServiceCommandLineInfo info;
        shell.ParseCommandLine(info);
        const std::string before = Err();
        const std::string printed = Out();
        EXPECT_EQ(shell.ProcessShellCommand(info), win32::kInvalidParameter);
        EXPECT_EQ(Err().substr(before.size(), c.message.size()), c.message);
        EXPECT_EQ(Out(), printed);  // -alarms did not run
        EXPECT_EQ(shell.GetSettingIntOr("TCP", "ServerPort", 0), 0u);
        EXPECT_EQ(shell.GetSettingStringOr("Alarms", "lost", ""), "");
    }
}

// A broker's URL, port or file that cannot be used ends the command, names
// the switch, and nothing of the command is stored (the port neither).
TEST_F(RuntimeTest, BadMqttSwitchesEndTheCommandNamingTheSwitchAndStoreNothing) {
    const std::string dir = testing::TempDir();
    const std::string unreadable = dir + "/orvel-no-such-password-file";
    const struct {
        std::string bad;
        std::string message;
    } cases[] = {
        {"-mqtt:http://broker", "orvelbridge: invalid -mqtt: \"http://broker\": give mqtt://host[:port]"},
        {"-mqtt:mqtt://", "orvelbridge: invalid -mqtt: \"mqtt://\": give"},
        {"-mqtt:mqtt://broker:0", "orvelbridge: invalid -mqtt: \"mqtt://broker:0\": give"},
        {"-mqtt:mqtts://broker:65536", "orvelbridge: invalid -mqtt: \"mqtts://broker:65536\": give"},
        {"-MQTT-password-file:" + unreadable,
         "orvelbridge: invalid -MQTT-password-file: \"" + unreadable + "\": the file cannot be read ("},
        {"-mqtt-password-file:relative/pw", "orvelbridge: invalid -mqtt-password-file: \"relative/pw\": give the file's absolute path"},
        {"-mqtt-ca:" + dir, "orvelbridge: invalid -mqtt-ca: \"" + dir + "\": the file cannot be read (not a regular file)"},
        {"-mqtt-prefix:sites/+/rx", "orvelbridge: invalid -mqtt-prefix: \"sites/+/rx\": give topic levels"},
        {"-mqtt-groups:yes", "orvelbridge: invalid -mqtt-groups: \"yes\": give on or off"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bad);
        TestableService shell(
            Platform({"/usr/sbin/orvelbridge", "-port:7000", "-mqtt:mqtt://good.example", c.bad, "-mqtt"}), hid,
            nullptr);
        CNTServiceCommandLineInfo info;
        shell.ParseCommandLine(info);
        const std::string before = Err();
        const std::string printed = Out();
        EXPECT_EQ(shell.ProcessShellCommand(info), win32::kInvalidParameter);
        EXPECT_EQ(Err().substr(before.size(), c.message.size()), c.message);
        EXPECT_EQ(Out(), printed);  // -mqtt did not run
        EXPECT_EQ(shell.GetSettingIntOr("TCP", "ServerPort", 0), 0u);
        EXPECT_EQ(shell.GetSettingStringOr("MQTT", "Url", ""), "");
    }
}

TEST_F(RuntimeTest, MqttSwitchesAreStoredAsGivenTheFilesByPathOnlyAndOffRemovesThem) {
    const std::string file = testing::TempDir() + "/orvel-mqtt-password";
    std::ofstream(file) << "the-password-itself\n";
    const auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/sbin/orvelbridge");
        TestableService shell(Platform(args), hid, nullptr);
        CNTServiceCommandLineInfo info;
        shell.ParseCommandLine(info);
        const size_t before = Out().size();
        EXPECT_EQ(shell.ProcessShellCommand(info), 0u);
        return Out().substr(before);
    };
    EXPECT_EQ(run({"-mqtt"}), "-mqtt:off\n");
    const std::string listed = run({"-mqtt:mqtts://[::1]:8884", "-mqtt-user:site1", "-mqtt-password-file:" + file,
                                    "-mqtt-ca:" + file, "-mqtt-groups:ON", "-mqtt-prefix:fm/site1", "-mqtt"});
    EXPECT_EQ(listed, "-mqtt:mqtts://[::1]:8884\n-mqtt-prefix:fm/site1\n-mqtt-user:site1\n-mqtt-password-file:" + file +
                          "\n-mqtt-ca:" + file + "\n-mqtt-groups:on\n");
    EXPECT_EQ(listed.find("the-password-itself"), std::string::npos);
    EXPECT_EQ(run({"-mqtt:off", "-mqtt-password-file:off", "-mqtt-prefix:default", "-mqtt"}),
              "-mqtt-user:site1\n-mqtt-ca:" + file + "\n-mqtt-groups:on\n");
    std::remove(file.c_str());
}

// A password file removed after it was stored: the start stops with an
// error naming the file, rather than log in without the password.
TEST_F(RuntimeTest, AStoredPasswordFileThatCannotBeReadStopsTheService) {
    TestableService service(Platform(), hid, nullptr);
    ASSERT_TRUE(service.WriteSettingString("MQTT", "Url", "mqtt://127.0.0.1:1"));
    ASSERT_TRUE(service.WriteSettingString("MQTT", "PasswordFile", "/nonexistent/orvel-password"));
    std::string name = "Kelmont OrvelBridge";
    char* argv[] = {name.data(), nullptr};
    ASSERT_TRUE(service.Reporter().Connect());
    service.ServiceEntry(1, argv);
    EXPECT_EQ(notifier.Messages().back(), "STATUS=Stopped, exit code " + std::to_string(win32::kInvalidParameter));
    ASSERT_FALSE(sink.Entries().empty());
    EXPECT_EQ(sink.Entries().back().entry.type, platform::kEventTypeError);
    EXPECT_NE(sink.Entries().back().entry.text.find("/nonexistent/orvel-password cannot be read"), std::string::npos)
        << sink.Entries().back().entry.text;
}

TEST_F(RuntimeTest, AlarmSwitchesAreStoredAndListedAndOffRemovesOne) {
    const auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/sbin/orvelbridge");
        TestableService shell(Platform(args), hid, nullptr);
        CNTServiceCommandLineInfo info;
        shell.ParseCommandLine(info);
        const size_t before = Out().size();
        EXPECT_EQ(shell.ProcessShellCommand(info), 0u);
        return Out().substr(before);
    };
    EXPECT_EQ(run({"-alarm-pi:d3??,10,5", "-alarm-ps:ORVEL FM|NDR 2,3,4", "-alarm-group:8a|2A,60,0,5", "-alarms"}),
              "-alarm-absent:off\n"
              "-alarm-lost:off\n"
              "-alarm-pi:D3??,10,5\n"
              "-alarm-ps:ORVEL FM|NDR 2,3,4\n"
              "-alarm-ps-static:off\n"
              "-alarm-errors:off\n"
              "-alarm-clock:off\n"
              "-alarm-group:8A|2A,60,0,5\n");
    const std::string after = run({"-alarm-pi:off", "-alarm-lost:1,2", "-alarms"});
    EXPECT_NE(after.find("-alarm-pi:off\n"), std::string::npos) << after;
    EXPECT_NE(after.find("-alarm-lost:1,2\n"), std::string::npos) << after;
    EXPECT_NE(after.find("-alarm-ps:ORVEL FM|NDR 2,3,4\n"), std::string::npos) << after;
}

// A stored alarm value this version cannot read (written by hand, or by a
// later version): that alarm is off with a warning naming it, the others
// and the group port run on.
TEST_F(RuntimeTest, AStoredAlarmThatCannotBeReadIsOffWithAWarningAndTheServiceRuns) {
    TestableService service(Platform(), hid, nullptr);
    ASSERT_TRUE(service.WriteSettingString("Alarms", "pi", "D3X?,10,5"));
    ASSERT_TRUE(service.WriteSettingString("Alarms", "lost", "10,5"));
    std::string name = "Kelmont OrvelBridge";
    char* argv[] = {name.data(), nullptr};
    ASSERT_TRUE(service.Reporter().Connect());
    service.OnStop();  // the run ends as soon as it has started
    service.ServiceEntry(1, argv);
    bool warned = false;
    for (const auto& w : sink.Entries()) {
        if (w.entry.eventId != 0x80000260) continue;
        warned = true;
        EXPECT_EQ(w.entry.type, platform::kEventTypeWarning);
        EXPECT_EQ(w.entry.strings, (std::vector<std::string>{"pi", "\"D3X?,10,5\""}));
    }
    EXPECT_TRUE(warned);
    for (const auto& w : sink.Entries()) EXPECT_NE(w.entry.type, platform::kEventTypeError) << w.entry.text;
    EXPECT_EQ(notifier.Messages().back().rfind("STATUS=Stopped", 0), 0u) << notifier.Messages().back();
    EXPECT_EQ(notifier.Messages().back().find("exit code"), std::string::npos) << notifier.Messages().back();
}

TEST_F(RuntimeTest, TheListenAddressIsStoredAndKeptAcrossStarts) {
    {
        TestableService shell(
            Platform({"/usr/sbin/orvelbridge", "-listen:127.0.0.1", "-help"}), hid, nullptr);
        CNTServiceCommandLineInfo info;
        shell.ParseCommandLine(info);
        EXPECT_EQ(shell.ProcessShellCommand(info), 0u);
    }
    TestableService service(Platform(), hid, nullptr);
    std::string name = "Kelmont OrvelBridge";
    char* argv[] = {name.data(), nullptr};
    for (int run = 0; run < 2; ++run) {
        service.OnStop();
        EXPECT_EQ(service.RunService(1, argv), ServiceExit::Clean()) << run;
        EXPECT_EQ(service.ListenAddress(), "127.0.0.1") << run;
    }
}

TEST_F(RuntimeTest, TheClientLimitAndControlNetworkAreStoredAndKeptAcrossStarts) {
    {
        TestableService fresh(Platform(), hid, nullptr);
        std::string name = "Kelmont OrvelBridge";
        char* argv[] = {name.data(), nullptr};
        fresh.OnStop();
        EXPECT_EQ(fresh.RunService(1, argv), ServiceExit::Clean());
        EXPECT_EQ(fresh.MaxClients(), 1u) << "one client unless told otherwise";
    }
    {
        TestableService shell(
            Platform({"/usr/sbin/orvelbridge", "-clients:16", "-control:192.0.2.0/24", "-help"}), hid, nullptr);
        CNTServiceCommandLineInfo info;
        shell.ParseCommandLine(info);
        EXPECT_EQ(shell.ProcessShellCommand(info), 0u);
        EXPECT_EQ(shell.GetSettingStringOr("TCP", "ControlNetwork", ""), "192.0.2.0/24");
    }
    TestableService service(Platform(), hid, nullptr);
    std::string name = "Kelmont OrvelBridge";
    char* argv[] = {name.data(), nullptr};
    for (int run = 0; run < 2; ++run) {
        service.OnStop();
        EXPECT_EQ(service.RunService(1, argv), ServiceExit::Clean()) << run;
        EXPECT_EQ(service.MaxClients(), 16u) << run;
    }
    // "any" lifts the restriction.
    TestableService shell(Platform({"/usr/sbin/orvelbridge", "-control:ANY", "-help"}), hid, nullptr);
    CNTServiceCommandLineInfo info;
    shell.ParseCommandLine(info);
    EXPECT_EQ(shell.ProcessShellCommand(info), 0u);
    EXPECT_EQ(shell.GetSettingStringOr("TCP", "ControlNetwork", "x"), "");
}

TEST_F(RuntimeTest, AStoredClientLimitOrControlNetworkThatCannotBeUsedStopsTheService) {
    const struct {
        const char* entry;
        const char* value;
    } cases[] = {{"Clients", "0"}, {"Clients", "100"}, {"Clients", "many"}, {"ControlNetwork", "the studio"}};
    for (const auto& c : cases) {
        TestableService service(Platform(), hid, nullptr);
        ASSERT_TRUE(service.WriteSettingString("TCP", c.entry, c.value));
        std::string name = "Kelmont OrvelBridge";
        char* argv[] = {name.data(), nullptr};
        ASSERT_TRUE(service.Reporter().Connect());
        service.ServiceEntry(1, argv);
        EXPECT_EQ(notifier.Messages().back(), "STATUS=Stopped, exit code " + std::to_string(win32::kInvalidParameter))
            << c.entry << "=" << c.value;
        ASSERT_FALSE(sink.Entries().empty());
        EXPECT_EQ(sink.Entries().back().entry.type, platform::kEventTypeError);
        EXPECT_NE(sink.Entries().back().entry.text.find(c.value), std::string::npos) << sink.Entries().back().entry.text;
        service.DeleteSettingValue("TCP", c.entry);
    }
}

TEST_F(RuntimeTest, AStoredListenAddressThatIsNoAddressStopsTheServiceWithAnError) {
    TestableService service(Platform(), hid, nullptr);
    ASSERT_TRUE(service.WriteSettingString("TCP", "ListenAddress", "every interface"));
    std::string name = "Kelmont OrvelBridge";
    char* argv[] = {name.data(), nullptr};
    ASSERT_TRUE(service.Reporter().Connect());
    service.ServiceEntry(1, argv);
    EXPECT_EQ(notifier.Messages().back(),
              "STATUS=Stopped, exit code " + std::to_string(win32::kInvalidParameter));
    ASSERT_FALSE(sink.Entries().empty());
    EXPECT_EQ(sink.Entries().back().entry.type, platform::kEventTypeError);
}

// A service account that may read its key but not write it (on Windows, an
// install with -U:) was refused its key by the start, whose reads asked for
// write rights too: the stored port and address were ignored and the
// service listened on every interface.
TEST_F(RuntimeTest, AnAccountThatMayOnlyReadItsKeyGetsTheStoredPortAndAddress) {
    {
        TestableService shell(Platform(), hid, nullptr);
        ASSERT_TRUE(shell.WriteSettingInt("TCP", "ServerPort", 7000));
        ASSERT_TRUE(shell.WriteSettingString("TCP", "ListenAddress", "127.0.0.1"));
    }
    GuardedSettingsTree readOnly(*tree);
    ServicePlatform platform = Platform();
    platform.settings = &readOnly;
    TestableService service(platform, hid, nullptr);
    std::string name = "Kelmont OrvelBridge";
    char* argv[] = {name.data(), nullptr};
    service.OnStop();
    EXPECT_EQ(service.RunService(1, argv), ServiceExit::Clean());
    EXPECT_EQ(service.Port(), 7000);
    EXPECT_EQ(service.ListenAddress(), "127.0.0.1");
}

// Only "not stored" means the default. Before, any other failure to read
// the address (or the port) was taken as none stored: the service listened
// on every interface, or on another port than the one stored.
TEST_F(RuntimeTest, AStoredSettingThatCannotBeReadStopsTheServiceWithAnError) {
    const std::string valueDir = dir + "/state/Services/Kelmont OrvelBridge/Parameters/TCP";
    const struct {
        const char* what;
        bool stored;
        const char* failing;  // the key or value that cannot be read, or a damaged file
        uint32_t error;       // 0: the file is damaged instead
        const char* event;    // the start of the error event's text, or none
    } cases[] = {
        {"the address denied to the account", true, "ListenAddress", win32::kAccessDenied,
         "The stored listen address cannot be read"},
        {"the address on a failing disk", true, "ListenAddress", win32::kReadFault,
         "The stored listen address cannot be read"},
        {"the address damaged", true, "ListenAddress", 0,
         "The stored listen address cannot be read"},
        {"the section denied to the account", true, "TCP", win32::kAccessDenied,
         "The stored port cannot be read"},
        {"the port denied to the account", true, "ServerPort", win32::kAccessDenied,
         "The stored port cannot be read"},
        {"the service key denied", false, "Kelmont OrvelBridge", win32::kAccessDenied,
         "The stored port cannot be read"},
        {"nothing stored", false, "", 0, nullptr},
    };
    std::string name = "Kelmont OrvelBridge";
    char* argv[] = {name.data(), nullptr};
    for (const auto& c : cases) {
        {
            TestableService shell(Platform(), hid, nullptr);
            if (c.stored) {
                ASSERT_TRUE(shell.WriteSettingInt("TCP", "ServerPort", 7000));
                ASSERT_TRUE(shell.WriteSettingString("TCP", "ListenAddress", "127.0.0.1"));
            } else {
                shell.DeleteSettingValue("TCP", "ServerPort");
                shell.DeleteSettingValue("TCP", "ListenAddress");
            }
        }
        if (c.error == 0 && *c.failing != '\0') {
            std::ofstream(valueDir + "/" + c.failing) << "not ours";
        }
        GuardedSettingsTree readOnly(*tree);
        if (c.error != 0) readOnly.failures[c.failing] = c.error;
        ServicePlatform platform = Platform();
        platform.settings = &readOnly;
        TestableService service(platform, hid, nullptr);
        const size_t eventsBefore = sink.Entries().size();
        service.OnStop();
        service.ServiceEntry(1, argv);
        const auto events = sink.Entries();
        if (c.event == nullptr) {
            EXPECT_EQ(service.Reporter().LastExitCode(), 0u) << c.what;
            EXPECT_EQ(service.Port(), 6666) << c.what;
            EXPECT_EQ(service.ListenAddress(), platform::kDefaultListenAddress) << c.what;
            continue;
        }
        EXPECT_EQ(service.Reporter().LastExitCode(), win32::kInvalidParameter) << c.what;
        ASSERT_EQ(events.size(), eventsBefore + 1) << c.what << ": one event, the error";
        EXPECT_EQ(events.back().entry.type, platform::kEventTypeError) << c.what;
        ASSERT_EQ(events.back().entry.strings.size(), 1u) << c.what;
        EXPECT_EQ(events.back().entry.strings[0].rfind(c.event, 0), 0u)
            << c.what << ": " << events.back().entry.strings[0];
    }
}

// Before, the dispatcher dropped the watcher's descriptor at its first
// POLLERR: hotplug was off for good and the loss went unreported.
TEST_F(RuntimeTest, LostDeviceEventsAreReportedOncePerBurstAndEventsFlowOn) {
    FaultyWatcher watcher;
    TestableService service(Platform(), hid, &watcher);
    std::thread dispatcher([&] { EXPECT_TRUE(service.RunDispatcher()); });
    const auto waitFor = [](const std::function<bool()>& condition) {
        for (int i = 0; i < 500 && !condition(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return condition();
    };
    const auto warnings = [&] {
        const auto all = sink.Entries();
        return std::count_if(all.begin(), all.end(), [](const auto& w) {
            return w.entry.type == platform::kEventTypeWarning;
        });
    };
    const auto arrivals = [&] {
        const auto ids = EventIds();
        return std::count(ids.begin(), ids.end(), 0x40000214u);
    };
    EXPECT_TRUE(waitFor([&] { return watcher.started.load(); }));

    watcher.InjectOverflow();
    EXPECT_TRUE(waitFor([&] { return warnings() == 1; }));
    // Overruns far apart with no event between them are two bursts: the
    // second loss went unreported before (seen in the VM's real overrun).
    clock.Advance(60 * 1000);
    watcher.InjectOverflow();
    EXPECT_TRUE(waitFor([&] { return warnings() == 2; }));
    watcher.InjectOverflow();  // the same burst: no further warning
    watcher.Arrive("/dev/hidraw3");
    EXPECT_TRUE(waitFor([&] { return arrivals() == 1; }));
    EXPECT_EQ(warnings(), 2);

    service.DispatchControl(svc::kControlStop, 0, nullptr);
    dispatcher.join();
}

// Before, a watcher that could not start left the service without device
// events and said nothing.
TEST_F(RuntimeTest, AWatcherThatCannotStartIsReported) {
    FaultyWatcher watcher;
    watcher.failStart = true;
    TestableService service(Platform(), hid, &watcher);
    ASSERT_TRUE(service.Reporter().Connect());
    service.RegisterDeviceNotifications();
    const auto entries = sink.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].entry.type, platform::kEventTypeWarning);
    EXPECT_EQ(entries[0].entry.strings,
              std::vector<std::string>{
                  "Device events are off (cannot create a udev monitor: Too many open files)"});
}

// The system's dispatcher, as far as device events go: it records what the
// service asked of it and hands out a watched source's onReady, for the test
// to run when it chooses. The body asks from its thread, the test reads.
class WatchingDispatch final : public platform::ServiceDispatch {
public:
    explicit WatchingDispatch(const FaultyWatcher* watcher) : watcher(watcher) {}
    platform::Status Run(const std::string&, Body, Handler) override { return platform::Status::Ok(); }
    bool Connected() const override { return true; }
    platform::Status SetStatus(const platform::ServiceStatusReport&) override {
        return platform::Status::Ok();
    }
    platform::Status WatchDeviceInterfaces() override {
        std::lock_guard<std::mutex> guard(mutex);
        calls.push_back("interfaces");
        return platform::Status::Ok();
    }
    void UnwatchDeviceInterfaces() override {
        std::lock_guard<std::mutex> guard(mutex);
        calls.push_back("uninterfaces");
    }
    platform::Status WatchSource(platform::Waitable, std::function<void()> ready) override {
        std::lock_guard<std::mutex> guard(mutex);
        calls.push_back("source");
        if (watchError == 0) onReady = std::move(ready);
        return platform::Status::FromReportedCode(watchError);
    }
    void UnwatchSource() override {
        std::lock_guard<std::mutex> guard(mutex);
        // The wait must end while the watcher it waits on still runs.
        calls.push_back(watcher != nullptr && watcher->started ? "unsource" : "unsource after stop");
        onReady = nullptr;
    }

    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> guard(mutex);
        return calls;
    }
    std::function<void()> OnReady() {
        std::lock_guard<std::mutex> guard(mutex);
        return onReady;
    }

    uint32_t watchError = 0;  // set before the body runs

private:
    const FaultyWatcher* watcher;
    std::mutex mutex;
    std::function<void()> onReady;
    std::vector<std::string> calls;
};

// Before, under the system's dispatcher nothing waited on a watcher the
// system knows nothing of (the simulated receiver): its replug was not seen
// until the next client connected.
TEST_F(RuntimeTest, UnderTheSystemsDispatcherTheWatchersEventsComeThroughItsWait) {
    const struct {
        bool withWatcher;
        uint32_t watchError;
        std::vector<std::string> calls;
        bool warned;
    } cases[] = {
        {true, 0, {"source", "unsource"}, false},
        {true, win32::kNotEnoughMemory, {"source"}, true},
        {false, 0, {"interfaces", "uninterfaces"}, false},  // the system's own events
    };
    const auto arrivals = [&] {
        const auto ids = EventIds();
        return std::count(ids.begin(), ids.end(), 0x40000214u);
    };
    for (const auto& c : cases) {
        sink.Clear();
        FaultyWatcher watcher;
        WatchingDispatch dispatch(c.withWatcher ? &watcher : nullptr);
        dispatch.watchError = c.watchError;
        ServicePlatform p = Platform();
        p.serviceDispatch = &dispatch;
        TestableService service(p, hid, c.withWatcher ? &watcher : nullptr);
        {
            RunningBody body(service);
            // The body asks as its run begins.
            ASSERT_TRUE(RunningBody::WaitFor([&] { return !dispatch.Calls().empty(); }))
                << c.watchError;
            if (const std::function<void()> ready = dispatch.OnReady()) {
                watcher.Arrive("/dev/hidraw3");
                EXPECT_TRUE(RunningBody::WaitFor([&] {
                    ready();
                    return arrivals() > 0;
                }));
                EXPECT_EQ(arrivals(), 1);
            }
        }
        EXPECT_EQ(dispatch.Calls(), c.calls) << c.watchError;
        EXPECT_FALSE(watcher.started);
        const auto entries = sink.Entries();
        EXPECT_EQ(
            std::any_of(entries.begin(), entries.end(),
                        [](const auto& e) { return e.entry.type == platform::kEventTypeWarning; }),
            c.warned)
            << c.watchError;
    }
}

TEST_F(RuntimeTest, AnEarlyStopIsKeptAndTheStatesFollowInOrder) {
    TestableService service(Platform(), hid, nullptr);
    ASSERT_TRUE(service.Reporter().Connect());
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

TEST_F(RuntimeTest, AShutdownWhileRunningEndsTheRunWithoutAnEventOfItsOwn) {
    TestableService service(Platform(), hid, nullptr);
    std::string name = "Kelmont OrvelBridge";
    char* argv[] = {name.data(), nullptr};
    std::thread body([&] { service.ServiceEntry(1, argv); });
    while (service.Reporter().LastStatus().currentState != svc::kRunning) std::this_thread::yield();
    service.DispatchControl(svc::kControlShutdown, 0, nullptr);
    body.join();
    EXPECT_EQ(service.Reporter().LastStatus().currentState, svc::kStopped);
    const auto ids = EventIds();
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.front(), 0x40000200u);
    EXPECT_EQ(ids.back(), 0x40000203u);
    // Neither the stop nor the shutdown control writes an event of its own.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 0x40000209u), 0);
}

// A backend whose listings of the interfaces can be held until let go, and
// that tells on which thread the held one came.
class HoldingHid final : public hid::HidBackend {
public:
    explicit HoldingHid(hid::HidBackend& inner) : inner(inner) {}

    void Hold() {
        std::lock_guard<std::mutex> guard(mutex);
        holding = true;
    }
    void LetGo() {
        std::lock_guard<std::mutex> guard(mutex);
        holding = false;
        changed.notify_all();
    }
    // Waits until a listing is held; the thread that asked for it.
    bool WaitForHeld(std::thread::id& on) {
        std::unique_lock<std::mutex> guard(mutex);
        if (!changed.wait_for(guard, std::chrono::seconds(10), [&] { return held; })) return false;
        on = heldOn;
        return true;
    }

    std::vector<std::string> ListInterfaces() override {
        {
            std::unique_lock<std::mutex> guard(mutex);
            if (holding) {
                held = true;
                heldOn = std::this_thread::get_id();
                changed.notify_all();
                changed.wait(guard, [&] { return !holding; });
            }
        }
        return inner.ListInterfaces();
    }
    bool Probe(const std::string& path, uint16_t vendorId, uint16_t productId,
               hid::InterfaceIdentity& identity) override {
        return inner.Probe(path, vendorId, productId, identity);
    }
    std::unique_ptr<hid::HidInterface> OpenAndMatch(const std::string& path, uint16_t vendorId,
                                                    uint16_t productId) override {
        return inner.OpenAndMatch(path, vendorId, productId);
    }

private:
    hid::HidBackend& inner;
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool held = false;
    std::thread::id heldOn;
};

// Before, a device event's handler looked for receivers, wrote the events
// and opened the receiver on the dispatcher's thread, and the stop's handler
// waited there for the run to end: a receiver that took its time to answer
// held up every control, the manager's stop among them.
TEST_F(RuntimeTest, ControlHandlersReturnWhileTheBodyDoesTheWork) {
    HoldingHid holding(hid);
    TestableService service(Platform(), holding, nullptr);
    RunningBody body(service);
    svc::DeviceInterfaceBroadcast broadcast;
    broadcast.name = "/dev/hidraw3";
    // One arrival handled: the body waits in its run.
    service.DispatchControl(svc::kControlDeviceEvent, svc::kDeviceArrival, &broadcast);
    ASSERT_TRUE(RunningBody::WaitFor([&] {
        const auto ids = EventIds();
        return std::count(ids.begin(), ids.end(), 0x40000214u) == 1;
    }));

    std::future<uint32_t> arrival;
    std::future<uint32_t> stop;
    holding.Hold();
    // Whatever fails below, the listing is let go before anything waits
    // for the handlers or the body.
    struct LetGo {
        HoldingHid& hid;
        ~LetGo() { hid.LetGo(); }
    } letGo{holding};
    std::thread::id handlerThread;
    arrival = std::async(std::launch::async, [&] {
        handlerThread = std::this_thread::get_id();
        return service.DispatchControl(svc::kControlDeviceEvent, svc::kDeviceArrival, &broadcast);
    });
    EXPECT_EQ(arrival.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "the device event's handler waited for the receivers' listing";
    std::thread::id workThread;
    ASSERT_TRUE(holding.WaitForHeld(workThread));
    EXPECT_EQ(workThread, body.Id()) << "the arrival's work ran on another thread than the body's";
    EXPECT_NE(workThread, handlerThread);

    stop = std::async(std::launch::async,
                      [&] { return service.DispatchControl(svc::kControlStop, 0, nullptr); });
    EXPECT_EQ(stop.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "the stop's handler waited for the run to end";
    EXPECT_EQ(service.Reporter().CurrentState(), svc::kStopPending);

    holding.LetGo();
    body.Stop();
    // The arrival under way was finished, then the run ended.
    const auto ids = EventIds();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 0x40000214u), 2);
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.back(), 0x40000203u);
    EXPECT_EQ(service.Reporter().CurrentState(), svc::kStopped);
}

// The program's path is taken up to 259 bytes, the limit of the system's
// old path buffer, for the message file the event source names.
TEST_F(RuntimeTest, TheMessageFileKeepsTheOldPathLimit) {
    for (const size_t length : {259u, 260u}) {
        ServicePlatform longName = Platform();
        longName.executablePath = "/" + std::string(length - 1, 'p');
        TestableService service(longName, hid, nullptr);
        EXPECT_EQ(service.MessageFile(), longName.executablePath.substr(0, 259)) << length;
    }
}

TEST_F(RuntimeTest, DeviceEventsWriteTheirEventsForInterfacesOnly) {
    TestableService service(Platform(), hid, nullptr);
    RunningBody body(service);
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
    // The body takes the events in order: once the removal sent after each
    // case has written its event, the case's own are written too. The
    // run's own events (its start, the port's) come as they come.
    const auto deviceIds = [&] {
        std::vector<uint32_t> ids = EventIds();
        ids.erase(std::remove_if(ids.begin(), ids.end(),
                                 [](uint32_t id) {
                                     return id != 0x40000214u && id != 0x40000215u &&
                                            id != OrvelBridgeService::kSeveralReceiversEvent;
                                 }),
                  ids.end());
        return ids;
    };
    svc::DeviceInterfaceBroadcast after;
    after.name = "/dev/hidraw9";
    for (const auto& c : cases) {
        sink.Clear();
        svc::DeviceInterfaceBroadcast broadcast;
        broadcast.deviceType = c.deviceType;
        broadcast.name = c.path;
        EXPECT_EQ(service.OnDeviceEvent(c.type, &broadcast), 0u);
        service.OnDeviceEvent(svc::kDeviceRemoveComplete, &after);
        std::vector<uint32_t> expected = c.events;
        expected.push_back(0x40000215);
        EXPECT_TRUE(RunningBody::WaitFor([&] { return deviceIds().size() >= expected.size(); }));
        EXPECT_EQ(deviceIds(), expected) << std::hex << c.type << " " << c.deviceType;
    }
    EXPECT_EQ(service.OnDeviceEvent(svc::kDeviceArrival, nullptr), 0u);
}

}  // namespace
