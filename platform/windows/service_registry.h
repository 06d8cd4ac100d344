#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/windows/registry_settings_tree.h"

// The registry values a service keeps beside what the service control
// manager writes for it, under HKLM\SYSTEM\CurrentControlSet\Services\<name>:
// its Parameters key (the settings store's sections live below it) and its
// Environment (REG_MULTI_SZ of NAME=value, the environment Windows gives
// the service's process). Results are the system's codes, 0 on success; a
// service name that is not one key name (empty, "." or "..", a '\' or '/')
// is refused with 123 (ERROR_INVALID_NAME) and touches nothing.
namespace platform::windows {

// The settings tree rooted at HKLM\SYSTEM\CurrentControlSet\Services, where
// the services' keys and the event log's sources live.
RegistrySettingsTree ServicesTree();

// Creates Services\<name>\Parameters; an existing key is kept as it is.
uint32_t CreateServiceParametersKey(const std::string& serviceName);
// Deletes Services\<name>\Parameters with everything below it. 2
// (ERROR_FILE_NOT_FOUND) when there is none.
uint32_t RemoveServiceParametersKey(const std::string& serviceName);

// Reads and writes the service key's Environment value. Reading an absent
// value gives 2; a value of another type 13 (ERROR_INVALID_DATA).
uint32_t ReadServiceEnvironment(const std::string& serviceName, std::vector<std::string>& entries);
uint32_t WriteServiceEnvironment(const std::string& serviceName,
                                 const std::vector<std::string>& entries);

// Puts the service key's Environment into this process's environment (the
// system's and the C runtime's, so getenv sees it), each NAME=value as it
// stands; entries without a name are passed over. Windows hands a service
// this environment when it starts the process, Wine 8 does not: a service
// calls this first thing so that both behave alike. An absent value is
// nothing to apply (0).
uint32_t ApplyServiceEnvironment(const std::string& serviceName);

}  // namespace platform::windows
