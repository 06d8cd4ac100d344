// The services as systemd units, over a recording service manager: what
// each operation asks of systemd, the codes it fails with, and the wait.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/linux/systemd_service_manager.h"
#include "platform/win32_error.h"
#include "service/unit_file.h"
#include "service/unit_service_registry.h"
#include "tests/support/fake_clock.h"
#include "tests/support/recording_service_keys.h"
#include "tests/support/recording_service_manager.h"

namespace {

// Checks how service operations become unit files and requests to systemd, and which Win32 codes
// come back. Name mapping and unit text are tested as plain functions. Tests that need a service
// connect through the registry to a ServiceDatabase, open a RegisteredService from it, then act on
// that handle. Behind both sits one RecordingServiceManager, whose units, failures and call list
// the tests set up or read directly, so a test can place a unit without installing it. The file
// lock and the missing systemd case run against the real system instead.
constexpr const char* kName = "Kelmont OrvelBridge";
constexpr const char* kUnit = "kelmont-orvelbridge.service";
// Pause and continue are among the rights, so the refusal of those controls below comes from the
// control itself and not from a missing right.
constexpr uint32_t kAllService = svc::kServiceQueryConfig | svc::kServiceChangeConfig |
                                 svc::kServiceQueryStatus | svc::kServiceStart |
                                 svc::kServiceStop | svc::kServicePauseContinue | svc::kDelete;

// Each test gets a fresh fixture, so units, recorded calls, keys and clock never carry over from
// one test to the next. Within one test they do, which is why some tests clear units or calls
// halfway.
class ServiceDatabaseTest : public ::testing::Test {
protected:
    // Runs a whole install and returns its status alone. Both the database and the new service
    // handle are locals, so they are closed on return and a test that wants to act on the service
    // must open it again.
    platform::Status Install(uint32_t startType = svc::kDemandStart,
                             const char* account = nullptr) {
        std::unique_ptr<ServiceDatabase> db;
        if (platform::Status s = Connect(svc::kManagerCreateService | svc::kManagerLock, db); !s)
            return s;
        NewService request;
        request.serviceName = kName;
        request.displayName = kName;
        request.startType = startType;
        // The program path holds a space, so its quotes must survive the trip into the unit and
        // back.
        request.binaryPath = "\"/opt/orvel bridge/orvelbridge\" -port:7000";
        // A null account leaves the request's own default in place, while an empty string is
        // passed on as given. The account test relies on this difference.
        if (account != nullptr) request.account = account;
        std::unique_ptr<RegisteredService> h;
        return db->CreateService(request, kAllService, h);
    }
    platform::Status Connect(uint32_t access, std::unique_ptr<ServiceDatabase>& db) {
        return registry.Connect(access, db);
    }
    // Connects and opens the service with every right.
    std::unique_ptr<RegisteredService> Open(std::unique_ptr<ServiceDatabase>& db,
                                            uint32_t access = svc::kManagerConnect) {
        // The status of either step is dropped: a failure shows only as a null handle, so callers
        // check for null first. The database goes back through db because callers keep using it,
        // and declaring it before the handle makes the handle go first.
        std::unique_ptr<RegisteredService> h;
        if (Connect(access, db)) db->OpenService(kName, kAllService, h);
        return h;
    }

