/*
 * Offers systemd units through the service database interface, with Windows error codes and
 * states. Connect opens the manager connection and wraps it in a UnitDatabase, which finds,
 * creates and lists units and hands out a UnitService for one of them; these share the connection,
 * so a service can outlive its database. Service names become unit names through
 * UnitNameFromServiceName. Run state comes from the manager's ActiveState, while most
 * configuration is read back from the unit file, so a changed file has to be followed by a Reload.
 */
#include "service/unit_service_registry.h"

#include <sstream>
#include <utility>

#include "platform/win32_error.h"
#include "service/unit_file.h"

using platform::ErrorKind;
using platform::Status;

namespace {

// The group that owns the receiver's hidraw node (see the udev rule); a
// service given an account joins it.
constexpr const char* kDeviceGroup = "orvelbridge";
// The account the package's sysusers file creates.
constexpr const char* kDefaultAccount = "orvelbridge";
constexpr const char* kUnitSuffix = ".service";

// The 8 here and in ServiceNameOfUnit is the length of ".service". A name that is just the suffix
// is refused, so the part before it has at least one character.
bool IsServiceUnit(const std::string& name) {
    return name.size() > 8 && name.compare(name.size() - 8, 8, kUnitSuffix) == 0;
}

// Pass only names that IsServiceUnit accepts, or the subtraction can wrap. The result is the
// folded name: "Kelmont OrvelBridge" is installed as kelmont-orvelbridge.service and comes back as
// "kelmont-orvelbridge".
std::string ServiceNameOfUnit(const std::string& unit) { return unit.substr(0, unit.size() - 8); }

// Stop and shutdown are offered only in RUNNING. A failed unit counts as STOPPED, so the exit code
// is what tells it from one that ended normally.
svc::ServiceStatus StatusFromStates(const std::string& activeState) {
    svc::ServiceStatus status;
    status.currentState = ServiceStateFromActiveState(activeState);
    if (status.currentState == svc::kRunning)
        status.controlsAccepted = svc::kAcceptStop | svc::kAcceptShutdown;
    if (activeState == "failed") status.win32ExitCode = win32::kProcessAborted;
    return status;
}

// 1 selects active services and 2 inactive ones, as in the Windows enumeration calls; other values
// let everything through. The pending states count as active.
bool MatchesState(uint32_t wanted, uint32_t state) {
    const bool active = state != svc::kStopped;
    if (wanted == 1) return active;
    if (wanted == 2) return !active;
    return true;
}

Status InvalidName(const std::string& serviceName) {
    return Status::Failure(ErrorKind::kInvalidArgument, win32::kInvalidName,
                           "no unit can be named after \"" + serviceName + "\"");
}

class UnitService final : public RegisteredService {
public:
    UnitService(std::shared_ptr<ServiceManagerConnection> connection, std::string serviceName,
                std::string unit, uint32_t access, Clock& clock, ServiceKeyStore* keys)
        : RegisteredService(std::move(serviceName), access, clock),
          connection(std::move(connection)),
          unit(std::move(unit)),
          keys(keys) {}

    Status Control(uint32_t control) override {
        switch (control) {
            case svc::kControlStop: {
                // The access right is tested before the state, so a caller without it gets that
                // error whether or not the unit runs.
                if (Status s = Require(svc::kServiceStop); !s) return s;
                if (Status s = RequireActive(); !s) return s;
                return connection->Stop(unit);
            }
            case svc::kControlInterrogate: return RequireActive();
            default:
                if (control == svc::kControlPause || control == svc::kControlContinue) {
                    if (Status s = Require(svc::kServicePauseContinue); !s) return s;
                }
                return Status::Failure(ErrorKind::kInvalidArgument, win32::kInvalidServiceControl,
                                       "a unit takes no control " + std::to_string(control));
        }
    }

private:
    // 1062 (not active) for a stopped unit.
    Status RequireActive() {
        std::string active;
        if (Status s = connection->GetProperty(unit, "ActiveState", active); !s) return s;
        if (ServiceStateFromActiveState(active) == svc::kStopped)
            return Status::Failure(ErrorKind::kWrongState, win32::kServiceNotActive,
                                   unit + " is not running");
        return Status();
    }

