#pragma once

#include <cstdint>
#include <string>

#include "platform/language.h"

namespace platform {

// The system's own text for a result code in the Win32 space, without a
// line break; empty when it has none. Windows: FormatMessageW from the
// system, German where the system has it. Linux: strerror (English) for an
// errno carried as 0x20000000 | errno, nothing for the Win32 codes, whose
// texts the program keeps itself.
std::string SystemErrorText(uint32_t code, Language language);

}  // namespace platform