    RecordingServiceManager manager;
    // The start is 256 ms short of the 32-bit wrap. With polls of 250 ms, the first ends at
    // 0xFFFFFFFA and the second at 244, so a plain comparison of tick values would go wrong.
    FakeClock clock{0xFFFFFF00u};  // the wait must survive the counter's wrap
    RecordingKeys keys;
    // Must stay the last member: it is built from the three above, and members are constructed in
    // declaration order and destroyed in reverse.
    UnitServiceRegistry registry{manager, clock, &keys};
};

// Letters are lowered and a run of unusable characters becomes one dash: the two spaces, slash and
// backslash in the second case give just "a-b". A leading run keeps its dash. An empty result
// means the name cannot be a unit, which callers must treat as an error.
TEST(UnitName, FollowsTheServiceName) {
    const struct {
        const char* service;
        const char* unit;
    } cases[] = {
        {"Kelmont OrvelBridge", "kelmont-orvelbridge.service"},
        {"a  /\\b", "a-b.service"},
        {"Orvel_Bridge-2.x", "orvel_bridge-2.x.service"},
        {" lead", "-lead.service"},
        {"", ""},
        {"..", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(UnitNameFromServiceName(c.service), c.unit) << c.service;
    // systemd limits unit names to 255 characters, so an overlong name is refused and not cut,
    // since cutting could make two services share one unit.
    EXPECT_EQ(UnitNameFromServiceName(std::string(300, 'a')), "");
}

TEST(UnitFile, CarriesTheCommandLineLiterallyAndRefusesLineBreaks) {
    UnitFileSpec spec;
    spec.displayName = "Kelmont OrvelBridge";
    spec.description = "100% UECP";
    spec.commandLine = "/usr/bin/orvelbridge -SCL:$HOME\\x";
    // Filled beforehand to show that the builder replaces the output instead of appending to it.
    std::string unit = "left over";
    const platform::Status built = BuildUnitFile(spec, unit);
    EXPECT_TRUE(built.ok()) << built.ToString();
    // systemd expands $ and reads backslash escapes in ExecStart, so both are doubled: $HOME\x is
    // stored as $$HOME\\x. Unescaping must give back the exact command line, as the next check
    // shows.
    EXPECT_EQ(UnitFileValue(unit, "ExecStart"), "/usr/bin/orvelbridge -SCL:$$HOME\\\\x");
    EXPECT_EQ(UnescapeUnitValue(UnitFileValue(unit, "ExecStart")), spec.commandLine);
    // A single % would start a systemd specifier, so it is doubled.
    EXPECT_EQ(UnitFileValue(unit, "Description"), "100%% UECP");
    EXPECT_EQ(UnitFileValue(unit, "Type"), "notify");
    // The builder adds no account of its own. The default of orvelbridge is expected one level up,
    // from CreateService.
    EXPECT_EQ(UnitFileValue(unit, "User"), "");
    EXPECT_EQ(UnitFileValue(unit, "WantedBy"), "multi-user.target");
    EXPECT_NE(unit.find("DeviceAllow=char-hidraw rw\n"), std::string::npos);
    EXPECT_NE(unit.find("DevicePolicy=closed\n"), std::string::npos);
    EXPECT_NE(unit.find("ProtectSystem=strict\n"), std::string::npos);
    EXPECT_NE(unit.find("StateDirectory=orvelbridge\n"), std::string::npos);

    std::string refused = "left over";
    // A line break would end ExecStart and let the rest stand as a directive of its own, such as
    // ExecStartPre. A lone carriage return is refused too.
    for (const char* bad : {"/usr/bin/x\nExecStartPre=/bin/sh", "/usr/bin/x\r"}) {
        spec.commandLine = bad;
        EXPECT_EQ(BuildUnitFile(spec, refused).ReportedCode(), win32::kInvalidParameter);
        EXPECT_EQ(refused, "");
    }
    // The command line is made valid again so that only the description can cause the refusal.
    spec.commandLine = "/usr/bin/x";
    spec.description = "two\nlines";
    EXPECT_EQ(BuildUnitFile(spec, refused).ReportedCode(), win32::kInvalidParameter);
    EXPECT_EQ(refused, "");
    spec.description.clear();
    for (const char* bad : {"root\nUser=x", "a b", "-x", "x;y"}) {
        spec.account = bad;
        // Refilled on each pass, so that every bad account proves the output is emptied and not
        // merely left empty by the pass before.
        refused = "left over";
        const platform::Status built = BuildUnitFile(spec, refused);
        // A bad account has its own code, apart from the kInvalidParameter given for the command
        // line and description.
        EXPECT_EQ(built.ReportedCode(), win32::kInvalidServiceAccount) << bad;
        EXPECT_TRUE(built.Is(platform::ErrorKind::kInvalidArgument)) << bad;
        EXPECT_EQ(refused, "") << bad;
    }
    spec.account = "orvel";
    spec.deviceGroup = "orvelbridge";
    std::string withUser;
    ASSERT_TRUE(BuildUnitFile(spec, withUser).ok());
    EXPECT_EQ(UnitFileValue(withUser, "User"), "orvel");
    EXPECT_EQ(UnitFileValue(withUser, "SupplementaryGroups"), "orvelbridge");
}

// Before, a unit installed without -U: ran as root.
TEST_F(ServiceDatabaseTest, WithoutAnAccountTheDaemonsOwnIsUsed) {
    const struct {
        const char* account;
        std::string user;
    } cases[] = {{nullptr, "orvelbridge"}, {"", "orvelbridge"}, {"orvel", "orvel"}};
    for (const auto& c : cases) {
        // Without this the second pass would fail with kServiceExists.
        manager.units.clear();
        ASSERT_TRUE(Install(svc::kDemandStart, c.account)) << c.user;
        const std::string& content = manager.units[kUnit].content;
        EXPECT_EQ(UnitFileValue(content, "User"), c.user);
        EXPECT_EQ(UnitFileValue(content, "SupplementaryGroups"), "orvelbridge");
        EXPECT_EQ(UnitFileValue(content, "StateDirectory"), "orvelbridge");
        EXPECT_EQ(UnitFileValue(content, "RestrictAddressFamilies"),
                  "AF_INET AF_INET6 AF_UNIX AF_NETLINK");
    }
}

TEST_F(ServiceDatabaseTest, CreateWritesReloadsAndEnablesOnlyForAutomaticStart) {
    ASSERT_TRUE(Install(svc::kAutoStart, "orvel"));
    auto calls = manager.Calls();
    // These searches prove that each call was made, not in which order. The delete test compares
    // the whole list.
    EXPECT_NE(std::find(calls.begin(), calls.end(), std::string("Write ") + kUnit), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "Reload"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), std::string("Enable ") + kUnit), calls.end());
    EXPECT_TRUE(manager.units[kUnit].enabled);
    // Refers into manager.units, so it must not be read after the clear further down.
    const std::string& content = manager.units[kUnit].content;
    EXPECT_EQ(UnescapeUnitValue(UnitFileValue(content, "ExecStart")),
              "\"/opt/orvel bridge/orvelbridge\" -port:7000");
    EXPECT_EQ(UnitFileValue(content, "User"), "orvel");
    EXPECT_EQ(keys.created, std::vector<std::string>{kName});

    // A second install finds the service.
    EXPECT_EQ(Install().ReportedCode(), win32::kServiceExists);

    manager.units.clear();
    ASSERT_TRUE(Install(svc::kDemandStart));
    EXPECT_FALSE(manager.units[kUnit].enabled);
}

TEST_F(ServiceDatabaseTest, CreateLeavesNothingBehindWhenEnablingFails) {
    // Failures are keyed by the operation's name. The install must ask for automatic start,
    // because a demand start install does not enable the unit and would never meet this failure.
    manager.failures["Enable"] = win32::kAccessDenied;
    EXPECT_EQ(Install(svc::kAutoStart).ReportedCode(), win32::kAccessDenied);
    EXPECT_FALSE(manager.HasUnit(kUnit));
    EXPECT_TRUE(keys.created.empty());
}

// A unit that cannot be written as asked is refused with the code the
// installer shows, and nothing is left behind.
TEST_F(ServiceDatabaseTest, AUnitThatCannotBeBuiltIsRefusedWithItsCode) {
    const struct {
        const char* binaryPath;
        const char* account;
        uint32_t code;
    } cases[] = {
        {"/usr/bin/orvelbridge\nExecStartPre=/bin/sh", "orvel", win32::kInvalidParameter},
        {"/usr/bin/orvelbridge", "root\nUser=x", win32::kInvalidServiceAccount},
        {"/usr/bin/orvelbridge", "a b", win32::kInvalidServiceAccount},
    };
    for (const auto& c : cases) {
        std::unique_ptr<ServiceDatabase> db;
        ASSERT_TRUE(Connect(svc::kManagerCreateService | svc::kManagerLock, db));
        NewService request;
        request.serviceName = kName;
        request.binaryPath = c.binaryPath;
        request.account = c.account;
        std::unique_ptr<RegisteredService> h;
        EXPECT_EQ(db->CreateService(request, kAllService, h).ReportedCode(), c.code) << c.account;
        // A refused create must hand out no handle.
        EXPECT_EQ(h, nullptr);
        EXPECT_FALSE(manager.HasUnit(kUnit)) << c.account;
    }
    EXPECT_TRUE(keys.created.empty());
}

TEST_F(ServiceDatabaseTest, RightsAskedForAreEnforced) {
    ASSERT_TRUE(Install());
    std::unique_ptr<ServiceDatabase> db;
    // Connected with the plain connect right only, so locking, creating and enumerating must each
    // be refused.
    ASSERT_TRUE(Connect(svc::kManagerConnect, db));
    EXPECT_EQ(db->Lock().ReportedCode(), win32::kAccessDenied);
    NewService request;
    request.serviceName = "Another";
    request.password = "Secret123";
    std::unique_ptr<RegisteredService> h;
    EXPECT_EQ(db->CreateService(request, kAllService, h).ReportedCode(), win32::kAccessDenied);
    EXPECT_EQ(request.password, "");  // wiped even when refused
    EXPECT_EQ(
        db->EnumServices(svc::kWin32OwnProcess, 3, [](const ServiceEnumEntry&) { return true; })
            .ReportedCode(),
        win32::kAccessDenied);
    ASSERT_TRUE(db->OpenService(kName, svc::kServiceQueryStatus, h));
    EXPECT_EQ(h->Start().ReportedCode(), win32::kAccessDenied);
    EXPECT_EQ(h->Delete().ReportedCode(), win32::kAccessDenied);
    // The service is not running, yet the answer is kAccessDenied and not kServiceNotActive: the
    // right is checked before the state.
    EXPECT_EQ(h->Stop().ReportedCode(), win32::kAccessDenied);
    ServiceConfig config;
    EXPECT_EQ(h->QueryConfig(config).ReportedCode(), win32::kAccessDenied);
    EXPECT_EQ(h->ChangeDescription("x").ReportedCode(), win32::kAccessDenied);
}

TEST_F(ServiceDatabaseTest, OpenServiceOfAMissingNameKeepsTheHandle) {
    ASSERT_TRUE(Install());
    std::unique_ptr<ServiceDatabase> db;
    auto h = Open(db);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(db->OpenService("No Such Service", kAllService, h).ReportedCode(),
              win32::kServiceDoesNotExist);
    // This name maps to an empty unit name, so it is invalid rather than missing and gets a
    // different code.
    EXPECT_EQ(db->OpenService("..", kAllService, h).ReportedCode(), win32::kInvalidName);
    // Both failed opens were given the live handle as their output. It must still be the old one
    // and still answer queries.
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->Name(), kName);
    svc::ServiceStatus status;
    EXPECT_TRUE(h->QueryStatus(status));
}

