/*
 * Opens, creates, lists, controls and reconfigures services over one of two back ends: a system
 * service control manager, or a unit-file manager whose answers are translated into service states
 * and Win32 codes. A database object is opened first; it then fills a service handle, which keeps
 * its own connection or system handle together with the rights it was granted. Methods test which
 * back end is set, the system one first, and pass the request on or emulate it with unit files and
 * properties. Results travel as a bool plus the last error, set through a few small helpers. On
 * the emulated side the recorded access mask is the only place where requested rights are
 * enforced, so new operations there need their own check.
 */
#include "service/service_database.h"

#include <sstream>

#include "platform/last_error.h"
#include "platform/win32_error.h"
#include "service/unit_file.h"

namespace {

// The group that owns the receiver's hidraw node (see the udev rule); a
// service given an account joins it.
constexpr const char* kDeviceGroup = "orvelbridge";
// The account the package's sysusers file creates.
constexpr const char* kDefaultAccount = "orvelbridge";
// Eight characters long; the literal 8 used wherever a unit name is tested or cut depends on that.
constexpr const char* kUnitSuffix = ".service";

// Returns false so that a caller can record the code and leave in one statement.
bool Fail(uint32_t code) {
    win32::SetLastError(code);
    return false;
}

// Clears the last error, so a code left by an earlier call is not read as belonging to this
// success.
bool Succeed() {
    win32::SetLastError(0);
    return true;
}

// The size must exceed 8, so a bare ".service" with no name before it is refused and cutting off
// the suffix always leaves something.
bool IsServiceUnit(const std::string& name) {
    return name.size() > 8 && name.compare(name.size() - 8, 8, kUnitSuffix) == 0;
}

// Builds a status from the one string a unit offers; fields not set here keep the defaults of
// ServiceStatus. Stop and shutdown are accepted only while running, so a unit that is still
// activating accepts neither.
svc::ServiceStatus StatusFromStates(const std::string& activeState) {
    svc::ServiceStatus status;
    status.currentState = ServiceStateFromActiveState(activeState);
    if (status.currentState == svc::kRunning)
        status.controlsAccepted = svc::kAcceptStop | svc::kAcceptShutdown;
    // Both "failed" and "inactive" become stopped; the exit code is what tells a caller that the
    // last run ended badly.
    if (activeState == "failed") status.win32ExitCode = win32::kProcessAborted;
    return status;
}

// Copies the fields the two structures share. The process id and service flags have no place in
// ServiceStatus, so QueryStatusEx takes them from the source itself.
svc::ServiceStatus StatusFromSystem(const platform::ServiceControlStatus& s) {
    svc::ServiceStatus status;
    status.serviceType = s.serviceType;
    status.currentState = s.currentState;
    status.controlsAccepted = s.controlsAccepted;
    status.win32ExitCode = s.win32ExitCode;
    status.serviceSpecificExitCode = s.serviceSpecificExitCode;
    status.checkPoint = s.checkPoint;
    status.waitHint = s.waitHint;
    return status;
}

// Turns a back end's error code into the bool and last-error pair, with 0 meaning success.
bool Done(uint32_t error) { return error != 0 ? Fail(error) : Succeed(); }

// Pending states count as active: a start-pending service matches 1 and not 2. A value other than
// 1 or 2 lets everything through.
bool MatchesState(uint32_t wanted, uint32_t state) {
    const bool active = state != svc::kStopped;
    if (wanted == 1) return active;
    if (wanted == 2) return !active;
    return true;
}

}  // namespace

// Unknown strings, the empty one included, also end up as stopped.
uint32_t ServiceStateFromActiveState(const std::string& activeState) {
    if (activeState == "activating") return svc::kStartPending;
    if (activeState == "deactivating") return svc::kStopPending;
    if (activeState == "active" || activeState == "reloading") return svc::kRunning;
    return svc::kStopped;
}

// Only a pointer and references are kept, so the manager, the clock and the key store must outlive
// this object. The system pointer stays null, which selects the emulation.
CNTServiceDatabase::CNTServiceDatabase(ServiceManager& manager, Clock& clock, ServiceKeyStore* keys)
    : manager(&manager), clock(clock), keys(keys) {}

CNTServiceDatabase::CNTServiceDatabase(platform::ServiceControl& control, Clock& clock,
                                       ServiceKeyStore* keys)
    : system(&control), clock(clock), keys(keys) {}

