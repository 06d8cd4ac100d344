// The service's start reading its settings from the registry as an account
// that may read its key but not write it (an install with -U:): the stored
// port and address are honoured, and a stored one that cannot be read stops
// the start instead of a listen on every interface.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "platform/tcp.h"
#include "platform/win32_error.h"
#include "platform/windows/registry_settings_tree.h"
#include "service/orvel_bridge_service.h"
#include "service/settings_store.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_hid.h"
#include "tests/support/guarded_settings_tree.h"
#include "tests/support/recording_event_sink.h"

namespace {

constexpr const char* kService = "Kelmont OrvelBridge";

class TestableService final : public OrvelBridgeService {
public:
    using OrvelBridgeService::OrvelBridgeService;
    uint16_t Port() const { return runner.Port(); }
    std::string ListenAddress() { return runner.ListenAddress(); }
};

// The settings below a scratch key of their own, removed with everything
// below it.
class ServiceSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegDeleteTreeW(HKEY_CURRENT_USER, kRoot);
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kRoot, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, kRoot); }

    void Store(bool stored) {
        SettingsStore store(registry);
        if (stored) {
            ASSERT_TRUE(store.WriteSettingInt(kService, true, "TCP", "ServerPort", 7000));
            ASSERT_TRUE(
                store.WriteSettingString(kService, true, "TCP", "ListenAddress", "127.0.0.1"));
        } else {
            store.DeleteSettingValue(kService, "TCP", "ServerPort");
            store.DeleteSettingValue(kService, "TCP", "ListenAddress");
        }
    }

    // Runs the start as the manager would, with a stop already asked for,
    // so that a start that gets as far as the server ends at once.
    void Start(TestableService& service) {
        std::string name = kService;
        char* argv[] = {name.data(), nullptr};
        service.OnStop();
        service.ServiceEntry(1, argv);
    }

    ServicePlatform Platform(platform::SettingsTree& settings) {
        ServicePlatform p;
        p.clock = &clock;
        p.eventSink = &sink;
        p.settings = &settings;
        p.eventSourceSetup.settings = &settings;
        p.executablePath = "C:\\Program Files\\OrvelBridge\\orvelbridge.exe";
        p.arguments = {p.executablePath};
        return p;
    }

    static constexpr const wchar_t* kRoot = L"Software\\OrvelBridgeTests\\ServiceSettings";
    platform::windows::RegistrySettingsTree registry{kRoot, HKEY_CURRENT_USER};
    FakeClock clock;
    RecordingEventSink sink;
    FakeHid hid;
};

}  // namespace

TEST_F(ServiceSettingsTest, AnAccountThatMayOnlyReadItsKeyGetsTheStoredPortAndAddress) {
    Store(true);
    GuardedSettingsTree readOnly(registry);
    TestableService service(Platform(readOnly), hid, nullptr);
    Start(service);
    EXPECT_EQ(service.Reporter().LastExitCode(), 0u);
    EXPECT_EQ(service.Port(), 7000);
    EXPECT_EQ(service.ListenAddress(), "127.0.0.1");
}

TEST_F(ServiceSettingsTest, AStoredSettingThatCannotBeReadStopsTheStart) {
    const struct {
        const char* what;
        bool stored;
        const char* failing;  // the key or value the account may not read
        const char* event;    // the start of the error event's text, or none
    } cases[] = {
        {"the address denied", true, "ListenAddress", "The stored listen address cannot be read"},
        {"the port denied", true, "ServerPort", "The stored port cannot be read"},
        {"Parameters denied", true, "Parameters", "The stored port cannot be read"},
        {"nothing stored", false, "", nullptr},
    };
    for (const auto& c : cases) {
        Store(c.stored);
        GuardedSettingsTree readOnly(registry);
        if (*c.failing != '\0') readOnly.failures[c.failing] = win32::kAccessDenied;
        TestableService service(Platform(readOnly), hid, nullptr);
        const size_t eventsBefore = sink.Entries().size();
        Start(service);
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
