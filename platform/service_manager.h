#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/status.h"

// The system's service manager as the service database sees it: unit files,
// reloads, enabling, starting and stopping units and reading their state.
// Every operation returns a platform::Status. The Linux implementation
// speaks to systemd over D-Bus; tests use a recording fake.

// Held while an install changes the database; released when destroyed.
class ServiceDatabaseLock {
public:
    virtual ~ServiceDatabaseLock() = default;
};

struct ServiceUnitEntry {
    std::string name;         // "kelmont-orvelbridge.service"
    std::string description;  // the unit's Description=
    std::string loadState;    // "loaded", "not-found", ...
    std::string activeState;  // "active", "inactive", "failed", ...
};

class ServiceManagerConnection {
public:
    virtual ~ServiceManagerConnection() = default;

    // Fails with 1055 while another process holds the lock.
    virtual platform::Status Lock(std::unique_ptr<ServiceDatabaseLock>& lock) = 0;

    // A unit property of type string ("LoadState", "ActiveState",
    // "Description", "FragmentPath", "UnitFileState"), or the service's
    // "StatusText".
    virtual platform::Status GetProperty(const std::string& unit, const std::string& name,
                                         std::string& value) = 0;
    // A unit property that is a list of unit names ("RequiredBy", "WantedBy").
    virtual platform::Status GetListProperty(const std::string& unit, const std::string& name,
                                             std::vector<std::string>& values) = 0;
    // The main process of a service unit, 0 when none.
    virtual platform::Status GetMainPid(const std::string& unit, uint32_t& pid) = 0;

    // Unit files in the directory this manager writes to. Writing fails with
    // 80 when the file exists and `replace` is false.
    virtual platform::Status ReadUnitFile(const std::string& unit, std::string& content) = 0;
    virtual platform::Status WriteUnitFile(const std::string& unit, const std::string& content,
                                           bool replace) = 0;
    virtual platform::Status RemoveUnitFile(const std::string& unit) = 0;

    virtual platform::Status Reload() = 0;
    virtual platform::Status Enable(const std::string& unit) = 0;
    virtual platform::Status Disable(const std::string& unit) = 0;
    virtual platform::Status Start(const std::string& unit) = 0;
    virtual platform::Status Stop(const std::string& unit) = 0;
    virtual platform::Status ResetFailed(const std::string& unit) = 0;
    virtual platform::Status ListUnits(std::vector<ServiceUnitEntry>& units) = 0;
};

class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    // A connection to the manager in `connection`; without a running
    // manager, 1722 (unavailable).
    virtual platform::Status Open(std::shared_ptr<ServiceManagerConnection>& connection) = 0;
};
