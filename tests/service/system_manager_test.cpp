// The service framework on a system that has a service control manager of
// its own (platform::ServiceControl, platform::ServiceDispatch), over
// recording fakes: what reaches the manager, the codes that come back, and
// the reports and controls of a run under its dispatcher.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "platform/win32_error.h"
#include "service/service_control_registry.h"
#include "tests/service/service_fixture.h"
#include "tests/support/recording_service_keys.h"

namespace {

constexpr const char* kName = "Kelmont OrvelBridge";

// The one record that the fake manager and the database and service objects it hands out all
// share. Tests read from it what arrived, and set fail and status beforehand to steer the answers.
struct ManagerLog {
    uint32_t connectAccess = 0;
    int locks = 0, unlocks = 0;
    platform::ServiceControlCreate created;
    std::vector<std::string> startArgs;
    std::vector<uint32_t> controls;
    int deletes = 0;
    std::map<std::string, uint32_t> fail;  // operation -> code
    platform::ServiceControlStatus status;
};

// Gives the code planted for an operation, or success when none is planted. The names used as keys
// are the plain strings the fakes below pass in, so a misspelt key in a test would simply make
// nothing fail.
platform::Status Fails(ManagerLog& log, const char* operation) {
    const auto it = log.fail.find(operation);
    return it == log.fail.end() ? platform::Status()
                                : platform::Status::FromReportedCode(it->second, operation);
}

class FakeService final : public platform::ServiceControlService {
public:
    explicit FakeService(ManagerLog& log) : log(log) {}
    platform::Status Start(const std::vector<std::string>& args) override {
        // Recorded before the planted failure is looked up, so a refused start still shows its
        // arguments.
        log.startArgs = args;
        return Fails(log, "start");
    }
    platform::Status Control(uint32_t control) override {
        log.controls.push_back(control);
        return Fails(log, "control");
    }
    platform::Status QueryStatus(platform::ServiceControlStatus& status) override {
        status = log.status;
        return Fails(log, "query");
    }
    platform::Status QueryConfig(platform::ServiceControlConfig& config) override {
        // Returns the path given at creation, so a query agrees with what was installed through
        // the same log.
        config.binaryPath = log.created.binaryPath;
        return {};
    }
    platform::Status QueryDescription(std::string& description) override {
        description = "text";
        return {};
    }
    platform::Status ChangeDescription(const std::string&) override { return {}; }
    platform::Status EnumDependents(uint32_t,
                                    std::vector<platform::ServiceControlEntry>&) override {
        return {};
    }
    platform::Status Delete() override {
        ++log.deletes;
        return Fails(log, "delete");
    }

private:
    ManagerLog& log;
};

class FakeDatabase final : public platform::ServiceControlDatabase {
public:
    explicit FakeDatabase(ManagerLog& log) : log(log) {}
    platform::Status Lock() override {
        // Counts attempts: a lock that is refused by a planted code is counted too.
        ++log.locks;
        return Fails(log, "lock");
    }
    platform::Status Unlock() override {
        ++log.unlocks;
        return {};
    }
    platform::Status OpenExisting(
        const std::string&, uint32_t,
        std::unique_ptr<platform::ServiceControlService>& service) override {
        // A status converts to false on failure. In that case the caller's pointer is left as it
        // was and no service object is made.
        if (platform::Status s = Fails(log, "open"); !s) return s;
        service = std::make_unique<FakeService>(log);
        return {};
    }
    platform::Status CreateNew(platform::ServiceControlCreate& params, uint32_t,
                               std::unique_ptr<platform::ServiceControlService>& service) override {
        // Takes a full copy at once, before a planted failure can return. The test needs the copy
        // because it looks at the password after the caller's request has been cleared.
        log.created = params;
        if (platform::Status s = Fails(log, "create"); !s) return s;
        service = std::make_unique<FakeService>(log);
        return {};
    }
    platform::Status EnumServices(uint32_t, uint32_t,
                                  std::vector<platform::ServiceControlEntry>& entries) override {
        entries = {{kName, kName, log.status}};
        return {};
    }

private:
    ManagerLog& log;
};

// Owns the log by value, while the databases and services it creates hold references to it. The
// manager must therefore outlive them all.
class FakeManager final : public platform::ServiceControl {
public:
    platform::Status Connect(uint32_t access,
                             std::unique_ptr<platform::ServiceControlDatabase>& database) override {
        log.connectAccess = access;
        if (platform::Status s = Fails(log, "connect"); !s) return s;
        database = std::make_unique<FakeDatabase>(log);
        return {};
    }
    ManagerLog log;
};

TEST(SystemServiceDatabase, HandsTheRequestsToTheManagerAndKeepsTheKeyWithTheService) {
    FakeManager manager;
    FakeClock clock;
    RecordingKeys keys;
    {
        // The inner block destroys the service, the database and the registry before the log is
        // read for the last time, and while the manager and the keys still exist.
        ServiceControlRegistry registry(manager, clock, &keys);
        std::unique_ptr<ServiceDatabase> db;
        ASSERT_TRUE(registry.Connect(svc::kManagerCreateService | svc::kManagerLock, db));
        EXPECT_EQ(manager.log.connectAccess, svc::kManagerCreateService | svc::kManagerLock);
        ASSERT_TRUE(db->Lock());
        EXPECT_TRUE(db->IsLocked());
        NewService request;
        request.serviceName = kName;
        request.displayName = kName;
        request.startType = svc::kAutoStart;
        request.errorControl = 1;
        request.binaryPath = "C:\\o.exe";
        request.dependencies = {"Tcpip", "+NetworkProvider"};
        request.account = ".\\svc";
        request.password = "secret";
        std::unique_ptr<RegisteredService> service;
        ASSERT_TRUE(db->CreateService(request,
                                      svc::kServiceChangeConfig | svc::kServiceStart |
                                          svc::kServiceQueryStatus | svc::kDelete,
                                      service));
        // The password is wiped from the caller's request once it has been handed over, although
        // the manager received it in full, as the check of c.password shows.
        EXPECT_EQ(request.password, "");
        const platform::ServiceControlCreate& c = manager.log.created;
        EXPECT_EQ(c.serviceName, kName);
        EXPECT_EQ(c.startType, svc::kAutoStart);
        EXPECT_EQ(c.errorControl, 1u);
        EXPECT_EQ(c.binaryPath, "C:\\o.exe");
        // Groups keep their '+': the manager stores them apart.
        EXPECT_EQ(c.dependencies, (std::vector<std::string>{"Tcpip", "+NetworkProvider"}));
        EXPECT_EQ(c.account, ".\\svc");
        EXPECT_EQ(c.password, "secret");
        // The settings key is created along with the service and, further down, removed with it.
        EXPECT_EQ(keys.created, std::vector<std::string>{kName});

        ASSERT_TRUE(service->Start({"PORT:7000"}));
        EXPECT_EQ(manager.log.startArgs, std::vector<std::string>{"PORT:7000"});

        manager.log.status.currentState = svc::kRunning;
        manager.log.status.processId = 4242;
        svc::ServiceStatusProcess status;
        ASSERT_TRUE(service->QueryStatusEx(status));
        EXPECT_EQ(status.status.currentState, svc::kRunning);
        EXPECT_EQ(status.processId, 4242u);

        ASSERT_TRUE(service->Delete());
        EXPECT_EQ(manager.log.deletes, 1);
        EXPECT_EQ(keys.removed, std::vector<std::string>{kName});
        // Deleting the service does not release the lock. Nothing here calls Unlock; it happens
        // when db goes out of scope at the end of the block.
        EXPECT_EQ(manager.log.unlocks, 0);
    }
    // The lock goes with the connection.
    EXPECT_EQ(manager.log.unlocks, 1);
}

TEST(SystemServiceDatabase, TheManagersCodesAreTheResult) {
    struct Case {
        const char* operation;
        uint32_t code;
    };
    // Each round plants one code for one operation, and the same number must come out at the end,
    // neither translated nor replaced.
    for (const Case& c : {Case{"connect", win32::kAccessDenied}, Case{"open", 1060u},
                          Case{"start", 1056u}, Case{"control", 1052u}, Case{"delete", 1072u},
                          Case{"lock", win32::kServiceDatabaseLocked}}) {
        SCOPED_TRACE(c.operation);
        FakeManager manager;
        FakeClock clock;
        manager.log.fail[c.operation] = c.code;
        ServiceControlRegistry registry(manager, clock, nullptr);
        std::unique_ptr<ServiceDatabase> db;
        std::unique_ptr<RegisteredService> service;
        // Connecting and opening run in every round until one fails, so the first two cases end
        // here or at OpenService. The access flags cover all the operations tried later, so that a
        // missing right cannot be the cause of a failure.
        platform::Status result = registry.Connect(svc::kManagerConnect | svc::kManagerLock, db);
        if (result)
            result = db->OpenService(
                kName, svc::kServiceStart | svc::kServicePauseContinue | svc::kDelete, service);
        // Only reached with a valid database and service; then just the operation under test is
        // called.
        if (result) {
            const std::string op = c.operation;
            if (op == "start")
                result = service->Start();
            else if (op == "control")
                result = service->Pause();
            else if (op == "delete")
                result = service->Delete();
            else if (op == "lock")
                result = db->Lock();
        }
        EXPECT_EQ(result.ReportedCode(), c.code);
    }
}

// A dispatcher that runs the body on a thread of its own and, once RUNNING
// was reported, sends a device-interface control, a device event it could
// not decode, and a stop.
class FakeDispatch final : public platform::ServiceDispatch {
public:
    platform::Status Run(const std::string& name, Body body, Handler handler) override {
        // Returns before a thread is started, so the body does not run at all.
        if (runError != 0) return platform::Status::FromReportedCode(runError);
        // Set before the thread starts, so the body sees a connected dispatcher from its first
        // line.
        connected = true;
        // The lambda borrows body and name by reference, which is sound only because the thread is
        // joined before this function returns.
        std::thread service([&] { body({name, "PORT:7000"}); });
        while (!Reported(svc::kRunning)) std::this_thread::yield();
        // The third field says whether the event could be decoded. This one could and carries a
        // path; the next has false and an empty path, and must not reach the service.
        handler({svc::kControlDeviceEvent, svc::kDeviceArrival, true, "\\\\?\\hid#vid_1"});
        handler({svc::kControlDeviceEvent, 0x0007, false, ""});
        // Lets the body finish. Without it the join below would wait forever, since the body loops
        // until it is told to stop.
        handler({svc::kControlStop, 0, false, ""});
        service.join();
        connected = false;
        return platform::Status::Ok();
    }
    bool Connected() const override { return connected; }
    // Reports come from the body's thread and, during a stop, from the thread inside Run, so the
    // list is guarded by the lock.
    platform::Status SetStatus(const platform::ServiceStatusReport& status) override {
        std::lock_guard<std::mutex> hold(lock);
        reports.push_back(status);
        return platform::Status::Ok();
    }
    platform::Status WatchDeviceInterfaces() override { return platform::Status::Ok(); }
    void UnwatchDeviceInterfaces() override {}
    platform::Status WatchSource(platform::Waitable, std::function<void()>) override {
        return platform::Status::Ok();
    }
    void UnwatchSource() override {}

