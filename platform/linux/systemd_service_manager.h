#pragma once

#include <string>

#include "platform/service_manager.h"

// systemd on the system bus. Unit files go to `unitDirectory`; the database
// lock is an flock on `lockPath`.
class SystemdServiceManager final : public ServiceManager {
public:
    SystemdServiceManager(std::string unitDirectory = "/etc/systemd/system",
                          std::string lockPath = "/run/orvelbridge-service-database.lock");
    platform::Status Open(std::shared_ptr<ServiceManagerConnection>& connection) override;

private:
    std::string unitDirectory;
    std::string lockPath;
};

// Takes an exclusive, non-blocking flock on `path` (created 0600 if
// missing) and hands it out in `lock`; 1055 (busy) while another process
// holds it.
platform::Status LockServiceDatabaseFile(const std::string& path,
                                         std::unique_ptr<ServiceDatabaseLock>& lock);