    Status Remove() override {
        std::string content;
        Status status = connection->ReadUnitFile(unit, content);
        // A unit that is not in our directory was not installed by us.
        if (status.ReportedCode() == win32::kFileNotFound)
            return Status::Failure(ErrorKind::kAccessDenied, win32::kAccessDenied,
                                   unit + " was not installed by this program");
        if (!status) return status;
        // Disabled while the file still exists, so that links to it are gone before it is.
        connection->Disable(unit);  // not enabled is fine
        if (Status s = connection->RemoveUnitFile(unit); !s) return s;
        // The result is held back: the file is already gone, so the failed state and the key are
        // cleared even when the reload fails.
        status = connection->Reload();
        connection->ResetFailed(unit);  // forget a failed run of the removed unit
        if (keys != nullptr) keys->RemoveServiceKey(Name());
        return status;
    }

    // The manager takes no start arguments.
    Status Launch(const std::vector<std::string>& args) override {
        if (!args.empty())
            return Status::Failure(ErrorKind::kInvalidArgument, win32::kInvalidParameter,
                                   "a unit is started without arguments");
        svc::ServiceStatus status;
        if (Status s = QueryStatus(status); !s) return s;
        // systemd accepts a start of a running unit as a success, so the Windows error has to be
        // made here. Units that are starting or stopping also get it.
        if (status.currentState != svc::kStopped)
            return Status::Failure(ErrorKind::kWrongState, win32::kServiceAlreadyRunning,
                                   unit + " is already running");
        return connection->Start(unit);
    }

    Status ReadStatus(svc::ServiceStatus& status) override {
        std::string active;
        if (Status s = connection->GetProperty(unit, "ActiveState", active); !s) return s;
        status = StatusFromStates(active);
        return Status();
    }

    Status ReadProcessStatus(svc::ServiceStatusProcess& status) override {
        // State and process id come from two queries, so they can belong to different moments if
        // the unit changes in between.
        if (Status s = ReadStatus(status.status); !s) return s;
        uint32_t pid = 0;
        if (Status s = connection->GetMainPid(unit, pid); !s) return s;
        status.processId = pid;
        status.serviceFlags = 0;
        return Status();
    }

    Status ReadConfig(ServiceConfig& config) override {
        std::string content;
        if (Status s = connection->ReadUnitFile(unit, content); !s) return s;
        // A unit is its own process and starts on demand unless enabled.
        config.serviceType = svc::kWin32OwnProcess;
        config.startType = svc::kDemandStart;
        config.binaryPath = UnescapeUnitValue(UnitFileValue(content, "ExecStart"));
        config.serviceStartName = UnitFileValue(content, "User");
        // The display name heads the file as a comment.
        if (content.rfind("# ", 0) == 0)
            config.displayName = content.substr(2, content.find('\n') - 2);
        // UnitFileValue returns just the first match, and BuildUnitFile writes one Requires= line
        // per dependency, so the lines are walked here. The entries are unit names such as
        // "foo.service", not the service names given to Create.
        std::istringstream in(content);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("Requires=", 0) == 0) config.dependencies.push_back(line.substr(9));
        std::string fileState;
        // A failure here is not passed on; the service is then shown as started on demand.
        if (connection->GetProperty(unit, "UnitFileState", fileState)) {
            if (fileState == "enabled")
                config.startType = svc::kAutoStart;
            else if (fileState == "masked")
                config.startType = svc::kDisabled;
        }
        return Status();
    }

    Status ReadDescription(std::string& description) override {
        // The manager has already expanded the doubled '%', so nothing is unescaped here.
        return connection->GetProperty(unit, "Description", description);
    }

