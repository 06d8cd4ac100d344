#pragma once

#include <cstdint>

#include "platform/language.h"

// The program's own string resources: 101 the description, 102 the service
// name, 103 the usage line, 104 to 106 the usage list's headings and last
// line, 110 and up the usage list's entries (usage_text.cpp). Null for any
// other identifier.
const char* LoadProgramString(uint32_t id, platform::Language language);

// The program's version, the project's.
const char* ProgramVersion();
