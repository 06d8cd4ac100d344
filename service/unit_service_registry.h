#pragma once

#include <string>

#include "platform/clock.h"
#include "platform/service_manager.h"
#include "service/service_registry.h"

// Services kept as systemd units: a service is a unit file this program
// wrote into the manager's directory, named after the service
// (unit_file.h). Installing writes the file, reloads the manager and, for an
// automatic start, enables the unit; the service control manager's answers
// are given in its numbers (1060 no such service, 1062 not started, 1056
// already running, 1073 exists, 1055 locked, 87 start arguments, 1052
// pause and continue).
class UnitServiceRegistry final : public ServiceRegistry {
public:
    // `keys` may be null: then no settings key follows the service.
    UnitServiceRegistry(ServiceManager& manager, Clock& clock, ServiceKeyStore* keys)
        : manager(manager), clock(clock), keys(keys) {}

    platform::Status Connect(uint32_t desiredAccess,
                             std::unique_ptr<ServiceDatabase>& database) override;

private:
    ServiceManager& manager;
    Clock& clock;
    ServiceKeyStore* keys;
};

// ActiveState as a service state: inactive and failed are stopped,
// activating start-pending, deactivating stop-pending, active and reloading
// running.
uint32_t ServiceStateFromActiveState(const std::string& activeState);
