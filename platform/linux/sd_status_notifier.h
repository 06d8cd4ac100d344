#pragma once

#include <string>

#include "platform/status_notifier.h"

// The notify socket of systemd (sd_notify).
class SdStatusNotifier final : public StatusNotifier {
public:
    platform::Status Connect() override;
    platform::Status Notify(const std::string& assignments) override;
};
