#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/language.h"

class ServiceManager;

// orvelbridge -status: one line with the service's state and the live
// status line it last sent the manager, e.g.
//   Kelmont OrvelBridge: running: port 6666, no client, ...
// 0 on success; 1060 (not installed) or the manager's code otherwise, with
// the reason printed instead.
uint32_t ShowServiceStatus(ServiceManager& manager, const std::string& unit, const std::string& displayName,
                           platform::Language language, std::FILE* out);
