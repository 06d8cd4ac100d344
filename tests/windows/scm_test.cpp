// The service control manager layer against Wine's service control
// manager: a small test service (win_scm_test_service.exe) installed,
// started, stopped and deleted under a name of its own per test, the codes
// of the refused requests, the dispatcher outside the manager, and the
// registry values kept beside a service.
#include "platform/windows/scm.h"

#include <dbt.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/multi_string.h"
#include "platform/windows/device_notification.h"
#include "platform/windows/registry_settings_tree.h"
#include "platform/windows/service_dispatcher.h"
#include "platform/windows/service_registry.h"
#include "platform/windows/wide_text.h"

using namespace platform::windows;

namespace {

// Keeps the trailing backslash, so a file name can be appended directly: C:\t\scm.exe gives C:\t\.
// The service executable and the report files are both looked for beside the test binary.
std::string ExeDir() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path, n);
    return Narrow(p.substr(0, p.find_last_of(L'\\') + 1));
}

std::string ServiceExe() { return ExeDir() + "win_scm_test_service.exe"; }

// The report's lines as "key value" pairs.
std::vector<std::pair<std::string, std::string>> ReadReport(const std::string& path) {
    // The split is at the first blank alone, so a value may hold blanks itself: "args X PORT:7000"
    // becomes "args" and "X PORT:7000". A line without a blank is all key with an empty value, and
    // a file that does not exist yet gives an empty list.
    std::vector<std::pair<std::string, std::string>> lines;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        const size_t blank = line.find(' ');
        lines.emplace_back(line.substr(0, blank),
                           blank == std::string::npos ? "" : line.substr(blank + 1));
    }
    return lines;
}

// The value of the first line with this key, waiting up to 10 s for the
// service to write it; "(none)" when it never does.
std::string ReportValue(const std::string& path, const std::string& key) {
    // 500 rounds of 20 ms make the 10 s. The file is read anew in each round because another
    // process appends to it while this one waits.
    for (int i = 0; i < 500; ++i) {
        for (const auto& [k, v] : ReadReport(path)) {
            if (k == key) return v;
        }
        Sleep(20);
    }
    return "(none)";
}

// Polls until the service is in `state` or 15 s have passed; the last
// status seen.
ServiceStatusRecord WaitForState(ServiceHandle& service, uint32_t state) {
    // 750 rounds of 20 ms make the 15 s. Running out of time is not a failure here, so the caller
    // has to compare currentState of the returned record itself.
    ServiceStatusRecord status;
    for (int i = 0; i < 750; ++i) {
        EXPECT_EQ(service.QueryStatus(status), 0u);
        if (status.currentState == state) break;
        Sleep(20);
    }
    return status;
}