TEST_F(ServiceDatabaseTest, ControlsMapToUnitsAndPauseIsRefused) {
    ASSERT_TRUE(Install());
    std::unique_ptr<ServiceDatabase> db;
    auto h = Open(db);
    ASSERT_NE(h, nullptr);

    EXPECT_EQ(h->Stop().ReportedCode(), win32::kServiceNotActive);
    EXPECT_EQ(h->Interrogate().ReportedCode(), win32::kServiceNotActive);
    // Start arguments are refused without starting anything, or the plain start below would report
    // kServiceAlreadyRunning.
    EXPECT_EQ(h->Start({"-port:7000"}).ReportedCode(), win32::kInvalidParameter);
    ASSERT_TRUE(h->Start());
    ASSERT_TRUE(h->WaitForState(5000, svc::kRunning, 250));
    EXPECT_EQ(h->Start().ReportedCode(), win32::kServiceAlreadyRunning);

    svc::ServiceStatus status;
    ASSERT_TRUE(h->QueryStatus(status));
    EXPECT_EQ(status.currentState, svc::kRunning);
    EXPECT_EQ(status.controlsAccepted, svc::kAcceptStop | svc::kAcceptShutdown);
    // Starts as true so that the false checked below must have been written by the call.
    bool accepts = true;
    EXPECT_TRUE(h->AcceptsPauseContinue(accepts));
    EXPECT_FALSE(accepts);
    svc::ServiceStatusProcess ex;
    EXPECT_TRUE(h->QueryStatusEx(ex));
    EXPECT_EQ(ex.processId, 4242u);

    // 128 is the first of the user-defined control codes in Win32; it is refused in the same way
    // as pause and continue.
    for (const uint32_t control : {svc::kControlPause, svc::kControlContinue, 128u})
        EXPECT_EQ(h->Control(control).ReportedCode(), win32::kInvalidServiceControl);
    EXPECT_TRUE(h->Interrogate());
    ASSERT_TRUE(h->Stop());
    EXPECT_TRUE(h->WaitForStop(5000));
}

