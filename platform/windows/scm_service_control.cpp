/*
 * Puts the local service control manager behind the platform's service control interfaces: a call
 * is passed to a wrapper from scm.h, and the Win32 code that comes back is turned into a Status
 * whose text names the API and, for a single service, the service. Connect hands out a database
 * object that holds the manager's handle; OpenExisting and CreateNew on it hand out service
 * objects with a handle of their own. These three assign their output pointer only on success, so
 * a failure leaves the caller's earlier object in place.
 */
#include "platform/windows/scm_service_control.h"

#include <string>
#include <utility>

#include "platform/windows/scm.h"
#include "platform/windows/win32_status.h"
#include "platform/wipe.h"

namespace platform::windows {
namespace {

class ScmService final : public ServiceControlService {
public:
    ScmService(ServiceHandle handle, std::string name)
        : handle(std::move(handle)), name(std::move(name)) {}

    Status Start(const std::vector<std::string>& args) override {
        return FromWin32(handle.Start(args), "StartService " + name);
    }
    // The control code joins the text in decimal: sending 1 to a service named Spooler gives
    // "ControlService Spooler 1".
    Status Control(uint32_t control) override {
        return FromWin32(handle.Control(control),
                         "ControlService " + name + " " + std::to_string(control));
    }
    Status QueryStatus(ServiceControlStatus& status) override {
        return FromWin32(handle.QueryStatus(status), "QueryServiceStatusEx " + name);
    }
    Status QueryConfig(ServiceControlConfig& config) override {
        return FromWin32(handle.QueryConfig(config), "QueryServiceConfig " + name);
    }
    Status QueryDescription(std::string& description) override {
        return FromWin32(handle.QueryDescription(description), "QueryServiceConfig2 " + name);
    }
    Status ChangeDescription(const std::string& description) override {
        return FromWin32(handle.ChangeDescription(description), "ChangeServiceConfig2 " + name);
    }
    Status EnumDependents(uint32_t serviceState,
                          std::vector<ServiceControlEntry>& entries) override {
        return FromWin32(handle.EnumDependents(serviceState, entries),
                         "EnumDependentServices " + name);
    }
    Status Delete() override { return FromWin32(handle.Delete(), "DeleteService " + name); }

private:
    ServiceHandle handle;
    std::string name;
};

class ScmDatabase final : public ServiceControlDatabase {
public:
    // Not part of the interface: Connect calls it on the concrete type before it hands the object
    // out, so the other methods work on an open manager.
    Status Open(uint32_t access) { return FromWin32(manager.Open(access), "OpenSCManager"); }

    Status Lock() override { return FromWin32(manager.Lock(), "LockServiceDatabase"); }
    Status Unlock() override { return FromWin32(manager.Unlock(), "UnlockServiceDatabase"); }
    Status OpenExisting(const std::string& serviceName, uint32_t desiredAccess,
                        std::unique_ptr<ServiceControlService>& service) override {
        ServiceHandle handle;
        const uint32_t error = handle.Open(manager, serviceName, desiredAccess);
        // The handle moves into the object; the name goes along for the texts of later results.
        if (error == 0) service = std::make_unique<ScmService>(std::move(handle), serviceName);
        return FromWin32(error, "OpenService " + serviceName);
    }
    // p is not const because its password is emptied here, whether or not the service gets
    // created: a caller that tries again has to fill it in first.
    Status CreateNew(ServiceControlCreate& p, uint32_t desiredAccess,
                     std::unique_ptr<ServiceControlService>& service) override {
        ServiceCreateParams params;
        params.serviceName = p.serviceName;
        params.displayName = p.displayName;
        params.serviceType = p.serviceType;
        params.startType = p.startType;
        params.errorControl = p.errorControl;
        params.binaryPath = p.binaryPath;
        params.loadOrderGroup = p.loadOrderGroup;
        params.dependencies = p.dependencies;
        params.account = p.account;
        // Create wipes its copy on every path; the caller's goes here.
        params.password = p.password;
        // Wiping comes before clear(), which only sets the length to 0 and would leave the
        // characters in the buffer, and before Create, so the outcome there makes no difference to
        // the caller's copy.
        platform::WipeMemory(p.password.data(), p.password.size());
        p.password.clear();
        ServiceHandle handle;
        const uint32_t error = handle.Create(manager, params, desiredAccess);
        if (error == 0) service = std::make_unique<ScmService>(std::move(handle), p.serviceName);
        return FromWin32(error, "CreateService " + p.serviceName);
    }
    Status EnumServices(uint32_t serviceType, uint32_t serviceState,
                        std::vector<ServiceControlEntry>& entries) override {
        return FromWin32(manager.EnumServices(serviceType, serviceState, entries),
                         "EnumServicesStatusEx");
    }

private:
    ServiceControlManager manager;
};

}  // namespace

Status ScmServiceControl::Connect(uint32_t desiredAccess,
                                  std::unique_ptr<ServiceControlDatabase>& database) {
    auto opened = std::make_unique<ScmDatabase>();
    Status status = opened->Open(desiredAccess);
    if (status) database = std::move(opened);
    return status;
}

}  // namespace platform::windows
