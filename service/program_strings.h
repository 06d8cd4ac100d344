#pragma once

#include <cstdint>

#include "platform/language.h"

// The program's own string resources: 101 the description, 102 the service
// name. Null for any other identifier.
const char* LoadProgramString(uint32_t id, platform::Language language);