// The manager is dropped when a control is given, so at most one back end is ever set.
CNTServiceDatabase::CNTServiceDatabase(ServiceManager* manager, platform::ServiceControl* control,
                                       Clock& clock, ServiceKeyStore* keys)
    : manager(control != nullptr ? nullptr : manager), system(control), clock(clock), keys(keys) {}

// The order matters: Close clears systemLocked and drops systemDb, after which Unlock could no
// longer release the system's lock.
CNTServiceDatabase::~CNTServiceDatabase() {
    Unlock();
    Close();
}

// Closes first, so a failed call does not leave the previous connection in use. A null or empty
// machine name means the local machine. The access mask is recorded only after a successful
// connect, and Lock, EnumServices and Create test it later.
bool CNTServiceDatabase::Open(const char* machineName, uint32_t desiredAccess) {
    Close();
    if (machineName != nullptr && *machineName != '\0') return Fail(win32::kCallNotImplemented);
    uint32_t error = 0;
    if (system != nullptr) {
        if ((error = system->Connect(desiredAccess, systemDb)) != 0) return Fail(error);
        access = desiredAccess;
        return Succeed();
    }
    if (manager == nullptr) return Fail(win32::kCallNotImplemented);
    connection = manager->Open(error);
    // A null connection with no error code still has to report a reason, otherwise the caller
    // would see a failure with last error 0.
    if (connection == nullptr) return Fail(error != 0 ? error : win32::kRpcServerUnavailable);
    access = desiredAccess;
    return Succeed();
}

// Drops only this object's share of the connection. Service handles opened on it hold their own
// share and keep working. Zeroing the access mask makes later right checks fail.
void CNTServiceDatabase::Close() {
    systemLocked = false;
    systemDb.reset();
    connection.reset();
    access = 0;
}

// Checks for an open connection before the right, so a closed database reports an invalid handle
// and not a denied access.
bool CNTServiceDatabase::Lock() {
    if (!IsOpen()) return Fail(win32::kInvalidHandle);
    if ((access & svc::kManagerLock) == 0) return Fail(win32::kAccessDenied);
    if (systemDb != nullptr) {
        const uint32_t error = systemDb->Lock();
        systemLocked = error == 0;
        return Done(error);
    }
    std::unique_ptr<ServiceDatabaseLock> lock;
    const uint32_t error = connection->Lock(lock);
    // No error but no lock object either is treated as a lock held elsewhere.
    if (error != 0 || lock == nullptr) return Fail(error != 0 ? error : win32::kServiceDatabaseLocked);
    // The lock is held for as long as dbLock owns the object; Unlock gives it up by resetting the
    // pointer.
    dbLock = std::move(lock);
    return Succeed();
}

// Leaves the last error alone: destruction runs after the failure a caller
// is about to read.
bool CNTServiceDatabase::Unlock() {
    // The flag limits the release to a lock this object took itself, and makes a repeated call do
    // nothing.
    if (systemDb != nullptr && systemLocked) {
        const uint32_t kept = win32::GetLastError();
        systemDb->Unlock();
        win32::SetLastError(kept);
    }
    systemLocked = false;
    dbLock.reset();
    return true;
}

// The target handle is closed and refilled only once the lookup has succeeded, so a failed open
// leaves whatever it held before. The requested rights are stored in the handle, where Require
// checks them on later calls.
bool CNTServiceDatabase::OpenService(const std::string& serviceName, uint32_t desiredAccess,
                                     CNTServiceHandle& service) {
    if (systemDb != nullptr) {
        std::unique_ptr<platform::ServiceControlService> opened;
        if (const uint32_t error = systemDb->OpenExisting(serviceName, desiredAccess, opened))
            return Fail(error);
        service.Close();
        service.systemService = std::move(opened);
        service.serviceName = serviceName;
        service.access = desiredAccess;
        service.clock = &clock;
        service.keys = keys;
        return Succeed();
    }
    if (connection == nullptr) return Fail(win32::kInvalidHandle);
    const std::string unit = UnitNameFromServiceName(serviceName);
    if (unit.empty()) return Fail(win32::kInvalidName);
    std::string loadState;
    // Asking about a unit that does not exist can still succeed; its absence then shows in the
    // value "not-found" and not in the error code, so both are tested.
    const uint32_t error = connection->GetProperty(unit, "LoadState", loadState);
    if (error != 0) return Fail(error);
    if (loadState == "not-found") return Fail(win32::kServiceDoesNotExist);
    service.Close();
    // Sharing the connection lets the service handle outlive a Close of the database.
    service.connection = connection;
    service.serviceName = serviceName;
    service.unit = unit;
    service.access = desiredAccess;
    service.clock = &clock;
    service.keys = keys;
    return Succeed();
}

