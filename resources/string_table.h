#pragma once

#include <cstdint>
#include <string>

#include "platform/language.h"

namespace resources {

// The framework's string table (identifiers 1 to 24), or nullptr for an
// identifier it does not hold. Its German version is the English one.
const char* LoadString(uint32_t id, platform::Language language);

// The platform's text for a result code in the Win32 space, without a line
// break: the system's own (platform::SystemErrorText: every code on
// Windows, an errno carried as 0x20000000 | errno on Linux), else the
// program's table for the codes it can produce. Empty when there is no
// text, as the platform gives none for unknown codes.
std::string PlatformErrorText(uint32_t code, platform::Language language);

}  // namespace resources
