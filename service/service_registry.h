#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/service_control.h"
#include "platform/status.h"
#include "service/service_types.h"

// The services the system starts, as the shell commands (install, remove,
// start, stop, ...) see them: a registry to connect to, a database
// connection with its lock, and one service's handle. Each system keeps its
// services its own way; the program's start builds the registry for its
// system (unit_service_registry.h on systemd, service_control_registry.h on
// a system with its own service control manager) and nothing above asks
// which one it has.
//
// Rights are asked for when connecting and opening, and the operations
// below refuse with 5 (access denied) what was not asked for, on every
// system alike.

class RegisteredService;

// Where a service keeps its settings key: made when the service is created,
// removed with it.
class ServiceKeyStore {
public:
    virtual ~ServiceKeyStore() = default;
    virtual bool CreateServiceKey(const std::string& serviceName) = 0;
    virtual bool RemoveServiceKey(const std::string& serviceName) = 0;
};

struct ServiceEnumEntry {
    std::string serviceName;
    std::string displayName;
    svc::ServiceStatus status;
};

// A service's configuration: the record a system's own manager keeps, which
// the units fill as far as they have a counterpart (start type, command
// line, account, display name, dependencies).
using ServiceConfig = platform::ServiceControlConfig;

// Called for each service found until it returns false.
using ServiceEnumCallback = std::function<bool(const ServiceEnumEntry&)>;

// What a new service is created with: the record a system's own manager
// takes (empty texts mean none: no group, the system's default account, no
// password; dependencies name services, and load-order groups as "+group").
// ServiceDatabase::CreateService wipes its password on every path.
using NewService = platform::ServiceControlCreate;

// A connection to the registry's database with the rights it was made
// with. Destruction releases the lock, then the connection.
class ServiceDatabase {
public:
    virtual ~ServiceDatabase() = default;
    ServiceDatabase(const ServiceDatabase&) = delete;
    ServiceDatabase& operator=(const ServiceDatabase&) = delete;

    // Needs kManagerLock; 1055 (busy) while another holds the lock.
    platform::Status Lock();
    // Releases a lock held; fine when none is.
    virtual platform::Status Unlock() = 0;
    virtual bool IsLocked() const = 0;

    // 1060 when there is no such service. On failure `service` keeps what
    // it held.
    virtual platform::Status OpenService(const std::string& serviceName, uint32_t desiredAccess,
                                         std::unique_ptr<RegisteredService>& service) = 0;
    // Needs kManagerCreateService; 1073 when the service exists. The
    // settings key is made with the service.
    platform::Status CreateService(NewService& request, uint32_t desiredAccess,
                                   std::unique_ptr<RegisteredService>& service);
    // Needs kManagerEnumerateService. `serviceState` 1 active, 2 inactive, 3 all.
    platform::Status EnumServices(uint32_t serviceType, uint32_t serviceState,
                                  const ServiceEnumCallback& callback);

protected:
    explicit ServiceDatabase(uint32_t access) : access(access) {}
    virtual platform::Status LockDatabase() = 0;
    virtual platform::Status Create(NewService& request, uint32_t desiredAccess,
                                    std::unique_ptr<RegisteredService>& service) = 0;
    virtual platform::Status ListServices(uint32_t serviceType, uint32_t serviceState,
                                          const ServiceEnumCallback& callback) = 0;

private:
    uint32_t access;
};

// One service, opened or created with the rights it was given.
class RegisteredService {
public:
    virtual ~RegisteredService() = default;
    RegisteredService(const RegisteredService&) = delete;
    RegisteredService& operator=(const RegisteredService&) = delete;

    const std::string& Name() const { return name; }

    // Needs kDelete. The settings key goes with the service.
    platform::Status Delete();
    // Needs kServiceStart.
    platform::Status Start(const std::vector<std::string>& args = {});
    // Each system decides which rights a control needs and which controls
    // its services take.
    virtual platform::Status Control(uint32_t control) = 0;
    platform::Status Stop() { return Control(svc::kControlStop); }
    platform::Status Pause() { return Control(svc::kControlPause); }
    platform::Status Continue() { return Control(svc::kControlContinue); }
    platform::Status Interrogate() { return Control(svc::kControlInterrogate); }

    // Need kServiceQueryStatus.
    platform::Status QueryStatus(svc::ServiceStatus& status);
    platform::Status QueryStatusEx(svc::ServiceStatusProcess& status);
    platform::Status AcceptsStop(bool& accepts);
    platform::Status AcceptsPauseContinue(bool& accepts);
    platform::Status AcceptsShutdown(bool& accepts);
    // Polls every `pollIntervalMs` until the service is in `desiredState`;
    // 1460 (timed out) once `timeoutMs` (kInfinite: no limit) has passed,
    // with one poll after the limit.
    platform::Status WaitForState(uint32_t timeoutMs, uint32_t desiredState,
                                  uint32_t pollIntervalMs);
    platform::Status WaitForStop(uint32_t timeoutMs) {
        return WaitForState(timeoutMs, svc::kStopped, 250);
    }
    // Need kServiceQueryConfig.
    platform::Status QueryConfig(ServiceConfig& config);
    platform::Status QueryDescription(std::string& description);
    // Needs kServiceChangeConfig.
    platform::Status ChangeDescription(const std::string& description);
    // Needs kServiceQueryStatus: the services that depend on this one.
    platform::Status EnumDependents(uint32_t serviceState, const ServiceEnumCallback& callback);

protected:
    RegisteredService(std::string name, uint32_t access, Clock& clock)
        : name(std::move(name)), access(access), clock(clock) {}
    // 5 (access denied) unless the handle was opened with `right`.
    platform::Status Require(uint32_t right) const;

    virtual platform::Status Remove() = 0;
    virtual platform::Status Launch(const std::vector<std::string>& args) = 0;
    virtual platform::Status ReadStatus(svc::ServiceStatus& status) = 0;
    virtual platform::Status ReadProcessStatus(svc::ServiceStatusProcess& status) = 0;
    virtual platform::Status ReadConfig(ServiceConfig& config) = 0;
    virtual platform::Status ReadDescription(std::string& description) = 0;
    virtual platform::Status WriteDescription(const std::string& description) = 0;
    virtual platform::Status ListDependents(uint32_t serviceState,
                                            const ServiceEnumCallback& callback) = 0;

private:
    std::string name;
    uint32_t access;
    Clock& clock;
};

// How the program reaches the services of its system; chosen at its start.
class ServiceRegistry {
public:
    virtual ~ServiceRegistry() = default;
    // A connection with these rights in `database`.
    virtual platform::Status Connect(uint32_t desiredAccess,
                                     std::unique_ptr<ServiceDatabase>& database) = 0;
};