bool CNTServiceDatabase::EnumServices(uint32_t serviceType, uint32_t serviceState,
                                      const ServiceEnumCallback& callback) {
    // As in Lock, an unopened database and a missing right give different codes, and both are
    // settled before a back end is asked.
    if (!IsOpen()) return Fail(win32::kInvalidHandle);
    if ((access & svc::kManagerEnumerateService) == 0) return Fail(win32::kAccessDenied);
    if (systemDb != nullptr) {
        std::vector<platform::ServiceControlEntry> entries;
        if (const uint32_t error = systemDb->EnumServices(serviceType, serviceState, entries))
            return Fail(error);
        for (const auto& e : entries)
            if (!callback({e.serviceName, e.displayName, StatusFromSystem(e.status)})) break;
        return Succeed();
    }
    // The connection returns units of all kinds, so the kind, the load state and the wanted state
    // are filtered here.
    std::vector<ServiceUnitEntry> units;
    if (const uint32_t error = connection->ListUnits(units)) return Fail(error);
    for (const ServiceUnitEntry& u : units) {
        // The manager can list a unit merely because another one refers to it; such an entry has
        // load state "not-found" and is no installed service.
        if (!IsServiceUnit(u.name) || u.loadState == "not-found") continue;
        // Cuts the suffix: "foo.service" has 11 characters, so the first 3, "foo", become the
        // service name.
        ServiceEnumEntry entry{u.name.substr(0, u.name.size() - 8), u.description,
                               StatusFromStates(u.activeState)};
        if (!MatchesState(serviceState, entry.status.currentState)) continue;
        // A callback that stops the listing early is not a failure; the call still succeeds.
        if (!callback(entry)) break;
    }
    return Succeed();
}

// Releases the handle without touching the service. The clock and key store pointers stay as they
// were, since methods check for an open handle before using them and the next open or create
// replaces them.
void CNTServiceHandle::Close() {
    systemService.reset();
    connection.reset();
    serviceName.clear();
    unit.clear();
    access = 0;
}

// Every bit of the asked right must have been granted: asking for 6 with access 2 gives 2 & 6 = 2,
// which is not 6, so it is denied. The last error is already set on failure, so callers just
// return false.
bool CNTServiceHandle::Require(uint32_t right) {
    if (!IsOpen()) return Fail(win32::kInvalidHandle);
    if ((access & right) != right) return Fail(win32::kAccessDenied);
    return true;
}

