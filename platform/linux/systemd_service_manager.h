#pragma once

#include <string>

#include "platform/service_manager.h"

// systemd on the system bus. Unit files go to `unitDirectory`; the database
// lock is an flock on `lockPath`.
class SystemdServiceManager final : public ServiceManager {
public:
    SystemdServiceManager(std::string unitDirectory = "/etc/systemd/system",
                          std::string lockPath = "/run/orvelbridge-service-database.lock");
    std::shared_ptr<ServiceManagerConnection> Open(uint32_t& error) override;

private:
    std::string unitDirectory;
    std::string lockPath;
};

// Takes an exclusive, non-blocking flock on `path` (created 0600 if
// missing). Null with 1055 when another process holds it.
std::unique_ptr<ServiceDatabaseLock> LockServiceDatabaseFile(const std::string& path,
                                                             uint32_t& error);
