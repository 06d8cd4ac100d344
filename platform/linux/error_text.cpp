#include "platform/error_text.h"

#include <cstring>

#include "platform/win32_error.h"

namespace platform {

std::string SystemErrorText(uint32_t code, Language) {
    if (!win32::IsApplicationError(code)) return {};
    // strerror_r in its GNU form: it may return a static string rather than
    // fill the buffer.
    char buffer[256];
    const char* text = strerror_r(static_cast<int>(code & ~win32::kApplicationBit), buffer, sizeof buffer);
    return text != nullptr ? std::string(text) + "." : std::string();
}

}  // namespace platform