bool CNTServiceHandle::Create(CNTServiceDatabase& database, const std::string& name,
                              const std::string& displayName, uint32_t desiredAccess,
                              uint32_t serviceType, uint32_t startType,
                              uint32_t errorControl, const std::string& binaryPathName,
                              const char* loadOrderGroup, uint32_t* tagId,
                              const char* dependencies, const char* account,
                              const char* password) {
    // Whatever the handle held is given up even if creation fails later. The new fields are filled
    // in at the very end, so a failed call leaves the handle closed.
    Close();
    // Neither path hands out a tag, so the caller's variable is cleared before anything can fail.
    if (tagId != nullptr) *tagId = 0;
    if (database.systemDb != nullptr)
        return CreateOnSystem(database, name, displayName, desiredAccess, serviceType, startType,
                              errorControl, binaryPathName, loadOrderGroup, dependencies, account,
                              password);
    if (database.connection == nullptr) return Fail(win32::kInvalidHandle);
    if ((database.access & svc::kManagerCreateService) == 0) return Fail(win32::kAccessDenied);
    const std::string unitName = UnitNameFromServiceName(name);
    if (unitName.empty()) return Fail(win32::kInvalidName);
    ServiceManagerConnection& manager = *database.connection;

    std::string loadState;
    // Only a successful query that finds something proves the service exists. A failed query is
    // not fatal here, because the write further down reports an existing file as well.
    if (manager.GetProperty(unitName, "LoadState", loadState) == 0 && loadState != "not-found")
        return Fail(win32::kServiceExists);

    UnitFileSpec spec;
    spec.displayName = displayName.empty() ? name : displayName;
    spec.commandLine = binaryPathName;
    // Without -U: the daemon's own account, never root: it needs no right
    // but its state directory (systemd gives it the account) and the
    // receiver's node (the udev rule gives it the group).
    spec.account = account != nullptr && *account != '\0' ? account : kDefaultAccount;
    spec.deviceGroup = kDeviceGroup;
    // A dependency list is NUL-separated and ends with an empty entry;
    // load-order groups ('+' prefix) have no counterpart and are dropped.
    for (const char* p = dependencies; p != nullptr && *p != '\0'; p += std::char_traits<char>::length(p) + 1) {
        // Example: A, NUL, +G, NUL, B, NUL, NUL. The pointer starts at A, moves 2 to +G, which is
        // skipped, moves 3 to B, then moves 2 to the empty entry that ends the loop; A and B are
        // kept.
        if (*p == '+') continue;
        const std::string dependency = UnitNameFromServiceName(p);
        // One name that cannot become a unit name fails the whole creation, before anything has
        // been written.
        if (dependency.empty()) return Fail(win32::kInvalidParameter);
        spec.dependencies.push_back(dependency);
    }
    uint32_t error = 0;
    const std::string content = BuildUnitFile(spec, error);
    if (error != 0) return Fail(error);

    // Passing false refuses to replace a file, where ChangeDescription passes true. This also
    // catches a unit that appeared after the check above.
    error = manager.WriteUnitFile(unitName, content, false);
    if (error == win32::kFileExists || error == win32::kAlreadyExists)
        return Fail(win32::kServiceExists);
    if (error != 0) return Fail(error);
    // The manager has to reload before it knows the new file, so enabling comes second. Other
    // start types leave the unit not enabled, which QueryConfig reads back as a demand start.
    error = manager.Reload();
    if (error == 0 && startType == svc::kAutoStart) error = manager.Enable(unitName);
    if (error != 0) {
        // Leave nothing half-installed behind.
        manager.RemoveUnitFile(unitName);
        // Results of the clean-up are ignored so that the caller gets the code of the step that
        // caused it.
        manager.Reload();
        return Fail(error);
    }
    // Made only once the unit is in place, so a failed creation leaves no key. The result is not
    // checked: the service counts as created either way.
    if (database.keys != nullptr) database.keys->CreateServiceKey(name);

    connection = database.connection;
    serviceName = name;
    unit = unitName;
    access = desiredAccess;
    clock = &database.clock;
    keys = database.keys;
    return Succeed();
}

// Reached from Create, which has already closed the handle. Values go to the system's manager as
// given: an empty display name is not replaced, and '+' entries stay in the dependency list. The
// unit name remains empty on this path.
bool CNTServiceHandle::CreateOnSystem(CNTServiceDatabase& database, const std::string& name,
                                      const std::string& displayName, uint32_t desiredAccess,
                                      uint32_t serviceType, uint32_t startType,
                                      uint32_t errorControl, const std::string& binaryPathName,
                                      const char* loadOrderGroup, const char* dependencies,
                                      const char* account, const char* password) {
    if ((database.access & svc::kManagerCreateService) == 0) return Fail(win32::kAccessDenied);
    platform::ServiceControlCreate params;
    params.serviceName = name;
    params.displayName = displayName;
    params.serviceType = serviceType;
    params.startType = startType;
    params.errorControl = errorControl;
    params.binaryPath = binaryPathName;
    // Null means "not given" and leaves the parameter at its default; the account and password are
    // treated the same way.
    if (loadOrderGroup != nullptr) params.loadOrderGroup = loadOrderGroup;
    for (const char* p = dependencies; p != nullptr && *p != '\0'; p += std::char_traits<char>::length(p) + 1)
        params.dependencies.emplace_back(p);
    if (account != nullptr) params.account = account;
    // The manager wipes this copy; the caller wipes its own.
    if (password != nullptr) params.password = password;
    std::unique_ptr<platform::ServiceControlService> created;
    const uint32_t error = database.systemDb->CreateNew(params, desiredAccess, created);
    if (error != 0) return Fail(error);
    // As in the emulation, the key follows only a successful creation and its result does not
    // change the outcome.
    if (database.keys != nullptr) database.keys->CreateServiceKey(name);
    systemService = std::move(created);
    serviceName = name;
    access = desiredAccess;
    clock = &database.clock;
    keys = database.keys;
    return Succeed();
}