// The path may lead below the service's key, as in name\Parameters\TCP. Whatever error the open
// gives counts as "not there", not just a missing key.
bool ServiceKeyExists(const std::string& path) {
    HKEY key = nullptr;
    const std::wstring full = L"SYSTEM\\CurrentControlSet\\Services\\" + Widen(path);
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, full.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

// A manager connection and services named for this test alone, stopped and
// deleted afterwards whatever the test left behind.
class ScmTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs on an unopened
    // manager. TearDown still runs, with no names to clean up.
    void SetUp() override { ASSERT_EQ(manager.Open(SC_MANAGER_ALL_ACCESS), 0u); }

    void TearDown() override {
        for (const auto& name : names) {
            ServiceHandle service;
            // The open fails for a service the test has deleted itself or never managed to create;
            // then just the report file is left to remove.
            if (service.Open(manager, name, SERVICE_ALL_ACCESS) == 0) {
                ServiceStatusRecord status;
                if (service.QueryStatus(status) == 0 && status.currentState != SERVICE_STOPPED) {
                    // The stop comes before the delete because the system keeps a service marked
                    // for deletion for as long as it runs. Waiting for STOPPED also lets the
                    // service finish most of its report before the file is deleted below.
                    service.Control(SERVICE_CONTROL_STOP);
                    WaitForState(service, SERVICE_STOPPED);
                }
                service.Delete();
            }
            DeleteFileW(Widen(ReportPath(name)).c_str());
        }
    }

    // The process id keeps test processes running side by side apart, and the counter, static
    // across the fixture's instances, keeps the tests of one process apart. The name enters the
    // list before anything is created under it, so TearDown also covers a test that breaks off
    // halfway.
    std::string NewName() {
        static int counter = 0;
        names.push_back("OrvelScmTest_" + std::to_string(GetCurrentProcessId()) + "_" +
                        std::to_string(++counter));
        // Process ids are reused. A report left under the same name would be found first by
        // ReportValue and pass for the new service's answer.
        DeleteFileW(Widen(ReportPath(names.back())).c_str());
        return names.back();
    }

    static std::string ReportPath(const std::string& name) { return ExeDir() + name + ".txt"; }

    // The command line gives the service its own name as argv[1] and the report file as argv[2].
    // Both paths are quoted since the directory may contain blanks; the generated name has none.
    // Fields not set here keep their defaults, which the first test reads back through
    // QueryConfig.
    ServiceCreateParams Params(const std::string& name) {
        ServiceCreateParams p;
        p.serviceName = name;
        p.displayName = "OrvelBridge test " + name;
        p.binaryPath = "\"" + ServiceExe() + "\" " + name + " \"" + ReportPath(name) + "\"";
        return p;
    }

    // Installs a new service and returns its name, the handle in `service`.
    std::string Install(ServiceHandle& service) {
        // A function that returns a value cannot use ASSERT_EQ, so a failed creation is recorded
        // and the test carries on with an empty handle.
        const std::string name = NewName();
        ServiceCreateParams p = Params(name);
        EXPECT_EQ(service.Create(manager, p, SERVICE_ALL_ACCESS), 0u);
        return name;
    }

    // TearDown opens the leftover services through this connection, so a test must not close it.
    ServiceControlManager manager;
    std::vector<std::string> names;
};

}  // namespace