    Status WriteDescription(const std::string& description) override {
        for (const char c : description)
            if (static_cast<unsigned char>(c) < 0x20)
                return Status::Failure(ErrorKind::kInvalidArgument, win32::kInvalidParameter,
                                       "a description is one line of text");
        std::string content;
        if (Status s = connection->ReadUnitFile(unit, content); !s) return s;
        // The leading line break ties the match to the start of a line and is counted in the 13
        // characters skipped below. If no line break follows the value, replace stops at the end
        // of the text.
        const size_t at = content.find("\nDescription=");
        if (at == std::string::npos)
            return Status::Failure(ErrorKind::kInvalidData, win32::kInvalidData,
                                   unit + " has no Description= line");
        const size_t valueStart = at + 13;
        const size_t end = content.find('\n', valueStart);
        std::string escaped;
        // The same escaping BuildUnitFile gives a description: "50% duty" is written as "50%%
        // duty".
        for (const char c : description)
            escaped += c == '%' ? std::string("%%") : std::string(1, c);
        content.replace(valueStart, end - valueStart, escaped);
        if (Status s = connection->WriteUnitFile(unit, content, true); !s) return s;
        // Until the reload the manager still answers ReadDescription with the old text.
        return connection->Reload();
    }

    Status ListDependents(uint32_t serviceState, const ServiceEnumCallback& callback) override {
        std::vector<std::string> names;
        for (const char* property : {"RequiredBy", "WantedBy"}) {
            std::vector<std::string> some;
            if (Status s = connection->GetListProperty(unit, property, some); !s) return s;
            names.insert(names.end(), some.begin(), some.end());
        }
        for (const std::string& name : names) {
            // WantedBy also names targets, such as the multi-user.target an enabled unit is
            // installed under; they are no services.
            if (!IsServiceUnit(name)) continue;
            std::string active, description;
            // Failures of these two reads are not passed on, so one unreadable dependent does not
            // end the listing.
            connection->GetProperty(name, "ActiveState", active);
            connection->GetProperty(name, "Description", description);
            ServiceEnumEntry entry{ServiceNameOfUnit(name), description, StatusFromStates(active)};
            if (!MatchesState(serviceState, entry.status.currentState)) continue;
            if (!callback(entry)) break;
        }
        return Status();
    }

    std::shared_ptr<ServiceManagerConnection> connection;
    std::string unit;
    ServiceKeyStore* keys;
};

class UnitDatabase final : public ServiceDatabase {
public:
    UnitDatabase(std::shared_ptr<ServiceManagerConnection> connection, uint32_t access,
                 Clock& clock, ServiceKeyStore* keys)
        : ServiceDatabase(access), connection(std::move(connection)), clock(clock), keys(keys) {}

    Status Unlock() override {
        // Destroying the held object is the release; without one this does nothing and still
        // succeeds.
        lock.reset();
        return Status();
    }
    bool IsLocked() const override { return lock != nullptr; }

    Status OpenService(const std::string& serviceName, uint32_t desiredAccess,
                       std::unique_ptr<RegisteredService>& service) override {
        const std::string unit = UnitNameFromServiceName(serviceName);
        if (unit.empty()) return InvalidName(serviceName);
        std::string loadState;
        if (Status s = connection->GetProperty(unit, "LoadState", loadState); !s) return s;
        // Not limited to units this program wrote: one that the manager finds can be opened, and
        // Remove is what refuses foreign ones.
        if (loadState == "not-found")
            return Status::Failure(ErrorKind::kNotFound, win32::kServiceDoesNotExist,
                                   "no service " + serviceName);
        service = std::make_unique<UnitService>(connection, serviceName, unit, desiredAccess, clock,
                                                keys);
        return Status();
    }

protected:
    Status LockDatabase() override {
        std::unique_ptr<ServiceDatabaseLock> held;
        if (Status s = connection->Lock(held); !s) return s;
        // Lock reports a database locked elsewhere as success with a null object, hence the second
        // test.
        if (held == nullptr)
            return Status::Failure(ErrorKind::kBusy, win32::kServiceDatabaseLocked,
                                   "the service database is locked");
        lock = std::move(held);
        return Status();
    }