// The handle stays open afterwards, and neither path calls Stop first.
bool CNTServiceHandle::Delete() {
    if (!Require(svc::kDelete)) return false;
    if (systemService != nullptr) {
        if (const uint32_t error = systemService->Delete()) return Fail(error);
        if (keys != nullptr) keys->RemoveServiceKey(serviceName);
        return Succeed();
    }
    std::string content;
    // The read serves as an ownership test; the text itself is not used.
    uint32_t error = connection->ReadUnitFile(unit, content);
    // A unit that is not in our directory was not installed by us.
    if (error == win32::kFileNotFound) return Fail(win32::kAccessDenied);
    if (error != 0) return Fail(error);
    connection->Disable(unit);  // not enabled is fine
    error = connection->RemoveUnitFile(unit);
    if (error != 0) return Fail(error);
    // The file is already gone at this point, so a failed reload must not cut the clean-up short.
    // Its code is held back and reported at the end.
    error = connection->Reload();
    connection->ResetFailed(unit);  // forget a failed run of the removed unit
    if (keys != nullptr) keys->RemoveServiceKey(serviceName);
    return error != 0 ? Fail(error) : Succeed();
}

// On the emulated path the status is queried first, so the handle needs the query-status right as
// well as the start right.
bool CNTServiceHandle::Start(int argc, const char* const* argv) {
    if (!Require(svc::kServiceStart)) return false;
    if (systemService != nullptr) return Done(systemService->Start({argv, argv + argc}));
    if (argc > 0) return Fail(win32::kInvalidParameter);
    svc::ServiceStatus status;
    if (!QueryStatus(status)) return false;
    // Anything but stopped is refused, so a unit that is still activating or deactivating also
    // reports as already running.
    if (status.currentState != svc::kStopped) return Fail(win32::kServiceAlreadyRunning);
    const uint32_t error = connection->Start(unit);
    return error != 0 ? Fail(error) : Succeed();
}

bool CNTServiceHandle::Control(uint32_t control) {
    // No right is checked here: the system's handle was opened with the requested access, and its
    // manager judges the control.
    if (systemService != nullptr) return Done(systemService->Control(control));
    if (connection == nullptr) return Fail(win32::kInvalidHandle);
    switch (control) {
        case svc::kControlStop: {
            if (!Require(svc::kServiceStop)) return false;
            std::string active;
            if (const uint32_t e = connection->GetProperty(unit, "ActiveState", active)) return Fail(e);
            // A "failed" unit maps to stopped and gives kServiceNotActive, while a "deactivating"
            // one is stop-pending and is still sent the stop.
            if (ServiceStateFromActiveState(active) == svc::kStopped)
                return Fail(win32::kServiceNotActive);
            const uint32_t error = connection->Stop(unit);
            return error != 0 ? Fail(error) : Succeed();
        }
        // Nothing is sent to the service; the answer comes from its ActiveState, and success means
        // that it is not stopped.
        case svc::kControlInterrogate: {
            std::string active;
            if (const uint32_t e = connection->GetProperty(unit, "ActiveState", active)) return Fail(e);
            return ServiceStateFromActiveState(active) == svc::kStopped
                       ? Fail(win32::kServiceNotActive)
                       : Succeed();
        }
        default:
            // This branch fails in any case; the right only decides the code. Without it the
            // caller gets access denied, with it an invalid control.
            if (control == svc::kControlPause || control == svc::kControlContinue) {
                if (!Require(svc::kServicePauseContinue)) return false;
            }
            return Fail(win32::kInvalidServiceControl);
    }
}

// Start, WaitForState and the three Accepts methods go through here, so they need the query-status
// right too. The output is written only on success.
bool CNTServiceHandle::QueryStatus(svc::ServiceStatus& status) {
    if (!Require(svc::kServiceQueryStatus)) return false;
    if (systemService != nullptr) {
        platform::ServiceControlStatus s;
        if (const uint32_t error = systemService->QueryStatus(s)) return Fail(error);
        status = StatusFromSystem(s);
        return Succeed();
    }
    std::string active;
    if (const uint32_t error = connection->GetProperty(unit, "ActiveState", active))
        return Fail(error);
    status = StatusFromStates(active);
    return Succeed();
}

