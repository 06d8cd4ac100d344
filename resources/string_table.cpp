#include "resources/string_table.h"

#include <cstring>

#include "platform/win32_error.h"
#include "resources/string_table_data.h"

namespace resources {

const char* LoadString(uint32_t id, platform::Language language) {
    const detail::StringText* table = detail::kStringsEnglish;
    size_t count = detail::kStringsEnglishCount;
    if (language == platform::Language::German) {
        table = detail::kStringsGerman;
        count = detail::kStringsGermanCount;
    }
    for (size_t i = 0; i < count; ++i) {
        if (table[i].id == id) {
            return table[i].text;
        }
    }
    return nullptr;
}

std::string PlatformErrorText(uint32_t code, platform::Language language) {
    for (size_t i = 0; i < detail::kErrorTextCount; ++i) {
        const auto& e = detail::kErrorTexts[i];
        if (e.code == code) {
            return language == platform::Language::German ? e.german : e.english;
        }
    }
    if (win32::IsApplicationError(code)) {
        // strerror_r in its GNU form: it may return a static string rather
        // than fill the buffer.
        char buffer[256];
        const char* text = strerror_r(static_cast<int>(code & ~win32::kApplicationBit), buffer,
                                      sizeof buffer);
        return text != nullptr ? std::string(text) + "." : std::string();
    }
    return {};
}

}  // namespace resources
