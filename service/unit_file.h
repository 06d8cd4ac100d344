#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/status.h"

// The systemd unit that stands for an installed service.

// "Kelmont OrvelBridge" -> "kelmont-orvelbridge.service": lower case, every
// run of characters outside [a-z0-9_.-] becomes one '-'. Empty when the name
// gives no usable unit name.
std::string UnitNameFromServiceName(const std::string& serviceName);

struct UnitFileSpec {
    std::string displayName;
    std::string description;            // Description=; the display name when empty
    std::string commandLine;            // ExecStart=, as the installer built it
    std::string account;                // User=; empty runs as root
    std::vector<std::string> dependencies;  // unit names the service depends on
    std::string deviceGroup;            // supplementary group owning the receiver's node
};

// The unit's text into `content`. Fails, leaving `content` empty, when a
// field would break out of its line (kInvalidArgument, reported as 87) or
// names an unusable account (1057).
platform::Status BuildUnitFile(const UnitFileSpec& spec, std::string& content);

// Reads back what BuildUnitFile wrote (the first assignment of a key).
std::string UnitFileValue(const std::string& content, const std::string& key);

// Undoes the escaping BuildUnitFile applies to ExecStart= and Description=.
std::string UnescapeUnitValue(const std::string& value);