bool CNTServiceHandle::QueryStatusEx(svc::ServiceStatusProcess& status) {
    if (systemService != nullptr) {
        if (!Require(svc::kServiceQueryStatus)) return false;
        platform::ServiceControlStatus s;
        if (const uint32_t error = systemService->QueryStatus(s)) return Fail(error);
        status.status = StatusFromSystem(s);
        status.processId = s.processId;
        status.serviceFlags = s.serviceFlags;
        return Succeed();
    }
    // The nested call does the right check and fills the common part; only the process id needs a
    // second request.
    if (!QueryStatus(status.status)) return false;
    uint32_t pid = 0;
    if (const uint32_t error = connection->GetMainPid(unit, pid)) return Fail(error);
    status.processId = pid;
    status.serviceFlags = 0;
    return Succeed();
}

// The answer is for this moment only: a unit accepts a stop while running, so the result changes
// with its state. The output is left alone on failure.
bool CNTServiceHandle::AcceptsStop(bool& accepts) {
    svc::ServiceStatus status;
    if (!QueryStatus(status)) return false;
    accepts = (status.controlsAccepted & svc::kAcceptStop) != 0;
    return true;
}

// For units, only the stop and shutdown bits are ever added to the status, so the pause bit can
// come only from the system's manager.
bool CNTServiceHandle::AcceptsPauseContinue(bool& accepts) {
    svc::ServiceStatus status;
    if (!QueryStatus(status)) return false;
    accepts = (status.controlsAccepted & svc::kAcceptPauseContinue) != 0;
    return true;
}

bool CNTServiceHandle::AcceptsShutdown(bool& accepts) {
    svc::ServiceStatus status;
    if (!QueryStatus(status)) return false;
    accepts = (status.controlsAccepted & svc::kAcceptShutdown) != 0;
    return true;
}

// Polls until the state matches, a query fails or the time is up. The state is read before the
// first sleep, so a service already there returns at once, even with a timeout of 0.
bool CNTServiceHandle::WaitForState(uint32_t timeoutMs, uint32_t desiredState,
                                    uint32_t pollIntervalMs) {
    if (!IsOpen()) return Fail(win32::kInvalidHandle);
    const uint32_t start = clock->TickCount();
    for (;;) {
        svc::ServiceStatus status;
        if (!QueryStatus(status)) return false;
        if (status.currentState == desiredState) return true;
        clock->SleepMs(pollIntervalMs);
        // The limit must be exceeded, not just reached. With a timeout of 1000, an interval of 250
        // and exact sleeps, the state is read at 0, 250, 500, 750 and 1000; after the next sleep
        // 1250 > 1000 ends the wait.
        if (timeoutMs != svc::kInfinite && ElapsedMs(clock->TickCount(), start) > timeoutMs)
            return Fail(win32::kTimeout);
    }
}

bool CNTServiceHandle::QueryConfig(ServiceConfig& config) {
    if (!Require(svc::kServiceQueryConfig)) return false;
    // Starts from defaults so that nothing from an earlier query survives in fields a back end
    // does not fill.
    config = ServiceConfig{};
    if (systemService != nullptr) {
        platform::ServiceControlConfig c;
        if (const uint32_t error = systemService->QueryConfig(c)) return Fail(error);
        // The values are matched by position, so this list must keep the member order of
        // ServiceConfig.
        config = {c.serviceType, c.startType, c.errorControl, c.binaryPath, c.loadOrderGroup,
                  c.tagId, c.dependencies, c.serviceStartName, c.displayName};
        return Succeed();
    }
    // Most of the answer is read back from the unit's text. For a file that begins "# My Service",
    // the newline is at 12, so 10 characters from position 2 give "My Service".
    std::string content;
    if (const uint32_t error = connection->ReadUnitFile(unit, content)) return Fail(error);
    config.binaryPathName = UnescapeUnitValue(UnitFileValue(content, "ExecStart"));
    config.serviceStartName = UnitFileValue(content, "User");
    // The display name heads the file as a comment.
    if (content.rfind("# ", 0) == 0) config.displayName = content.substr(2, content.find('\n') - 2);
    // Each "Requires=" line gives one dependency. The prefix is 9 characters long, and what
    // follows is kept as it stands, so "Requires=foo.service" yields "foo.service" with its
    // suffix.
    std::istringstream in(content);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Requires=", 0) == 0) config.dependencies.push_back(line.substr(9));
    std::string fileState;
    // The query may fail without failing the call; the start type then keeps its default of demand
    // start, as it does for other unit file states.
    if (connection->GetProperty(unit, "UnitFileState", fileState) == 0) {
        if (fileState == "enabled") config.startType = svc::kAutoStart;
        else if (fileState == "masked") config.startType = svc::kDisabled;
    }
    return Succeed();
}

