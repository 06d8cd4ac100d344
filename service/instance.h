#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/settings_tree.h"

// Instances: one program serving several receivers, each instance its own
// service with its own settings, event source and port. The default
// instance has no name and keeps the program's own service name; the
// instance "site2" is the service "<program's name> site2" (unit
// kelmont-orvelbridge-site2.service, settings key and event source of the
// same name).

constexpr size_t kMaxInstanceNameLength = 32;

// 1 to 32 ASCII letters, digits, '-' and '_', beginning with a letter or a
// digit: what a systemd unit name, an SCM service name, a registry key, a
// directory and a journal identifier all carry unchanged.
bool ValidInstanceName(const std::string& name);

// The name in the form every instance is known by: lower case, since unit
// names are and two names that differ in case only must be one instance.
std::string CanonicalInstanceName(const std::string& name);

// The service name of an instance ("" for the default instance).
std::string InstanceServiceName(const std::string& instance);

// The instance a service name stands for; false when it is no service of
// this program. The default instance's is "".
bool InstanceOfServiceName(const std::string& serviceName, std::string& instance);

// The instance a command line names (the last -SN: or /SN:), as given; ""
// for none. Read before anything else is built (the Windows start applies
// the instance's own environment).
std::string InstanceFromArguments(int argc, char** argv);

// The installed or configured instances other than `self`: every settings
// key below Services that stands for one of this program's services.
std::vector<std::string> OtherInstanceServiceNames(platform::SettingsTree& tree,
                                                   const std::string& self);