// Several systemd states share one service state: failed counts as stopped, and reloading still
// counts as running.
TEST_F(ServiceDatabaseTest, ActiveStatesMapToServiceStates) {
    const struct {
        const char* active;
        uint32_t state;
    } cases[] = {{"inactive", svc::kStopped},     {"failed", svc::kStopped},
                 {"activating", svc::kStartPending}, {"deactivating", svc::kStopPending},
                 {"active", svc::kRunning},       {"reloading", svc::kRunning}};
    for (const auto& c : cases) EXPECT_EQ(ServiceStateFromActiveState(c.active), c.state) << c.active;
}

TEST_F(ServiceDatabaseTest, WaitForStateTimesOutAfterTheNextPollAcrossTheWrap) {
    ASSERT_TRUE(Install());
    manager.startStates = {"activating"};  // never gets there
    std::unique_ptr<ServiceDatabase> db;
    auto h = Open(db);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(h->Start());

    const uint32_t start = clock.TickCount();
    EXPECT_EQ(h->WaitForState(1000, svc::kRunning, 250).ReportedCode(), win32::kTimeout);
    // With a limit of 1000 and polls of 250, the elapsed time at the fourth poll equals the limit
    // but does not exceed it, so a fifth sleep follows and the wait ends at 1250.
    EXPECT_EQ(ElapsedMs(clock.TickCount(), start), 1250u);

    // Already there: one query, no sleep. A time-out of 0 still polls once.
    const uint32_t before = clock.TickCount();
    EXPECT_TRUE(h->WaitForState(0, svc::kStartPending, 250));
    EXPECT_EQ(clock.TickCount(), before);
    EXPECT_FALSE(h->WaitForState(0, svc::kRunning, 250));
    EXPECT_EQ(ElapsedMs(clock.TickCount(), before), 250u);

    // No limit: polls until the state arrives.
    manager.units[kUnit].upcoming = {"activating", "activating", "activating", "active"};
    EXPECT_TRUE(h->WaitForState(svc::kInfinite, svc::kRunning, 250));
}

