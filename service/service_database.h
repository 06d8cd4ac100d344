#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/service_control.h"
#include "platform/service_manager.h"
#include "service/service_types.h"

class CNTServiceHandle;

// Where a service keeps its settings key: made when the service is created,
// removed with it.
class ServiceKeyStore {
public:
    virtual ~ServiceKeyStore() = default;
    virtual bool CreateServiceKey(const std::string& serviceName) = 0;
    virtual bool RemoveServiceKey(const std::string& serviceName) = 0;
};

struct ServiceEnumEntry {
    std::string serviceName;  // the unit name without ".service"
    std::string displayName;  // the unit's description
    svc::ServiceStatus status;
};

struct ServiceConfig {
    uint32_t serviceType = svc::kWin32OwnProcess;
    uint32_t startType = svc::kDemandStart;
    uint32_t errorControl = 0;
    std::string binaryPathName;
    std::string loadOrderGroup;
    uint32_t tagId = 0;
    std::vector<std::string> dependencies;
    std::string serviceStartName;
    std::string displayName;
};

using ServiceEnumCallback = std::function<bool(const ServiceEnumEntry&)>;

// A connection to the service manager and, while installing, its database
// lock. Operations return success; on failure win32::GetLastError() says why.
//
// Made on a systemd-shaped ServiceManager, it emulates a service control
// manager over unit files; made on a platform::ServiceControl, it hands
// every request to that manager, which keeps the services itself.
class CNTServiceDatabase {
public:
    CNTServiceDatabase(ServiceManager& manager, Clock& clock, ServiceKeyStore* keys = nullptr);
    CNTServiceDatabase(platform::ServiceControl& control, Clock& clock,
                       ServiceKeyStore* keys = nullptr);
    // The system's manager when there is one, else the emulation; with
    // neither, opening fails with 120.
    CNTServiceDatabase(ServiceManager* manager, platform::ServiceControl* control, Clock& clock,
                       ServiceKeyStore* keys);
    ~CNTServiceDatabase();
    CNTServiceDatabase(const CNTServiceDatabase&) = delete;
    CNTServiceDatabase& operator=(const CNTServiceDatabase&) = delete;

    // Only the local machine: a machine name fails with 120.
    bool Open(const char* machineName, uint32_t desiredAccess);
    void Close();
    bool Lock();
    bool Unlock();
    bool OpenService(const std::string& serviceName, uint32_t desiredAccess,
                     CNTServiceHandle& service);
    // Every service unit the manager has loaded, in its order, until the
    // callback returns false. `serviceState` 1 active, 2 inactive, 3 all.
    bool EnumServices(uint32_t serviceType, uint32_t serviceState,
                      const ServiceEnumCallback& callback);

    bool IsOpen() const { return connection != nullptr || systemDb != nullptr; }
    bool IsLocked() const { return dbLock != nullptr || systemLocked; }

private:
    friend class CNTServiceHandle;
    ServiceManager* manager = nullptr;
    platform::ServiceControl* system = nullptr;
    Clock& clock;
    ServiceKeyStore* keys;
    std::shared_ptr<ServiceManagerConnection> connection;  // the manager handle
    std::unique_ptr<ServiceDatabaseLock> dbLock;
    std::unique_ptr<platform::ServiceControlDatabase> systemDb;  // the system's manager handle
    bool systemLocked = false;
    uint32_t access = 0;
};

// One service: its unit on the connection it was opened or created on.
class CNTServiceHandle {
public:
    CNTServiceHandle() = default;
    ~CNTServiceHandle() { Close(); }
    CNTServiceHandle(const CNTServiceHandle&) = delete;
    CNTServiceHandle& operator=(const CNTServiceHandle&) = delete;

    void Close();
    bool IsOpen() const { return connection != nullptr || systemService != nullptr; }
    const std::string& UnitName() const { return unit; }

    // Writes the unit, reloads the manager, and enables the unit for an
    // automatic start. Fails with 1073 when the service exists. The
    // password has no place in a unit: it is not stored anywhere.
    bool Create(CNTServiceDatabase& database, const std::string& serviceName,
                const std::string& displayName, uint32_t desiredAccess, uint32_t serviceType,
                uint32_t startType, uint32_t errorControl, const std::string& binaryPathName,
                const char* loadOrderGroup, uint32_t* tagId, const char* dependencies,
                const char* account, const char* password);
    // Disables, removes and reloads; the settings key goes too.
    bool Delete();
    // The manager takes no start arguments: any given fail with 87.
    bool Start(int argc, const char* const* argv);
    bool Control(uint32_t control);
    bool Stop() { return Control(svc::kControlStop); }
    // Units cannot be paused: both fail with 1052.
    bool Pause() { return Control(svc::kControlPause); }
    bool Continue() { return Control(svc::kControlContinue); }
    bool Interrogate() { return Control(svc::kControlInterrogate); }
    bool QueryStatus(svc::ServiceStatus& status);
    bool QueryStatusEx(svc::ServiceStatusProcess& status);
    bool AcceptsStop(bool& accepts);
    bool AcceptsPauseContinue(bool& accepts);
    bool AcceptsShutdown(bool& accepts);
    bool WaitForState(uint32_t timeoutMs, uint32_t desiredState, uint32_t pollIntervalMs);
    bool WaitForStop(uint32_t timeoutMs) { return WaitForState(timeoutMs, svc::kStopped, 250); }
    bool QueryConfig(ServiceConfig& config);
    bool QueryDescription(std::string& description);
    bool ChangeDescription(const std::string& description);
    bool EnumDependents(uint32_t serviceState, const ServiceEnumCallback& callback);

private:
    friend class CNTServiceDatabase;
    bool Require(uint32_t right);
    bool CreateOnSystem(CNTServiceDatabase& database, const std::string& serviceName,
                        const std::string& displayName, uint32_t desiredAccess,
                        uint32_t serviceType, uint32_t startType, uint32_t errorControl,
                        const std::string& binaryPathName, const char* loadOrderGroup,
                        const char* dependencies, const char* account, const char* password);

    std::shared_ptr<ServiceManagerConnection> connection;
    std::unique_ptr<platform::ServiceControlService> systemService;  // the system's handle
    std::string serviceName;
    std::string unit;
    uint32_t access = 0;
    Clock* clock = nullptr;
    ServiceKeyStore* keys = nullptr;
};

// ActiveState as a service state: inactive and failed are stopped,
// activating start-pending, deactivating stop-pending, active and reloading
// running.
uint32_t ServiceStateFromActiveState(const std::string& activeState);
