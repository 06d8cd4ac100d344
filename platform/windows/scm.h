#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/service_control.h"

// The service control manager as the service host's installer and
// controller reach it: the manager's database, one service's handle, and
// the records they return. Every operation returns the system's code
// (GetLastError, 0 on success) and texts are UTF-8. Nothing here logs or
// shows anything: the callers turn a code into their own message.
namespace platform::windows {

// Owns one handle of the service control manager (a manager or a service)
// and closes it with CloseServiceHandle.
class ScHandle {
public:
    ScHandle() = default;
    explicit ScHandle(SC_HANDLE handle) : handle(handle) {}
    ~ScHandle() { Reset(); }
    ScHandle(ScHandle&& other) noexcept : handle(std::exchange(other.handle, nullptr)) {}
    ScHandle& operator=(ScHandle&& other) noexcept;
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;

    // Closes the held handle, if any, and takes `next`.
    void Reset(SC_HANDLE next = nullptr);
    SC_HANDLE Get() const { return handle; }
    explicit operator bool() const { return handle != nullptr; }

private:
    SC_HANDLE handle = nullptr;
};

// The manager's records are the portable ones: SERVICE_STATUS_PROCESS and
// QUERY_SERVICE_CONFIG field by field (dependencies as a list), so the
// portable service control passes them through unchanged.
using ServiceStatusRecord = platform::ServiceControlStatus;
using ServiceConfigRecord = platform::ServiceControlConfig;
// One service of an enumeration; processId and serviceFlags are 0 for
// dependents.
using ServiceListEntry = platform::ServiceControlEntry;

// What CreateServiceW is given. Empty texts are passed as none: no load
// order group, the local system account, no password.
struct ServiceCreateParams {
    std::string serviceName;
    std::string displayName;
    uint32_t serviceType = SERVICE_WIN32_OWN_PROCESS;
    uint32_t startType = SERVICE_DEMAND_START;
    uint32_t errorControl = SERVICE_ERROR_IGNORE;
    std::string binaryPath;
    std::string loadOrderGroup;
    std::vector<std::string> dependencies;  // services and groups ("+group")
    std::string account;
    // Wiped (overwritten with zeros and emptied) by ServiceHandle::Create
    // on every path, with the copy handed to the system.
    std::string password;
};

// The list "a\0b\0\0" that CreateServiceW takes for dependencies; an empty
// list is one NUL.
std::wstring DoubleNulList(const std::vector<std::string>& items);

class ServiceHandle;

// A connection to the local service control manager's active database
// and, while installing, its lock. Destruction releases the lock before
// the connection.
class ServiceControlManager {
public:
    ServiceControlManager() = default;
    ~ServiceControlManager();
    ServiceControlManager(const ServiceControlManager&) = delete;
    ServiceControlManager& operator=(const ServiceControlManager&) = delete;

    // OpenSCManagerW on this machine; a connection held before is closed first.
    uint32_t Open(uint32_t desiredAccess);
    void Close();
    bool IsOpen() const { return static_cast<bool>(manager); }
    SC_HANDLE Get() const { return manager.Get(); }

    // LockServiceDatabase (needs SC_MANAGER_LOCK); 1055 while another holds it.
    uint32_t Lock();
    // UnlockServiceDatabase; 0 when no lock is held.
    uint32_t Unlock();
    bool IsLocked() const { return lock != nullptr; }

    // EnumServicesStatusExW (SC_ENUM_PROCESS_INFO) over every page: the
    // services of a type (SERVICE_WIN32, ...) in a state (SERVICE_ACTIVE,
    // SERVICE_INACTIVE, SERVICE_STATE_ALL).
    uint32_t EnumServices(uint32_t serviceType, uint32_t serviceState,
                          std::vector<ServiceListEntry>& entries);

private:
    ScHandle manager;
    SC_LOCK lock = nullptr;
};

// One service's handle.
class ServiceHandle {
public:
    // OpenServiceW. On failure the handle held before stays as it was.
    uint32_t Open(const ServiceControlManager& manager, const std::string& serviceName,
                  uint32_t desiredAccess);
    // CreateServiceW; the handle held before is closed first, and the new
    // one is held on success. Always wipes params.password (see
    // ServiceCreateParams).
    uint32_t Create(const ServiceControlManager& manager, ServiceCreateParams& params,
                    uint32_t desiredAccess);
    void Close() { handle.Reset(); }
    bool IsOpen() const { return static_cast<bool>(handle); }
    SC_HANDLE Get() const { return handle.Get(); }

    // StartServiceW with these arguments (the service's main gets the
    // service name first, then these).
    uint32_t Start(const std::vector<std::string>& args = {});
    // ControlService; the status it returns goes to `status` when given.
    uint32_t Control(uint32_t control, ServiceStatusRecord* status = nullptr);
    // QueryServiceStatusEx (SC_STATUS_PROCESS_INFO).
    uint32_t QueryStatus(ServiceStatusRecord& status);
    // QueryServiceConfigW.
    uint32_t QueryConfig(ServiceConfigRecord& config);
    // QueryServiceConfig2W / ChangeServiceConfig2W with
    // SERVICE_CONFIG_DESCRIPTION; a service without one has "".
    uint32_t QueryDescription(std::string& description);
    uint32_t ChangeDescription(const std::string& description);
    // EnumDependentServicesW: services that depend on this one, in a state.
    uint32_t EnumDependents(uint32_t serviceState, std::vector<ServiceListEntry>& entries);
    // DeleteService: marks it for deletion; it goes when its last handle
    // is closed and it has stopped.
    uint32_t Delete();

private:
    ScHandle handle;
};

}  // namespace platform::windows
