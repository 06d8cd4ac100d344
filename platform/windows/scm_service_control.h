#pragma once

#include "platform/service_control.h"

namespace platform::windows {

// platform::ServiceControl on the local service control manager (scm.h).
class ScmServiceControl final : public platform::ServiceControl {
public:
    Status Connect(uint32_t desiredAccess,
                   std::unique_ptr<platform::ServiceControlDatabase>& database) override;
};

}  // namespace platform::windows