    bool Reported(uint32_t state) {
        std::lock_guard<std::mutex> hold(lock);
        for (const auto& r : reports)
            if (r.currentState == state) return true;
        return false;
    }
    // Returns a copy made under the lock, so the caller can index it freely.
    std::vector<platform::ServiceStatusReport> Reports() {
        std::lock_guard<std::mutex> hold(lock);
        return reports;
    }

    uint32_t runError = 0;
    std::atomic<bool> connected{false};

private:
    std::mutex lock;
    std::vector<platform::ServiceStatusReport> reports;
};

// Reports START_PENDING and RUNNING from its body and then spins until OnStop sets the flag. The
// controls arrive on the dispatcher's thread, which is why stop is atomic.
class ServiceOnTheSystemDispatcher final : public CNTService {
public:
    explicit ServiceOnTheSystemDispatcher(const ServicePlatform& p)
        : CNTService(p, kName, kName, svc::kAcceptStop | svc::kAcceptShutdown) {
        useEventLog = false;
    }
    ServiceExit RunService(int argc, char** argv) override {
        args.assign(argv, argv + argc);
        ReportStatus(svc::kStartPending, 1, 3000);
        ReportStatus(svc::kRunning);
        while (!stop) std::this_thread::yield();
        return ServiceExit::Clean();
    }
    void OnStop() override {
        // The report must come before the flag. Once stop is true the body may return and STOPPED
        // may be reported, and a late STOP_PENDING would then end up behind it.
        ReportStatus(svc::kStopPending, 1, 5000);
        stop = true;
    }
    uint32_t OnDeviceEvent(uint32_t eventType, void* eventData) override {
        const auto* b = static_cast<const svc::DeviceInterfaceBroadcast*>(eventData);
        // Written as the decimal event type, a space and the path, with "(none)" for a null event,
        // so an event without data would show up in the comparison.
        devices.push_back(std::to_string(eventType) + " " + (b != nullptr ? b->name : "(none)"));
        return 0;
    }
    std::vector<std::string> args;
    std::vector<std::string> devices;
    std::atomic<bool> stop{false};
};

class SystemDispatcherTest : public ServiceFixture {};

TEST_F(SystemDispatcherTest, RunsTheBodyReportsEachStateAndRoutesTheControls) {
    FakeDispatch dispatch;
    ServicePlatform p = Platform();
    // With neither a unit manager nor a notifier, the run can go only through the system
    // dispatcher, and the states must show up in its reports.
    p.serviceManager = nullptr;
    p.statusNotifier = nullptr;
    p.serviceDispatch = &dispatch;
    ServiceOnTheSystemDispatcher service(p);
    ASSERT_TRUE(service.RunDispatcher());

    // The arguments arrive as the dispatcher gave them, with the service name first.
    EXPECT_EQ(service.args, (std::vector<std::string>{kName, "PORT:7000"}));
    // Only the decoded interface event reaches the service, with its path.
    EXPECT_EQ(service.devices, std::vector<std::string>{"32768 \\\\?\\hid#vid_1"});
    const auto reports = dispatch.Reports();
    // The four states START_PENDING, RUNNING, STOP_PENDING and STOPPED are the least there can be.
    // As an ASSERT it also protects reports[1] and the front and back checks from a short list.
    ASSERT_GE(reports.size(), 4u);
    EXPECT_EQ(reports.front().currentState, svc::kStartPending);
    EXPECT_EQ(reports.front().checkPoint, 1u);
    EXPECT_EQ(reports.front().waitHint, 3000u);
    // While the start is pending no controls are accepted; the mask given to the constructor
    // appears only with RUNNING.
    EXPECT_EQ(reports.front().controlsAccepted, 0u);
    EXPECT_EQ(reports[1].currentState, svc::kRunning);
    EXPECT_EQ(reports[1].controlsAccepted, svc::kAcceptStop | svc::kAcceptShutdown);
    EXPECT_TRUE(dispatch.Reported(svc::kStopPending));
    EXPECT_EQ(reports.back().currentState, svc::kStopped);
    EXPECT_EQ(reports.back().win32ExitCode, 0u);
}

TEST_F(SystemDispatcherTest, AStartOutsideTheManagerFailsWithItsCode) {
    FakeDispatch dispatch;
    dispatch.runError = win32::kFailedServiceControllerConnect;
    ServicePlatform p = Platform();
    p.serviceDispatch = &dispatch;
    ServiceOnTheSystemDispatcher service(p);
    const platform::Status run = service.RunDispatcher();
    EXPECT_FALSE(run);
    // The dispatcher's own code must come through unchanged, so that a caller can tell a start
    // from a shell from other failures.
    EXPECT_EQ(run.ReportedCode(), win32::kFailedServiceControllerConnect);
    // RunService fills args first thing, so an empty list proves that the body was not entered.
    EXPECT_TRUE(service.args.empty());
}

}  // namespace
