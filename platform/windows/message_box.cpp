// A console program started from Explorer gets a console of its own, which
// closes the moment the program ends: a text printed there is never read.
#include "platform/message_box.h"

#include <windows.h>

#include "platform/windows/wide_text.h"

namespace platform {

bool StandardOutputIsSeen() {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
    DWORD mode = 0;
    if (GetConsoleMode(out, &mode) == 0) return GetFileType(out) != FILE_TYPE_UNKNOWN;
    DWORD processes[2];
    return GetConsoleProcessList(processes, 2) > 1;
}

bool ShowMessageBox(const std::string& title, const std::string& text) {
    const std::wstring wideTitle = windows::Widen(title);
    const std::wstring wideText = windows::Widen(text);
    return MessageBoxW(nullptr, wideText.c_str(), wideTitle.c_str(),
                       MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND) != 0;
}

}  // namespace platform