TEST_F(ServiceDatabaseTest, DeleteDisablesRemovesReloadsAndDropsTheSettingsKey) {
    ASSERT_TRUE(Install(svc::kAutoStart));
    std::unique_ptr<ServiceDatabase> db;
    auto h = Open(db);
    ASSERT_NE(h, nullptr);
    // Drops the calls made by the install and the open, so the list compared below holds those of
    // the delete alone.
    manager.calls.clear();
    ASSERT_TRUE(h->Delete());
    // The order matters: the reload has to follow the removal for systemd to notice that the file
    // is gone, and the reset clears a failed state that could keep the unit listed.
    const std::vector<std::string> expected = {std::string("Disable ") + kUnit,
                                               std::string("Remove ") + kUnit, "Reload",
                                               std::string("ResetFailed ") + kUnit};
    EXPECT_EQ(manager.Calls(), expected);
    EXPECT_EQ(keys.removed, std::vector<std::string>{kName});
    EXPECT_EQ(db->OpenService(kName, kAllService, h).ReportedCode(), win32::kServiceDoesNotExist);
}

TEST_F(ServiceDatabaseTest, DeleteRefusesAUnitItDidNotWrite) {
    // Nothing is installed here; the entry is placed directly and marked as foreign. Opening it
    // still works, and only the delete is refused.
    manager.units[kUnit].ours = false;
    std::unique_ptr<ServiceDatabase> db;
    auto h = Open(db);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->Delete().ReportedCode(), win32::kAccessDenied);
    EXPECT_TRUE(manager.HasUnit(kUnit));
}

TEST_F(ServiceDatabaseTest, LockIsExclusiveAndReleasedWithTheDatabase) {
    {
        // The inner scope ends both databases before the recorded calls are read.
        std::unique_ptr<ServiceDatabase> first, second;
        ASSERT_TRUE(Connect(svc::kManagerLock, first));
        ASSERT_TRUE(first->Lock());
        EXPECT_TRUE(first->IsLocked());
        ASSERT_TRUE(Connect(svc::kManagerLock, second));
        const platform::Status refused = second->Lock();
        EXPECT_EQ(refused.ReportedCode(), win32::kServiceDatabaseLocked);
        EXPECT_TRUE(refused.Is(platform::ErrorKind::kBusy));
        // IsLocked speaks for this database's own hold: it is false here although the first one
        // holds the lock.
        EXPECT_FALSE(second->IsLocked());
        EXPECT_TRUE(second->Unlock());  // nothing held: still ok
    }
    EXPECT_FALSE(manager.lockHeld);
    const auto calls = manager.Calls();
    // Destruction unlocks before it closes.
    const auto unlock = std::find(calls.begin(), calls.end(), "Unlock");
    ASSERT_NE(unlock, calls.end());
    EXPECT_EQ(*(unlock + 1), "Close");
}

