#include "platform/windows/scm_service_control.h"

#include <utility>

#include "platform/windows/scm.h"
#include "platform/wipe.h"

namespace platform::windows {
namespace {

class ScmService final : public ServiceControlService {
public:
    explicit ScmService(ServiceHandle handle) : handle(std::move(handle)) {}

    uint32_t Start(const std::vector<std::string>& args) override { return handle.Start(args); }
    uint32_t Control(uint32_t control) override { return handle.Control(control); }
    uint32_t QueryStatus(ServiceControlStatus& status) override {
        return handle.QueryStatus(status);
    }
    uint32_t QueryConfig(ServiceControlConfig& config) override {
        return handle.QueryConfig(config);
    }
    uint32_t QueryDescription(std::string& description) override {
        return handle.QueryDescription(description);
    }
    uint32_t ChangeDescription(const std::string& description) override {
        return handle.ChangeDescription(description);
    }
    uint32_t EnumDependents(uint32_t serviceState,
                            std::vector<ServiceControlEntry>& entries) override {
        return handle.EnumDependents(serviceState, entries);
    }
    uint32_t Delete() override { return handle.Delete(); }

private:
    ServiceHandle handle;
};

class ScmDatabase final : public ServiceControlDatabase {
public:
    uint32_t Open(uint32_t access) { return manager.Open(access); }

    uint32_t Lock() override { return manager.Lock(); }
    uint32_t Unlock() override { return manager.Unlock(); }
    uint32_t OpenExisting(const std::string& serviceName, uint32_t desiredAccess,
                         std::unique_ptr<ServiceControlService>& service) override {
        ServiceHandle handle;
        const uint32_t error = handle.Open(manager, serviceName, desiredAccess);
        if (error == 0) service = std::make_unique<ScmService>(std::move(handle));
        return error;
    }
    uint32_t CreateNew(ServiceControlCreate& p, uint32_t desiredAccess,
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
        platform::WipeMemory(p.password.data(), p.password.size());
        p.password.clear();
        ServiceHandle handle;
        const uint32_t error = handle.Create(manager, params, desiredAccess);
        if (error == 0) service = std::make_unique<ScmService>(std::move(handle));
        return error;
    }
    uint32_t EnumServices(uint32_t serviceType, uint32_t serviceState,
                          std::vector<ServiceControlEntry>& entries) override {
        return manager.EnumServices(serviceType, serviceState, entries);
    }

private:
    ServiceControlManager manager;
};

}  // namespace

uint32_t ScmServiceControl::Connect(uint32_t desiredAccess,
                                    std::unique_ptr<ServiceControlDatabase>& database) {
    auto opened = std::make_unique<ScmDatabase>();
    const uint32_t error = opened->Open(desiredAccess);
    if (error == 0) database = std::move(opened);
    return error;
}

}  // namespace platform::windows