    // The password has no place in a unit: it is not stored anywhere.
    Status Create(NewService& request, uint32_t desiredAccess,
                  std::unique_ptr<RegisteredService>& service) override {
        const std::string& name = request.serviceName;
        const std::string unit = UnitNameFromServiceName(name);
        if (unit.empty()) return InvalidName(name);
        // Built once because a duplicate can show up twice: in the query below, or as a file that
        // exists when it is written.
        const Status exists = Status::Failure(ErrorKind::kAlreadyExists, win32::kServiceExists,
                                              "the service " + name + " exists");

        std::string loadState;
        // A query that fails is passed over; the write below still refuses an existing file.
        if (connection->GetProperty(unit, "LoadState", loadState) && loadState != "not-found")
            return exists;

        UnitFileSpec spec;
        spec.displayName = request.displayName.empty() ? name : request.displayName;
        spec.commandLine = request.binaryPath;
        // Without -U: the daemon's own account, never root: it needs no right
        // but its state directory (systemd gives it the account) and the
        // receiver's node (the udev rule gives it the group).
        spec.account = request.account.empty() ? kDefaultAccount : request.account;
        spec.deviceGroup = kDeviceGroup;
        // Load-order groups ('+' prefix) have no counterpart and are dropped.
        for (const std::string& dependency : request.dependencies) {
            if (dependency.rfind('+', 0) == 0) continue;
            // Dependencies are service names and go through the same folding: "Foo Bar" becomes
            // foo-bar.service.
            const std::string dependencyUnit = UnitNameFromServiceName(dependency);
            if (dependencyUnit.empty())
                return Status::Failure(
                    ErrorKind::kInvalidArgument, win32::kInvalidParameter,
                    "no unit can be named after the dependency \"" + dependency + "\"");
            spec.dependencies.push_back(dependencyUnit);
        }
        std::string content;
        if (Status built = BuildUnitFile(spec, content); !built)
            return built.WithContext("build the unit of " + name);

        Status status = connection->WriteUnitFile(unit, content, false);
        if (status.ReportedCode() == win32::kFileExists ||
            status.ReportedCode() == win32::kAlreadyExists)
            return exists;
        if (!status) return status;
        status = connection->Reload();
        if (status && request.startType == svc::kAutoStart) status = connection->Enable(unit);
        // Results of the two clean-up calls are ignored so that the caller gets the error that
        // caused them.
        if (!status) {
            // Leave nothing half-installed behind.
            connection->RemoveUnitFile(unit);
            connection->Reload();
            return status;
        }
        // Made last, so an install that fails leaves no key behind.
        if (keys != nullptr) keys->CreateServiceKey(name);
        service = std::make_unique<UnitService>(connection, name, unit, desiredAccess, clock, keys);
        return Status();
    }

    Status ListServices(uint32_t, uint32_t serviceState,
                        const ServiceEnumCallback& callback) override {
        std::vector<ServiceUnitEntry> units;
        if (Status s = connection->ListUnits(units); !s) return s;
        for (const ServiceUnitEntry& u : units) {
            // systemd also lists units that others refer to but that have no file; those are no
            // installed services.
            if (!IsServiceUnit(u.name) || u.loadState == "not-found") continue;
            ServiceEnumEntry entry{ServiceNameOfUnit(u.name), u.description,
                                   StatusFromStates(u.activeState)};
            if (!MatchesState(serviceState, entry.status.currentState)) continue;
            if (!callback(entry)) break;
        }
        return Status();
    }

private:
    // Declared first, destroyed last: the lock goes before the connection.
    std::shared_ptr<ServiceManagerConnection> connection;
    std::unique_ptr<ServiceDatabaseLock> lock;
    // Held by reference and passed on to the services, so the clock must outlive both.
    Clock& clock;
    ServiceKeyStore* keys;
};

}  // namespace

// A reload leaves the service running. "inactive", "failed" and words not listed here count as
// STOPPED, so Launch will try to start such a unit and RequireActive refuses to control it.
uint32_t ServiceStateFromActiveState(const std::string& activeState) {
    if (activeState == "activating") return svc::kStartPending;
    if (activeState == "deactivating") return svc::kStopPending;
    if (activeState == "active" || activeState == "reloading") return svc::kRunning;
    return svc::kStopped;
}

Status UnitServiceRegistry::Connect(uint32_t desiredAccess,
                                    std::unique_ptr<ServiceDatabase>& database) {
    std::shared_ptr<ServiceManagerConnection> connection;
    if (Status s = manager.Open(connection); !s) return s;
    // Open can succeed without giving a connection; the later calls use it without a test, so the
    // null ends here.
    if (connection == nullptr)
        return Status::Failure(ErrorKind::kUnavailable, win32::kRpcServerUnavailable,
                               "no service manager to connect to");
    database = std::make_unique<UnitDatabase>(std::move(connection), desiredAccess, clock, keys);
    return Status();
}