TEST(ServiceDatabaseFileLock, ASecondHolderIsRefusedUntilTheFirstLets) {
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char dir[] = "/tmp/orvel-lock-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/db.lock";
    std::unique_ptr<ServiceDatabaseLock> first, second;
    ASSERT_TRUE(LockServiceDatabaseFile(path, first));
    ASSERT_NE(first, nullptr);
    // Both holders live in one process, so the lock has to belong to the open file. A POSIX record
    // lock belongs to the process and would let the second one in.
    const platform::Status refused = LockServiceDatabaseFile(path, second);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(refused.ReportedCode(), win32::kServiceDatabaseLocked);
    EXPECT_EQ(refused.SystemCode(), EWOULDBLOCK);
    first.reset();
    EXPECT_TRUE(LockServiceDatabaseFile(path, second));
    EXPECT_NE(second, nullptr);
    // The lock is let go before the file is unlinked, and the file goes before the directory,
    // since rmdir takes only an empty one.
    second.reset();
    unlink(path.c_str());
    rmdir(dir);
}

TEST_F(ServiceDatabaseTest, ConfigDescriptionAndEnumerationReadTheUnitBack) {
    ASSERT_TRUE(Install(svc::kAutoStart, "orvel"));
    manager.units["other.service"].content = "[Unit]\nDescription=Other\n";
    manager.units["other.service"].activeState = "active";
    manager.units[kUnit].requiredBy = {"other.service", "multi-user.target"};
    std::unique_ptr<ServiceDatabase> db;
    auto h = Open(db, svc::kManagerConnect | svc::kManagerEnumerateService);
    ASSERT_NE(h, nullptr);

    ServiceConfig config;
    ASSERT_TRUE(h->QueryConfig(config));
    EXPECT_EQ(config.binaryPath, "\"/opt/orvel bridge/orvelbridge\" -port:7000");
    EXPECT_EQ(config.startType, svc::kAutoStart);
    EXPECT_EQ(config.serviceStartName, "orvel");
    EXPECT_EQ(config.displayName, kName);
    EXPECT_EQ(config.serviceType, svc::kWin32OwnProcess);
    // The start type follows whether the unit is enabled, not the text of the unit file: changing
    // this flag alone turns automatic into demand start.
    manager.units[kUnit].enabled = false;
    ASSERT_TRUE(h->QueryConfig(config));
    EXPECT_EQ(config.startType, svc::kDemandStart);

    ASSERT_TRUE(h->ChangeDescription("Converts 100% of it"));
    std::string description;
    ASSERT_TRUE(h->QueryDescription(description));
    EXPECT_EQ(description, "Converts 100%% of it");
    EXPECT_EQ(h->ChangeDescription("a\nExecStartPre=/bin/sh").ReportedCode(),
              win32::kInvalidParameter);

    std::vector<std::string> names;
    ASSERT_TRUE(db->EnumServices(svc::kWin32OwnProcess, 3, [&](const ServiceEnumEntry& e) {
        names.push_back(e.serviceName);
        return true;
    }));
    // The names come from the units, lowered and without ".service", not from the name given at
    // install. State mask 3 takes active and inactive units alike, while mask 1 below leaves only
    // the active one.
    EXPECT_EQ(names, (std::vector<std::string>{"kelmont-orvelbridge", "other"}));
    names.clear();
    ASSERT_TRUE(db->EnumServices(svc::kWin32OwnProcess, 1, [&](const ServiceEnumEntry& e) {
        names.push_back(e.serviceName);
        return true;
    }));
    EXPECT_EQ(names, std::vector<std::string>{"other"});
    names.clear();
    ASSERT_TRUE(h->EnumDependents(3, [&](const ServiceEnumEntry& e) {
        names.push_back(e.serviceName);
        return false;  // the first one is enough
    }));
    EXPECT_EQ(names, std::vector<std::string>{"other"});
}

TEST(SystemdServiceManager, WithoutSystemdOpeningFailsWithTheCodeForNoManager) {
    // This directory exists only when systemd is the running init, the same sign sd_booted uses,
    // so the failure can be tested only where it is absent.
    if (access("/run/systemd/system", F_OK) == 0) GTEST_SKIP() << "systemd is running here";
    SystemdServiceManager manager;
    std::shared_ptr<ServiceManagerConnection> connection;
    const platform::Status status = manager.Open(connection);
    EXPECT_EQ(connection, nullptr);
    EXPECT_EQ(status.ReportedCode(), win32::kRpcServerUnavailable);
    EXPECT_TRUE(status.Is(platform::ErrorKind::kUnavailable));
}

}  // namespace