bool CNTServiceHandle::QueryDescription(std::string& description) {
    if (!Require(svc::kServiceQueryConfig)) return false;
    if (systemService != nullptr) return Done(systemService->QueryDescription(description));
    if (const uint32_t error = connection->GetProperty(unit, "Description", description))
        return Fail(error);
    return Succeed();
}

// Edits the unit's text in place and then reloads, without which the manager would go on using the
// old description. The comment line that holds the display name is not changed.
bool CNTServiceHandle::ChangeDescription(const std::string& description) {
    if (!Require(svc::kServiceChangeConfig)) return false;
    if (systemService != nullptr) return Done(systemService->ChangeDescription(description));
    // A line break would end the value and let the rest be read as another directive. The cast
    // matters where char is signed: bytes of non-ASCII UTF-8 text would be negative and wrongly
    // count as below 0x20.
    for (const char c : description)
        if (static_cast<unsigned char>(c) < 0x20) return Fail(win32::kInvalidParameter);
    std::string content;
    if (const uint32_t error = connection->ReadUnitFile(unit, content)) return Fail(error);
    // The leading newline ties the match to the start of a line, so the word inside another value
    // is not taken for the key. It accounts for 1 of the 13 characters skipped; "Description=" is
    // the other 12.
    const size_t at = content.find("\nDescription=");
    if (at == std::string::npos) return Fail(win32::kInvalidData);
    const size_t valueStart = at + 13;
    // If the value is on a last line without a newline, the count becomes very large and replace
    // stops at the end of the text.
    const size_t end = content.find('\n', valueStart);
    std::string escaped;
    // The manager treats a percent sign as the start of a specifier, so it is doubled: "50% off"
    // is written as "50%% off".
    for (const char c : description) escaped += c == '%' ? std::string("%%") : std::string(1, c);
    content.replace(valueStart, end - valueStart, escaped);
    if (const uint32_t error = connection->WriteUnitFile(unit, content, true)) return Fail(error);
    if (const uint32_t error = connection->Reload()) return Fail(error);
    return Succeed();
}

bool CNTServiceHandle::EnumDependents(uint32_t serviceState, const ServiceEnumCallback& callback) {
    if (!Require(svc::kServiceQueryStatus)) return false;
    if (systemService != nullptr) {
        std::vector<platform::ServiceControlEntry> entries;
        if (const uint32_t error = systemService->EnumDependents(serviceState, entries))
            return Fail(error);
        for (const auto& e : entries)
            if (!callback({e.serviceName, e.displayName, StatusFromSystem(e.status)})) break;
        return Succeed();
    }
    // Dependents are gathered from two properties before anything is reported, so an error in
    // either comes before the first callback.
    std::vector<std::string> names;
    for (const char* property : {"RequiredBy", "WantedBy"}) {
        std::vector<std::string> some;
        if (const uint32_t error = connection->GetListProperty(unit, property, some))
            return Fail(error);
        names.insert(names.end(), some.begin(), some.end());
    }
    for (const std::string& name : names) {
        // These lists also name targets, such as the one an enabled unit is wanted by; only
        // service units are reported.
        if (!IsServiceUnit(name)) continue;
        std::string active, description;
        // Results are not checked, so one unit that cannot be read does not end the listing for
        // the others.
        connection->GetProperty(name, "ActiveState", active);
        connection->GetProperty(name, "Description", description);
        ServiceEnumEntry entry{name.substr(0, name.size() - 8), description, StatusFromStates(active)};
        if (!MatchesState(serviceState, entry.status.currentState)) continue;
        if (!callback(entry)) break;
    }
    return Succeed();
}
