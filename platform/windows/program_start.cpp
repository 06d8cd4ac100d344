#include "platform/program_start.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <vector>

#include "platform/language.h"
#include "platform/windows/command_line_wipe.h"
#include "platform/windows/module_texts.h"
#include "platform/windows/wide_text.h"

namespace platform {

// Console control events reach a process only through a handler, which the
// control loop installs when it takes them; until then Ctrl+C ends the
// process, and nothing can hold it back earlier on Windows.
void HoldStopRequests() {}
void ReleaseStopRequests() {}
// A write to a closed pipe fails with an error; no signal ends the process.
void IgnoreBrokenPipe() {}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return {argv, argv + argc};
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(windows::Narrow(wide[i]));
    LocalFree(wide);
    return out;
}

void WipeOptionValuesInProcessCommandLine(char option) {
    // Both of the process's copies: the wide line and the ANSI one made from it.
    windows::WipeOptionValuesInLine(GetCommandLineW(), option);
    windows::WipeOptionValuesInLine(GetCommandLineA(), option);
}

void UseUtf8Console() {
    SetConsoleOutputCP(CP_UTF8);
}

Language ProgramLanguage() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return LanguageFromEnvironment();
    }
    return windows::UserLanguage();
}

std::string ExecutablePath(const char* argv0) {
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return argv0 != nullptr ? argv0 : "orvelbridge";
        if (n < path.size()) return windows::Narrow(std::wstring_view(path.data(), n));
        if (path.size() >= 32768) return argv0 != nullptr ? argv0 : "orvelbridge";
        path.resize(path.size() * 2);
    }
}

}  // namespace platform
