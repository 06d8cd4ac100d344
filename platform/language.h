#pragma once

#include <functional>
#include <string>

namespace platform {

// The two languages every text of the program comes in.
enum class Language { English, German };

// German when the first locale variable that is set (LC_ALL, then
// LC_MESSAGES, then LANG) begins with "de"; English otherwise. The lookup
// is handed in so that tests need not touch the process environment.
using EnvLookup = std::function<const char*(const char*)>;
Language LanguageFromEnvironment(const EnvLookup& lookup);

// The same, from the process environment.
Language LanguageFromEnvironment();

// The language of the program's texts: the locale variables above on
// Linux; on Windows the same variables when one is set (a shell or a test
// can choose), else the user's interface language.
Language ProgramLanguage();

}  // namespace platform
