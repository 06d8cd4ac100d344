/*
 * Implements the service database on top of the platform's service manager. Connect wraps the
 * manager's connection in a ControlledDatabase, which hands out a ControlledService for each
 * service it opens or creates; calls then go to the wrapped handles, and a failure status comes
 * back unchanged. Results are translated into the program's own types on the way. A key store,
 * where one is given, follows along: a key is created after a successful creation and removed
 * after a successful deletion.
 */
#include "service/service_control_registry.h"

#include <utility>

using platform::Status;

namespace {

// Does not carry processId and serviceFlags; ReadProcessStatus copies those itself.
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

// Works on a list already fetched in full, so the callback never runs in the middle of a query. A
// false from the callback ends the walk: with three entries and false on the second, the third is
// not shown, and the listing still returns success. An empty list makes no call.
void Report(const std::vector<platform::ServiceControlEntry>& entries,
            const ServiceEnumCallback& callback) {
    for (const auto& e : entries)
        if (!callback({e.serviceName, e.displayName, StatusFromSystem(e.status)})) break;
}

// Owns one service handle and forwards to it. keys is borrowed, may be null and must outlive the
// object.
class ControlledService final : public RegisteredService {
public:
    ControlledService(std::unique_ptr<platform::ServiceControlService> handle,
                      std::string serviceName, uint32_t access, Clock& clock, ServiceKeyStore* keys)
        : RegisteredService(std::move(serviceName), access, clock),
          handle(std::move(handle)),
          keys(keys) {}

    // The manager checks the handle's rights itself.
    Status Control(uint32_t control) override { return handle->Control(control); }

private:
    Status Remove() override {
        if (Status s = handle->Delete(); !s) return s;
        // Comes after the delete has succeeded, so a refused one leaves the key in place.
        if (keys != nullptr) keys->RemoveServiceKey(Name());
        return Status();
    }
    Status Launch(const std::vector<std::string>& args) override { return handle->Start(args); }
    Status ReadStatus(svc::ServiceStatus& status) override {
        platform::ServiceControlStatus s;
        // The caller's status is written only after a successful query; on failure it stays as it
        // was.
        if (Status result = handle->QueryStatus(s); !result) return result;
        status = StatusFromSystem(s);
        return Status();
    }
    Status ReadProcessStatus(svc::ServiceStatusProcess& status) override {
        platform::ServiceControlStatus s;
        if (Status result = handle->QueryStatus(s); !result) return result;
        status.status = StatusFromSystem(s);
        status.processId = s.processId;
        status.serviceFlags = s.serviceFlags;
        return Status();
    }
    Status ReadConfig(ServiceConfig& config) override { return handle->QueryConfig(config); }
    Status ReadDescription(std::string& description) override {
        return handle->QueryDescription(description);
    }
    Status WriteDescription(const std::string& description) override {
        return handle->ChangeDescription(description);
    }
    Status ListDependents(uint32_t serviceState, const ServiceEnumCallback& callback) override {
        std::vector<platform::ServiceControlEntry> entries;
        if (Status s = handle->EnumDependents(serviceState, entries); !s) return s;
        Report(entries, callback);
        return Status();
    }

    std::unique_ptr<platform::ServiceControlService> handle;
    ServiceKeyStore* keys;
};

// Owns the connection and remembers in locked whether it holds the manager's lock. The clock and
// the key store are borrowed and passed on to the services, so they must outlive those too.
class ControlledDatabase final : public ServiceDatabase {
public:
    ControlledDatabase(std::unique_ptr<platform::ServiceControlDatabase> database, uint32_t access,
                       Clock& clock, ServiceKeyStore* keys)
        : ServiceDatabase(access), database(std::move(database)), clock(clock), keys(keys) {}
    // Gives back a lock still held while the database member exists; members are destroyed after
    // this body.
    ~ControlledDatabase() override { Unlock(); }

    Status Unlock() override {
        // Skipped when no lock is held, so a second call, or the destructor's after an explicit
        // Unlock, does nothing and succeeds.
        if (locked) database->Unlock();
        locked = false;
        return Status();
    }
    bool IsLocked() const override { return locked; }

    Status OpenService(const std::string& serviceName, uint32_t desiredAccess,
                       std::unique_ptr<RegisteredService>& service) override {
        std::unique_ptr<platform::ServiceControlService> opened;
        if (Status s = database->OpenExisting(serviceName, desiredAccess, opened); !s) return s;
        service = std::make_unique<ControlledService>(std::move(opened), serviceName, desiredAccess,
                                                      clock, keys);
        return Status();
    }

protected:
    Status LockDatabase() override {
        const Status status = database->Lock();
        // Follows the result, so a refused lock is not released later.
        locked = status.ok();
        return status;
    }

    Status Create(NewService& request, uint32_t desiredAccess,
                  std::unique_ptr<RegisteredService>& service) override {
        // The manager wipes the password; CreateService does again, in case
        // it did not.
        std::unique_ptr<platform::ServiceControlService> created;
        if (Status s = database->CreateNew(request, desiredAccess, created); !s) return s;
        // Waits for the manager's success, so a refused creation makes no key.
        if (keys != nullptr) keys->CreateServiceKey(request.serviceName);
        service = std::make_unique<ControlledService>(std::move(created), request.serviceName,
                                                      desiredAccess, clock, keys);
        return Status();
    }

    Status ListServices(uint32_t serviceType, uint32_t serviceState,
                        const ServiceEnumCallback& callback) override {
        std::vector<platform::ServiceControlEntry> entries;
        if (Status s = database->EnumServices(serviceType, serviceState, entries); !s) return s;
        Report(entries, callback);
        return Status();
    }

private:
    std::unique_ptr<platform::ServiceControlDatabase> database;
    bool locked = false;
    Clock& clock;
    ServiceKeyStore* keys;
};

}  // namespace

Status ServiceControlRegistry::Connect(uint32_t desiredAccess,
                                       std::unique_ptr<ServiceDatabase>& database) {
    std::unique_ptr<platform::ServiceControlDatabase> connected;
    if (Status s = control.Connect(desiredAccess, connected); !s) return s;
    database =
        std::make_unique<ControlledDatabase>(std::move(connected), desiredAccess, clock, keys);
    return Status();
}
