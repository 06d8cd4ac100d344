#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// The unit's text, or empty with `error` set (87) when a field would break
// out of its line or name an unusable account (1057).
std::string BuildUnitFile(const UnitFileSpec& spec, uint32_t& error);

// Reads back what BuildUnitFile wrote (the first assignment of a key).
std::string UnitFileValue(const std::string& content, const std::string& key);

// Undoes the escaping BuildUnitFile applies to ExecStart= and Description=.
std::string UnescapeUnitValue(const std::string& value);
