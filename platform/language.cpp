#include "platform/language.h"

#include <cstdlib>
#include <cstring>

namespace platform {

Language LanguageFromEnvironment(const EnvLookup& lookup) {
    // The first variable that is set and not empty decides, as for any
    // other locale category: LC_ALL=C with LANG=de_DE means English.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = lookup(name);
        if (value != nullptr && *value != '\0') {
            return std::strncmp(value, "de", 2) == 0 ? Language::German : Language::English;
        }
    }
    return Language::English;
}

Language LanguageFromEnvironment() {
    return LanguageFromEnvironment([](const char* name) { return std::getenv(name); });
}

}  // namespace platform
