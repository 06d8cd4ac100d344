#include "resources/string_table.h"

#include "platform/error_text.h"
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
    // The system's own text where it has one (Windows for every code, Linux
    // for an errno), else the program's copy of it.
    std::string text = platform::SystemErrorText(code, language);
    if (!text.empty()) return text;
    for (size_t i = 0; i < detail::kErrorTextCount; ++i) {
        const auto& e = detail::kErrorTexts[i];
        if (e.code == code) {
            return language == platform::Language::German ? e.german : e.english;
        }
    }
    return {};
}

}  // namespace resources
