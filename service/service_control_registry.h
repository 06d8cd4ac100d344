#pragma once

#include "platform/clock.h"
#include "platform/service_control.h"
#include "service/service_registry.h"

// Services kept by the system's own service control manager
// (platform::ServiceControl): every request goes to it as it is, and its
// answers, in its own codes, are the result.
class ServiceControlRegistry final : public ServiceRegistry {
public:
    // `keys` may be null: then no settings key follows the service.
    ServiceControlRegistry(platform::ServiceControl& control, Clock& clock, ServiceKeyStore* keys)
        : control(control), clock(clock), keys(keys) {}

    platform::Status Connect(uint32_t desiredAccess,
                             std::unique_ptr<ServiceDatabase>& database) override;

private:
    platform::ServiceControl& control;
    Clock& clock;
    ServiceKeyStore* keys;
};
