#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The system's service manager as the service database sees it: unit files,
// reloads, enabling, starting and stopping units and reading their state.
// Every operation returns a Win32 code (0 on success). The Linux
// implementation speaks to systemd over D-Bus; tests use a recording fake.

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
    virtual uint32_t Lock(std::unique_ptr<ServiceDatabaseLock>& lock) = 0;

    // A unit property of type string ("LoadState", "ActiveState",
    // "Description", "FragmentPath", "UnitFileState"), or the service's
    // "StatusText".
    virtual uint32_t GetProperty(const std::string& unit, const std::string& name,
                                 std::string& value) = 0;
    // A unit property that is a list of unit names ("RequiredBy", "WantedBy").
    virtual uint32_t GetListProperty(const std::string& unit, const std::string& name,
                                     std::vector<std::string>& values) = 0;
    // The main process of a service unit, 0 when none.
    virtual uint32_t GetMainPid(const std::string& unit, uint32_t& pid) = 0;

    // Unit files in the directory this manager writes to. Writing fails with
    // 80 when the file exists and `replace` is false.
    virtual uint32_t ReadUnitFile(const std::string& unit, std::string& content) = 0;
    virtual uint32_t WriteUnitFile(const std::string& unit, const std::string& content,
                                   bool replace) = 0;
    virtual uint32_t RemoveUnitFile(const std::string& unit) = 0;

    virtual uint32_t Reload() = 0;
    virtual uint32_t Enable(const std::string& unit) = 0;
    virtual uint32_t Disable(const std::string& unit) = 0;
    virtual uint32_t Start(const std::string& unit) = 0;
    virtual uint32_t Stop(const std::string& unit) = 0;
    virtual uint32_t ResetFailed(const std::string& unit) = 0;
    virtual uint32_t ListUnits(std::vector<ServiceUnitEntry>& units) = 0;
};

class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    // A connection to the manager, or null with the code in `error`.
    virtual std::shared_ptr<ServiceManagerConnection> Open(uint32_t& error) = 0;
};