// Follows one service through its whole life, and the order matters: the configuration is read
// before the first start, the list of active services while it runs, and the key is checked after
// the last handle is gone.
TEST_F(ScmTest, InstalledServiceRunsStopsAndIsDeleted) {
    ServiceHandle service;
    const std::string name = NewName();
    ServiceCreateParams params = Params(name);
    ASSERT_EQ(service.Create(manager, params, SERVICE_ALL_ACCESS), 0u);

    // The literal is split because a hex escape takes in all hex digits that follow: without the
    // break, the b and e of "ber" would become part of \xBC. The two bytes are a UTF-8 u umlaut,
    // so the text also tests the conversion to wide characters and back.
    const std::string description =
        "Wandelt das Orvel-USB-Protokoll in UECP \xC3\xBC"
        "ber";
    EXPECT_EQ(service.ChangeDescription(description), 0u);
    std::string readBack;
    EXPECT_EQ(service.QueryDescription(readBack), 0u);
    EXPECT_EQ(readBack, description);

    ServiceConfigRecord config;
    ASSERT_EQ(service.QueryConfig(config), 0u);
    EXPECT_EQ(config.serviceType, static_cast<uint32_t>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(config.startType, static_cast<uint32_t>(SERVICE_DEMAND_START));
    EXPECT_EQ(config.errorControl, static_cast<uint32_t>(SERVICE_ERROR_IGNORE));
    EXPECT_EQ(config.binaryPath, params.binaryPath);
    EXPECT_EQ(config.displayName, params.displayName);
    EXPECT_EQ(config.loadOrderGroup, "");
    EXPECT_TRUE(config.dependencies.empty());
    EXPECT_EQ(config.serviceStartName, "LocalSystem");

    ServiceStatusRecord status;
    ASSERT_EQ(service.QueryStatus(status), 0u);
    EXPECT_EQ(status.currentState, static_cast<uint32_t>(SERVICE_STOPPED));

    ASSERT_EQ(service.Start({"PORT:7000"}), 0u);
    status = WaitForState(service, SERVICE_RUNNING);
    ASSERT_EQ(status.currentState, static_cast<uint32_t>(SERVICE_RUNNING));
    EXPECT_EQ(status.serviceType, static_cast<uint32_t>(SERVICE_WIN32_OWN_PROCESS));
    // The service accepts no controls in its START_PENDING report and names these two in the
    // RUNNING one, so this holds only for a status taken after the wait.
    EXPECT_EQ(status.controlsAccepted,
              static_cast<uint32_t>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
    EXPECT_NE(status.processId, 0u);

    std::vector<ServiceListEntry> active;
    // SERVICE_ACTIVE leaves out stopped services, so the listing has to be taken between the start
    // and the stop.
    ASSERT_EQ(manager.EnumServices(SERVICE_WIN32, SERVICE_ACTIVE, active), 0u);
    auto listed = std::find_if(active.begin(), active.end(),
                               [&](const ServiceListEntry& e) { return e.serviceName == name; });
    // Fatal, because the iterator is dereferenced next.
    ASSERT_NE(listed, active.end());
    EXPECT_EQ(listed->displayName, params.displayName);
    EXPECT_EQ(listed->status.currentState, static_cast<uint32_t>(SERVICE_RUNNING));
    EXPECT_EQ(listed->status.processId, status.processId);

    // The service's main gets its name first, then the start arguments.
    EXPECT_EQ(ReportValue(ReportPath(name), "args"), name + " PORT:7000");
    EXPECT_EQ(ReportValue(ReportPath(name), "registration"), "0");
    // The service writes this line after its RUNNING report has returned, so the manager may show
    // RUNNING before the line exists. ReportValue's waiting bridges that gap. The values are
    // return codes as text, "0" meaning success.
    EXPECT_EQ(ReportValue(ReportPath(name), "running"), "0");
    EXPECT_EQ(ReportValue(ReportPath(name), "notification"), "0")
        << "RegisterDeviceNotificationW on the status handle failed";

    ServiceStatusRecord answer;
    ASSERT_EQ(service.Control(SERVICE_CONTROL_STOP, &answer), 0u);
    // The handler reports STOP_PENDING and then wakes the service's body, which reports STOPPED
    // from its own thread. Either report may be the latest one when the answer is taken.
    EXPECT_TRUE(answer.currentState == SERVICE_STOP_PENDING ||
                answer.currentState == SERVICE_STOPPED)
        << answer.currentState;
    EXPECT_EQ(WaitForState(service, SERVICE_STOPPED).currentState,
              static_cast<uint32_t>(SERVICE_STOPPED));
    EXPECT_EQ(ReportValue(ReportPath(name), "stopped"), "0");
    // Written once Run has returned in the service, which is after the STOPPED report, so this
    // line too may come later than the state seen above.
    EXPECT_EQ(ReportValue(ReportPath(name), "dispatcher"), "0");

    // Gives the service's key a subkey, so that the check at the end covers the removal of a key
    // that is not empty.
    ASSERT_EQ(CreateServiceParametersKey(name), 0u);
    ASSERT_EQ(service.Delete(), 0u);
    service.Close();
    // The system drops the service, and its key with Parameters and all,
    // once the last handle is closed, its own among them.
    uint32_t opened = 0;
    // Allows 5 s, 250 rounds of 20 ms. Whatever error comes first ends the loop, and the check
    // after it accepts none but ERROR_SERVICE_DOES_NOT_EXIST. Each successful open is closed
    // before the pause, since that handle would itself keep the service alive.
    for (int i = 0; i < 250; ++i) {
        ServiceHandle again;
        opened = again.Open(manager, name, SERVICE_QUERY_STATUS);
        if (opened != 0) break;
        again.Close();
        Sleep(20);
    }
    EXPECT_EQ(opened, static_cast<uint32_t>(ERROR_SERVICE_DOES_NOT_EXIST));
    EXPECT_FALSE(ServiceKeyExists(name));
}

TEST_F(ScmTest, RefusedRequestsGiveTheSystemsCodes) {
    ServiceHandle service;
    const std::string name = Install(service);

    // A failed open leaves the handle held before in place.
    EXPECT_EQ(service.Open(manager, name + "_missing", SERVICE_ALL_ACCESS),
              static_cast<uint32_t>(ERROR_SERVICE_DOES_NOT_EXIST));
    ServiceStatusRecord status;
    EXPECT_EQ(service.QueryStatus(status), 0u) << "the open service was lost";

    // The same name again, so the creation must be refused. Create has to empty the password in
    // the caller's structure on this failing path too, which means a caller who tries again must
    // set it anew.
    ServiceCreateParams twice = Params(name);
    twice.password = "not-to-be-kept";
    ServiceHandle second;
    EXPECT_EQ(second.Create(manager, twice, SERVICE_ALL_ACCESS),
              static_cast<uint32_t>(ERROR_SERVICE_EXISTS));
    EXPECT_TRUE(twice.password.empty()) << "the password outlived the call";

    EXPECT_EQ(service.Control(SERVICE_CONTROL_STOP),
              static_cast<uint32_t>(ERROR_SERVICE_NOT_ACTIVE));

    ASSERT_EQ(service.Start(), 0u);
    ASSERT_EQ(WaitForState(service, SERVICE_RUNNING).currentState,
              static_cast<uint32_t>(SERVICE_RUNNING));
    // The wait for RUNNING above makes this a start of a service that is up, not of one still
    // starting.
    EXPECT_EQ(service.Start(), static_cast<uint32_t>(ERROR_SERVICE_ALREADY_RUNNING));

    EXPECT_EQ(service.Control(SERVICE_CONTROL_STOP), 0u);
    EXPECT_EQ(WaitForState(service, SERVICE_STOPPED).currentState,
              static_cast<uint32_t>(SERVICE_STOPPED));

    ASSERT_EQ(service.Delete(), 0u);
    // The handle is still open, so the first delete has only marked the service. That is why the
    // second one finds it marked and not missing.
    EXPECT_EQ(service.Delete(), static_cast<uint32_t>(ERROR_SERVICE_MARKED_FOR_DELETE));
}

TEST_F(ScmTest, ControlsReachTheHandlerWithItsAnswerOrAreRefused) {
    ServiceHandle service;
    const std::string name = Install(service);
    ASSERT_EQ(service.Start(), 0u);
    ASSERT_EQ(WaitForState(service, SERVICE_RUNNING).currentState,
              static_cast<uint32_t>(SERVICE_RUNNING));
    // The service's RUNNING report accepts stop and shutdown alone, so the manager turns these two
    // away itself and the handler is not called.
    for (const uint32_t control : {SERVICE_CONTROL_PAUSE, SERVICE_CONTROL_CONTINUE}) {
        EXPECT_EQ(service.Control(control), static_cast<uint32_t>(ERROR_INVALID_SERVICE_CONTROL))
            << control;
    }
    ServiceStatusRecord status;
    // The handler answers this control without a new report, so the status that comes back is the
    // one from the RUNNING report.
    EXPECT_EQ(service.Control(SERVICE_CONTROL_INTERROGATE, &status), 0u);
    EXPECT_EQ(status.currentState, static_cast<uint32_t>(SERVICE_RUNNING));
    // The handler sees the control and the controller gets its answer.
    EXPECT_EQ(service.Control(128), 0u);
    EXPECT_EQ(ReportValue(ReportPath(name), "control"), "128");
    // A control the handler answers with 120: Wine 8 reports success to the
    // controller.
    const uint32_t unhandled = service.Control(129);
    EXPECT_TRUE(unhandled == 0 || unhandled == ERROR_CALL_NOT_IMPLEMENTED) << unhandled;
    EXPECT_EQ(service.Control(SERVICE_CONTROL_STOP), 0u);
    EXPECT_EQ(WaitForState(service, SERVICE_STOPPED).currentState,
              static_cast<uint32_t>(SERVICE_STOPPED));
}

TEST_F(ScmTest, ExitCodesOfTheStoppedReportReachTheController) {
    ServiceHandle service;
    Install(service);
    // With this argument the service's body reports STOPPED at once, without START_PENDING or
    // RUNNING before it, so there is no running state to wait for.
    const uint32_t started = service.Start({"fail:42"});
    ServiceStatusRecord status;
    for (int i = 0; i < 750; ++i) {
        ASSERT_EQ(service.QueryStatus(status), 0u);
        // STOPPED is also the state of a service that has not run yet, so the state alone would
        // not show that the report has arrived. The loop therefore asks for an exit code as well,
        // which WaitForState does not do.
        if (status.currentState == SERVICE_STOPPED && status.win32ExitCode != 0) break;
        Sleep(20);
    }
    EXPECT_EQ(status.currentState, static_cast<uint32_t>(SERVICE_STOPPED));
    // This code says that the real one is in serviceSpecificExitCode: the 42 from "fail:42".
    EXPECT_EQ(status.win32ExitCode, static_cast<uint32_t>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(status.serviceSpecificExitCode, 42u);
    // Windows answers the start once the service's thread runs; Wine 8
    // waits for the first report and takes STOPPED for a start that timed
    // out.
    EXPECT_TRUE(started == 0 || started == ERROR_SERVICE_REQUEST_TIMEOUT) << started;
}

TEST_F(ScmTest, DependenciesAndGroupGoInAsTheSystemKeepsThem) {
    ServiceHandle base;
    const std::string baseName = Install(base);
    const std::string dependentName = NewName();
    ServiceCreateParams params = Params(dependentName);
    // The leading plus marks a load order group, an entry without it a service. Start type and
    // error control below differ from the defaults the first test finds, so reading them back
    // shows that they were passed on.
    params.dependencies = {baseName, "+OrvelTestGroup"};
    params.loadOrderGroup = "OrvelTestGroup";
    params.startType = SERVICE_AUTO_START;
    params.errorControl = SERVICE_ERROR_NORMAL;
    ServiceHandle dependent;
    ASSERT_EQ(dependent.Create(manager, params, SERVICE_ALL_ACCESS), 0u);

    ServiceConfigRecord config;
    ASSERT_EQ(dependent.QueryConfig(config), 0u);
    EXPECT_EQ(config.loadOrderGroup, "OrvelTestGroup");
    EXPECT_EQ(config.startType, static_cast<uint32_t>(SERVICE_AUTO_START));
    EXPECT_EQ(config.errorControl, static_cast<uint32_t>(SERVICE_ERROR_NORMAL));

    // The double-NUL list arrived whole: services and groups ('+') are
    // where the system keeps them.
    RegistrySettingsTree tree(L"SYSTEM\\CurrentControlSet\\Services");
    platform::SettingsKey key;
    ASSERT_EQ(tree.OpenKey(tree.Root(), dependentName, platform::kKeyRead, &key).ReportedCode(),
              0u);
    std::vector<std::string> onServices, onGroups;
    // The one list is stored as two values, and the plus is gone from the group's entry:
    // {baseName, "+OrvelTestGroup"} becomes baseName here and "OrvelTestGroup" in DependOnGroup.
    EXPECT_TRUE(ReadMultiString(tree, key, "DependOnService", onServices).ok());
    EXPECT_TRUE(ReadMultiString(tree, key, "DependOnGroup", onGroups).ok());
    EXPECT_EQ(onServices, std::vector<std::string>{baseName});
    EXPECT_EQ(onGroups, std::vector<std::string>{"OrvelTestGroup"});

    std::vector<ServiceListEntry> dependents;
    ASSERT_EQ(base.EnumDependents(SERVICE_STATE_ALL, dependents), 0u);
    // Skips only if both queries come back empty; if either gives something, both must be right.
    // The registry checks above have been made by then, and a failure among them still fails the
    // test.
    if (config.dependencies.empty() && dependents.empty()) {
        GTEST_SKIP() << "this system stores the dependencies but reports none through "
                        "QueryServiceConfigW and EnumDependentServicesW (Wine 8)";
    }
    // Compared with the list as it was passed in, so the query must give the group its plus back.
    EXPECT_EQ(config.dependencies, params.dependencies);
    ASSERT_EQ(dependents.size(), 1u);
    EXPECT_EQ(dependents[0].serviceName, dependentName);
    EXPECT_EQ(dependents[0].status.currentState, static_cast<uint32_t>(SERVICE_STOPPED));
}

TEST_F(ScmTest, DatabaseLockGoesWithItsConnection) {
    EXPECT_EQ(manager.Unlock(), 0u) << "no lock held is no failure";
    ASSERT_EQ(manager.Lock(), 0u);
    EXPECT_TRUE(manager.IsLocked());
    EXPECT_EQ(manager.Unlock(), 0u);
    EXPECT_FALSE(manager.IsLocked());

    // Closing a locked connection releases its lock first, so the next one
    // can take it.
    ServiceControlManager other;
    ASSERT_EQ(other.Open(SC_MANAGER_ALL_ACCESS), 0u);
    ASSERT_EQ(other.Lock(), 0u);
    // Tried while the other connection holds the lock. The result is kept and judged later, so
    // that closing the other connection is tested even where the second lock is granted.
    const uint32_t whileHeld = manager.Lock();
    other.Close();
    EXPECT_FALSE(other.IsLocked());
    if (whileHeld == 0) {
        GTEST_SKIP() << "this system hands out a second lock while one is held (Wine 8; "
                        "the lock has no effect since Windows Vista)";
    }
    EXPECT_EQ(whileHeld, static_cast<uint32_t>(ERROR_SERVICE_DATABASE_LOCKED));
    // Succeeds only if closing the other connection has let go of its lock, as Unlock was not
    // called on it.
    EXPECT_EQ(manager.Lock(), 0u);
}

// The test process was not started by the service control manager, so Run cannot connect and has
// to return with the error instead of calling the body or the handler.
TEST(ScmDispatcher, WithoutTheManagerNothingRunsAndNoStatusGoesOut) {
    bool bodyRan = false;
    bool handlerRan = false;
    ServiceDispatcher dispatcher(
        "Outside", [&](const std::vector<std::string>&) { bodyRan = true; },
        [&](uint32_t, uint32_t, void*) -> uint32_t {
            handlerRan = true;
            return 0;
        });
    platform::ServiceStatusReport running;
    running.serviceType = SERVICE_WIN32_OWN_PROCESS;
    running.currentState = SERVICE_RUNNING;
    // The report itself is complete; it is refused because no handler has been registered before
    // Run, so there is no status handle to send it on.
    EXPECT_EQ(dispatcher.SetStatus(running).ReportedCode(), static_cast<uint32_t>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(dispatcher.Run().ReportedCode(),
              static_cast<uint32_t>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
    EXPECT_EQ(dispatcher.StatusHandle(), nullptr);
    EXPECT_FALSE(bodyRan);
    EXPECT_FALSE(handlerRan);
}

// The same failure seen from outside, in the test service's own process: its main writes the
// dispatcher's code to the report and returns it as the exit code.
TEST(ScmDispatcher, StartedOutsideTheManagerTheDispatcherFailsWith1063) {
    const std::string report =
        ExeDir() + "outside_" + std::to_string(GetCurrentProcessId()) + ".txt";
    DeleteFileW(Widen(report).c_str());
    // CreateProcessW may write to its command line, so it needs a buffer of its own and not a
    // constant string.
    std::wstring commandLine = Widen("\"" + ServiceExe() + "\" Outside \"" + report + "\"");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &process));
    ASSERT_EQ(WaitForSingleObject(process.hProcess, 30000), WAIT_OBJECT_0);
    DWORD exitCode = 0;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    EXPECT_EQ(exitCode, static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
    EXPECT_EQ(ReportValue(report, "dispatcher"), "1063");
    // "args" is the first line the body writes on a normal start, so its absence shows that the
    // body did not run. One reading is enough, as the process has already ended.
    for (const auto& [key, value] : ReadReport(report)) {
        EXPECT_NE(key, "args") << "the body ran without the manager";
    }
    // This test does not use the fixture, so no TearDown removes the report.
    DeleteFileW(Widen(report).c_str());
}

TEST_F(ScmTest, ParametersKeyComesAndGoesWithEverythingBelowIt) {
    ServiceHandle service;
    const std::string name = Install(service);
    ASSERT_EQ(CreateServiceParametersKey(name), 0u);

    // A section with a value below Parameters, as the settings store keeps
    // the port; creating the key again keeps it.
    RegistrySettingsTree tree(L"SYSTEM\\CurrentControlSet\\Services\\" + Widen(name));
    platform::SettingsKey parameters, tcp;
    ASSERT_EQ(tree.OpenKey(tree.Root(), "Parameters", platform::kKeyRead | platform::kKeyWrite,
                           &parameters)
                  .ReportedCode(),
              0u);
    ASSERT_EQ(tree.CreateKey(parameters, "TCP", platform::kKeyRead | platform::kKeyWrite, &tcp)
                  .ReportedCode(),
              0u);
    const uint32_t port = 7000;
    ASSERT_EQ(tree.SetValue(tcp, "ServerPort", platform::kRegDword, &port, sizeof port, true)
                  .ReportedCode(),
              0u);
    // Must succeed on an existing key and leave the TCP section alone, so that a repeated
    // installation does not lose settings.
    ASSERT_EQ(CreateServiceParametersKey(name), 0u);
    EXPECT_TRUE(ServiceKeyExists(name + "\\Parameters\\TCP"));

    // With TCP still below it, Parameters is not empty, so the removal has to take the whole
    // subtree.
    EXPECT_EQ(RemoveServiceParametersKey(name), 0u);
    EXPECT_FALSE(ServiceKeyExists(name + "\\Parameters"));
    EXPECT_TRUE(ServiceKeyExists(name)) << "the service's own key must stay";
    // A second removal is reported as "not found" and not as success; a caller who does not mind
    // has to allow for that code.
    EXPECT_EQ(RemoveServiceParametersKey(name), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
}

TEST_F(ScmTest, EnvironmentRoundTripsAndNamesThatAreNotOneKeyAreRefused) {
    ServiceHandle service;
    const std::string name = Install(service);
    std::vector<std::string> entries;
    // A new service has no environment stored, which is told apart from an empty one by the code.
    EXPECT_EQ(ReadServiceEnvironment(name, entries), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
    // The first entry has a second equals sign, a comma and backslashes in its value, the second a
    // UTF-8 a umlaut; all of them must come back unchanged.
    const std::vector<std::string> written = {"ORVELBRIDGE_SIMULATOR=C:\\logs\\station.spy,speed=1",
                                              "ORVEL_SCM_TEST_ENV=\xC3\xA4"};
    ASSERT_EQ(WriteServiceEnvironment(name, written), 0u);
    ASSERT_EQ(ReadServiceEnvironment(name, entries), 0u);
    EXPECT_EQ(entries, written);

    // A name with a separator would reach another service's key, or one
    // above Services.
    for (const std::string& bad :
         std::vector<std::string>{"", ".", "..", "..\\EventLog", name + "\\Parameters", "a/b"}) {
        EXPECT_EQ(CreateServiceParametersKey(bad), static_cast<uint32_t>(ERROR_INVALID_NAME))
            << bad;
        EXPECT_EQ(RemoveServiceParametersKey(bad), static_cast<uint32_t>(ERROR_INVALID_NAME))
            << bad;
        EXPECT_EQ(WriteServiceEnvironment(bad, written), static_cast<uint32_t>(ERROR_INVALID_NAME))
            << bad;
        EXPECT_EQ(ReadServiceEnvironment(bad, entries), static_cast<uint32_t>(ERROR_INVALID_NAME))
            << bad;
    }
    // A key that exists on the system and that one of the refused names points at; it must still
    // be there after the removals.
    EXPECT_TRUE(ServiceKeyExists("EventLog"));
}

TEST_F(ScmTest, ServiceGetsTheEnvironmentOfItsKey) {
    ServiceHandle service;
    const std::string name = Install(service);
    // Written before the start, because a process gets its environment when it is created.
    ASSERT_EQ(WriteServiceEnvironment(name, {"ORVEL_SCM_TEST_ENV=from the key \xC3\xA4"}), 0u);
    ASSERT_EQ(service.Start(), 0u);
    ASSERT_EQ(WaitForState(service, SERVICE_RUNNING).currentState,
              static_cast<uint32_t>(SERVICE_RUNNING));
    // Windows passes the value to the process; Wine 8 does not, and the
    // service reads it itself.
    const std::string given = ReportValue(ReportPath(name), "env");
    EXPECT_TRUE(given == "from the key \xC3\xA4" || given == "(absent)") << given;
    // The leading 0 is the code of ApplyServiceEnvironment, followed by the variable as read after
    // that call. This line must be the same on both systems, whichever value "env" had.
    EXPECT_EQ(ReportValue(ReportPath(name), "env-applied"), "0 from the key \xC3\xA4");
    EXPECT_EQ(service.Control(SERVICE_CONTROL_STOP), 0u);
    EXPECT_EQ(WaitForState(service, SERVICE_STOPPED).currentState,
              static_cast<uint32_t>(SERVICE_STOPPED));
}

namespace {

// A device-interface broadcast as the system builds one: header, class
// GUID and the path with its NUL, the size covering them all unless
// `size` says otherwise.
std::vector<uint8_t> Broadcast(uint32_t deviceType, const std::wstring& name, size_t size = 0) {
    // The name is the structure's last member, so its offset is the length of the fixed part.
    // sizeof would also count the one character declared there and any padding.
    const size_t offset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
    std::vector<uint8_t> data(offset + (name.size() + 1) * sizeof(wchar_t), 0);
    DEV_BROADCAST_DEVICEINTERFACE_W header{};
    // Only the size field follows `size`; the buffer keeps its full length. A test can thus
    // announce a shorter record while the bytes beyond it are really there.
    header.dbcc_size = static_cast<DWORD>(size != 0 ? size : data.size());
    header.dbcc_devicetype = deviceType;
    std::memcpy(data.data(), &header, offset);
    std::memcpy(data.data() + offset, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
    return data;
}

}  // namespace

TEST(DeviceInterfaceEvent, ArrivalAndRemovalCarryThePathAndNothingElseIsAnEvent) {
    const std::wstring path =
        L"\\\\?\\HID#VID_16C0&PID_05DC#7&1a2b&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    const std::string utf8 = Narrow(path);
    const size_t offset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
    using Kind = DeviceInterfaceEvent::Kind;
    // With isEvent false, kind and path are fillers and are not compared.
    struct Case {
        const char* what;
        uint32_t eventType;
        std::vector<uint8_t> data;
        bool isEvent;
        Kind kind;
        std::string path;
    } cases[] = {
        {"arrival", DBT_DEVICEARRIVAL, Broadcast(DBT_DEVTYP_DEVICEINTERFACE, path), true,
         Kind::Arrival, utf8},
        {"removal", DBT_DEVICEREMOVECOMPLETE, Broadcast(DBT_DEVTYP_DEVICEINTERFACE, path), true,
         Kind::Removal, utf8},
        {"non-ASCII path", DBT_DEVICEARRIVAL,
         Broadcast(DBT_DEVTYP_DEVICEINTERFACE, L"\\\\?\\Ger\u00e4t"), true, Kind::Arrival,
         "\\\\?\\Ger\xC3\xA4t"},
        {"path cut by the record's size", DBT_DEVICEARRIVAL,
         Broadcast(DBT_DEVTYP_DEVICEINTERFACE, L"ABCDEF", offset + 3 * sizeof(wchar_t)), true,
         Kind::Arrival, "ABC"},
        {"empty path", DBT_DEVICEREMOVECOMPLETE, Broadcast(DBT_DEVTYP_DEVICEINTERFACE, L""), true,
         Kind::Removal, ""},
        {"query remove", DBT_DEVICEQUERYREMOVE, Broadcast(DBT_DEVTYP_DEVICEINTERFACE, path), false,
         Kind::Arrival, ""},
        {"remove pending", DBT_DEVICEREMOVEPENDING, Broadcast(DBT_DEVTYP_DEVICEINTERFACE, path),
         false, Kind::Arrival, ""},
        {"handle broadcast", DBT_DEVICEARRIVAL, Broadcast(DBT_DEVTYP_HANDLE, path), false,
         Kind::Arrival, ""},
        {"record shorter than its header", DBT_DEVICEARRIVAL,
         Broadcast(DBT_DEVTYP_DEVICEINTERFACE, path, offset - 1), false, Kind::Arrival, ""},
    };
    // In the case cut by its size, the record announces the fixed part and three characters of
    // "ABCDEF", so the decoder must stop at "ABC" without relying on a NUL. The case one byte
    // short of the fixed part must give no event at all.
    for (const auto& c : cases) {
        const auto event = DecodeDeviceInterfaceEvent(c.eventType, c.data.data());
        // Fatal on a mismatch, so past this point a missing event is an expected one and the loop
        // goes on to the next case.
        ASSERT_EQ(event.has_value(), c.isEvent) << c.what;
        if (!event) continue;
        EXPECT_EQ(event->kind, c.kind) << c.what;
        EXPECT_EQ(event->path, c.path) << c.what;
    }
    EXPECT_FALSE(DecodeDeviceInterfaceEvent(DBT_DEVICEARRIVAL, nullptr).has_value());
}
