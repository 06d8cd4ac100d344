/*
 * Forwards the portable error text lookup to its Windows implementation, arguments unchanged.
 */
#include "platform/error_text.h"

#include "platform/windows/module_texts.h"

namespace platform {

std::string SystemErrorText(uint32_t code, Language language) { return windows::SystemErrorText(code, language); }

}  // namespace platform
