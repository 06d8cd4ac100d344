#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/status.h"

// A service control manager that keeps services itself (as Windows does):
// a connection to its database, and one service's handle on it. Records are
// plain fields in the manager's own units (states, controls, start types as
// the service framework numbers them); every operation returns a Status
// whose reported and system codes are the manager's own, and texts are
// UTF-8. Where the system has no such manager, the service framework keeps
// its services as units over platform/service_manager.h instead.
namespace platform {

struct ServiceControlStatus {
    uint32_t serviceType = 0;
    uint32_t currentState = 0;
    uint32_t controlsAccepted = 0;
    uint32_t win32ExitCode = 0;
    uint32_t serviceSpecificExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
    uint32_t processId = 0;
    uint32_t serviceFlags = 0;
};

struct ServiceControlConfig {
    uint32_t serviceType = 0;
    uint32_t startType = 0;
    uint32_t errorControl = 0;
    std::string binaryPath;
    std::string loadOrderGroup;
    uint32_t tagId = 0;
    std::vector<std::string> dependencies;
    std::string serviceStartName;
    std::string displayName;
};

struct ServiceControlEntry {
    std::string serviceName;
    std::string displayName;
    ServiceControlStatus status;
};

// What a new service is created with. Empty texts mean none: no group, the
// system's own account, no password. The implementation wipes `password`
// on every path.
struct ServiceControlCreate {
    std::string serviceName;
    std::string displayName;
    uint32_t serviceType = 0;
    uint32_t startType = 0;
    uint32_t errorControl = 0;
    std::string binaryPath;
    std::string loadOrderGroup;
    std::vector<std::string> dependencies;  // services, and groups as "+group"
    std::string account;
    std::string password;
};

class ServiceControlService {
public:
    virtual ~ServiceControlService() = default;
    virtual Status Start(const std::vector<std::string>& args) = 0;
    virtual Status Control(uint32_t control) = 0;
    virtual Status QueryStatus(ServiceControlStatus& status) = 0;
    virtual Status QueryConfig(ServiceControlConfig& config) = 0;
    virtual Status QueryDescription(std::string& description) = 0;
    virtual Status ChangeDescription(const std::string& description) = 0;
    virtual Status EnumDependents(uint32_t serviceState,
                                  std::vector<ServiceControlEntry>& entries) = 0;
    // Marks the service for deletion; it goes with its last handle.
    virtual Status Delete() = 0;
};

class ServiceControlDatabase {
public:
    virtual ~ServiceControlDatabase() = default;
    // 1055 where the system refuses a second lock while another holds one
    // (Wine hands it out). Released by Unlock or destruction.
    virtual Status Lock() = 0;
    virtual Status Unlock() = 0;
    virtual Status OpenExisting(const std::string& serviceName, uint32_t desiredAccess,
                                std::unique_ptr<ServiceControlService>& service) = 0;
    virtual Status CreateNew(ServiceControlCreate& params, uint32_t desiredAccess,
                             std::unique_ptr<ServiceControlService>& service) = 0;
    // serviceState 1 active, 2 inactive, 3 all.
    virtual Status EnumServices(uint32_t serviceType, uint32_t serviceState,
                                std::vector<ServiceControlEntry>& entries) = 0;
};

class ServiceControl {
public:
    virtual ~ServiceControl() = default;
    // A connection to the local manager's database with these rights.
    virtual Status Connect(uint32_t desiredAccess,
                           std::unique_ptr<ServiceControlDatabase>& database) = 0;
};

}  // namespace platform
